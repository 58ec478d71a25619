test_that("the library registers exactly the two .Call routines", {
  routines <- getDLLRegisteredRoutines("vellomar")
  calls <- routines$.Call
  expect_identical(names(calls), c("_vellomar_cpp_jmespath", "_vellomar_cpp_version"))
  expect_identical(vapply(calls, `[[`, integer(1), "numParameters", USE.NAMES = FALSE), c(2L, 0L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("the host refuses a wrong argument count before the routine runs", {
  expect_error(.Call(`_vellomar_cpp_version`, "x"), "Incorrect number of arguments \\(1\\), expecting 0")
  expect_error(.Call(`_vellomar_cpp_jmespath`, "{}"), "Incorrect number of arguments \\(1\\), expecting 2")
})

test_that("routines cannot be called by character name", {
  expect_error(.Call("_vellomar_cpp_version"), "not in load table")
  expect_error(.Call("_vellomar_cpp_version", PACKAGE = "vellomar"), "not available for .Call()", fixed = TRUE)
})
