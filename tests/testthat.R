library(testthat)
library(vellomar)

test_check("vellomar")
