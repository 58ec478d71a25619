# Mixed successful and failing calls, for valgrind (`make valgrind`) and for
# watching memory across many calls in one process. Usage:
#   Rscript fuzz/leaks.R [CALLS]
library(vellomar)

bytes <- "\xff"
Encoding(bytes) <- "bytes"
calls <- list(
  function() jmespath_search('{"a": [1, 2, {"b": "caf\u00e9"}]}', "a[2].b"),
  function() jmespath_search(c(x = "[1]", y = "[1,"), "[0]", on_error = "na"),
  function() jmespath_search("{", "@"),                     # bad document
  function() jmespath_search("{}", "a[?"),                  # bad expression
  function() jmespath_search("{}", "a)"),                   # malformed after a complete expression
  function() jmespath_search('{"a": 1}', "{x: a || `0`}"),      # rewritten for the library
  function() jmespath_search('"x"', "abs(@)"),              # evaluation error
  function() jmespath_search("1", paste0(strrep("[@,@][].", 20), "[@,@]")),  # refused once compiled
  function() .Call(vellomar:::`_vellomar_cpp_jmespath`, 1, "@"),      # bad argument kind
  function() .Call(vellomar:::`_vellomar_cpp_jmespath`, "[1]", bytes),  # R error in translation
  function() jmespath_search('{"a": "1"}', "a", as = "R"),
  function() jmespath_search(paste0(strrep("[", 1024), strrep("]", 1024)), "[@]")
)

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}

n <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(n)) n <- length(calls) * 10
checkpoints <- unique(round(seq(n / 10, n, length.out = 10)))
for (i in seq_len(n)) {
  suppressWarnings(try(calls[[(i - 1) %% length(calls) + 1]](), silent = TRUE))
  if (i %in% checkpoints) {
    invisible(gc())
    cat(sprintf("calls %7d  rss %7.1f MB\n", i, rss_mb()))
  }
}
