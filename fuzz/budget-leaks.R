# Budgeted calls in one process: good ones, failing ones and some that pass
# their limit, printing the session's resident memory, its open file
# descriptors and its child processes as it goes; none should grow.
# Usage:
#   Rscript fuzz/budget-leaks.R [CALLS]
library(vellomar)

budget <- jmespath_budget(seconds = 2, memory = 2^30)
tight <- jmespath_budget(seconds = 0.2, memory = 2^30)
objects <- paste0("[", paste(sprintf('{"id": %d, "x": [1, 2, 3]}', 1:5000), collapse = ","), "]")
calls <- list(
  function() jmespath_search('{"a": [1, 2, {"b": "caf\u00e9"}]}', "a[2].b", budget = budget),
  function() jmespath_search(c(x = "[1]", y = "[1,"), "[0]", on_error = "na", budget = budget),
  function() jmespath_search("{", "@", budget = budget),
  function() jmespath_search("{}", "a[?", budget = budget),
  function() jmespath_search(c('{"a": 1}', '{"a": "x"}'), c(a = "a", n = "abs(a)"), on_error = "na",
                             budget = budget),
  function() jmespath_search(objects, "length([*].id)", budget = budget)
)
over_limit <- function() jmespath_search(objects, paste0("map(&`\"", strrep("x", 60000), "\"`, @)"),
                                         budget = tight)

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}

n <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(n)) n <- 1000
checkpoints <- unique(round(seq(n / 10, n, length.out = 10)))
limits_hit <- 0
for (i in seq_len(n)) {
  if (i %% 500 == 0) {
    hit <- tryCatch({
      over_limit()
      FALSE
    }, vellomar_error_budget = function(e) TRUE)
    limits_hit <- limits_hit + hit
  } else {
    suppressWarnings(try(calls[[(i - 1) %% length(calls) + 1]](), silent = TRUE))
  }
  if (i %in% checkpoints) {
    invisible(gc())
    cat(sprintf("calls %6d  rss %7.1f MB  open files %3d  children %d  limits hit %d\n", i, rss_mb(),
                length(list.files("/proc/self/fd")), length(ps::ps_children(ps::ps_handle())), limits_hit))
  }
}
