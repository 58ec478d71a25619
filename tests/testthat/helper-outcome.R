# The module's answer as one string: the result text, or "error: " and the
# error message, so tables can hold both kinds of expectations.
outcome <- function(json, expression) {
  tryCatch(
    .Call(`_vellomar_cpp_jmespath`, json, expression),
    error = function(e) paste("error:", conditionMessage(e))
  )
}

# TRUE when the jsoncons release compiled in is `version` or newer.
release_at_least <- function(version) {
  package_version(jsoncons_version()) >= package_version(version)
}

# Where jsoncons releases differ: `expected` holds for the oldest measured
# release (0.168.1), and each named element of `changes` from the release
# its name gives onwards, e.g. by_release("a", "1.3.2" = "b", "1.9.0" = "c").
by_release <- function(expected, ...) {
  changes <- unlist(list(...))
  for (since in names(changes)) {
    if (release_at_least(since)) expected <- changes[[since]]
  }
  expected
}

# Variables and `let` exist from jsoncons 1.3.2, the first measured release
# that has them.
has_variables <- function() release_at_least("1.3.2")

# `n` levels of `open`, then `inner`, then `n` of `close`.
nest <- function(open, n, inner = "", close = "") {
  paste0(strrep(open, n), inner, strrep(close, n))
}

# An expectation ending in "..." only fixes the start of the outcome.
expect_outcome <- function(actual, expected, label) {
  if (endsWith(expected, "...")) {
    prefix <- substr(expected, 1, nchar(expected) - 3)
    expect(startsWith(actual, prefix),
           sprintf("%s: got %s, expected it to start with %s",
                   label, encodeString(actual, quote = '"'), encodeString(prefix, quote = '"')))
  } else {
    expect_identical(actual, expected, label = label)
  }
}

# Runs the quoted expression `code` in a fresh R process with vellomar
# attached and returns its value, so that per-process state cannot leak
# between tests and a crash or hang fails the test instead of the run. A
# failed child gives list(child_failed = TRUE, status = ...), status 124
# after `timeout` seconds.
in_child_r <- function(code, timeout = 60) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)))
  writeLines(c(
    "library(vellomar)",
    "result <- local({", deparse(code, control = c("keepNA", "keepInteger", "niceNames", "showAttributes")), "})",
    sprintf("saveRDS(result, %s)", deparse(out))
  ), script)
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = FALSE, stderr = FALSE, timeout = timeout
  ))
  if (status != 0 || !file.exists(out)) {
    return(list(child_failed = TRUE, status = status))
  }
  readRDS(out)
}

# A result without the failures that on_error = "na" keeps with it.
without_failures <- function(x) {
  attr(x, "failures") <- NULL
  x
}

# What jsoncons 1.0 to 1.4 give instead of comparing a document that holds an
# integer beyond 64 bits.
big_refusal <- paste("Not evaluated: jsoncons", jsoncons_version(),
                     "aborts comparing an integer beyond 64 bits with a string")

# The outcome of a call as one comparable value: result, warnings and error.
call_outcome <- function(call) {
  warnings <- list()
  value <- withCallingHandlers(
    tryCatch(call(), error = function(e) list(error = class(e), message = conditionMessage(e),
                                                 fields = unclass(e)[setdiff(names(e), "call")])),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- list(class(w), conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}
