# Budgets: limits on the time and memory of a query, which runs in a
# worker of the pool (R/pool.R) that is stopped when it passes one. The
# module cannot be interrupted while it runs; a process can be stopped.

#' A time and memory budget for a query
#'
#' jsoncons cannot be interrupted, and some valid expressions take far more
#' time and memory than their document (see *Limits* in
#' [jmespath_expressions]). With a budget everything that evaluates the
#' expression (compiling it, trying it, and the query itself) runs in a
#' worker process, which is stopped when it passes either limit; the call
#' then ends with an error of class `vellomar_error_budget` (whatever
#' `on_error` says) while the R session goes on, and a new worker takes the
#' stopped one's place. Use one for any expression that comes from another
#' person: a Shiny app, a plumber API. Set it for a call with the `budget`
#' argument of [jmespath_search()] and [jmespath_file()], or for the
#' session with `options(vellomar.budget = jmespath_budget())`.
#'
#' The limits hold for the whole call, all its documents, and for the
#' reading [jmespath_file()] does in the session: a URL that stalls or
#' trickles, or a compressed file that inflates to far more than its size,
#' is stopped too (memory there is what the session grows by). Time is the
#' elapsed time of the call, leaving out the wait for a worker to start
#' (the first budgeted call of a session starts one). Memory is the
#' resident set size of each worker the call uses, as the operating system
#' reports it (from `/proc` on Linux, through the ps package elsewhere). Both
#' are checked every 10 milliseconds while a worker runs, and once more when
#' its result arrives, so a call that ends between two checks is still
#' held to its budget. A worker is an R session of its own: its memory
#' starts at some tens of MB. Errors and warnings of the query reach the
#' caller as if it had run in the session.
#'
#' Workers are persistent R processes started with `Rscript`, never forked,
#' so a budget works on every platform R runs on. It has been tested on
#' Linux; on Windows and macOS it has not.
#'
#' @param seconds Elapsed time allowed, in seconds.
#' @param memory Memory allowed, in bytes.
#' @return An object of class `vellomar_budget`.
#' @export
#' @examples
#' \donttest{
#' # a 60,000-character literal for each of 12,000 elements: 720 MB
#' hostile <- paste0("map(&`\"", strrep("x", 60000), "\"`, @)")
#' doc <- jsonlite::toJSON(seq_len(12000))
#' tryCatch(jmespath_search(doc, hostile, budget = jmespath_budget(seconds = 0.5)),
#'          vellomar_error_budget = function(e) conditionMessage(e))
#' }
jmespath_budget <- function(seconds = 1, memory = 2^30) {
  for (arg in c("seconds", "memory")) {
    value <- get(arg)
    if (!is.numeric(value) || length(value) != 1 || is.na(value) || value <= 0) {
      given <- if (is.numeric(value) && length(value) == 1 && !is.na(value)) format(value) else describe_value(value)
      abort_argument(sprintf("`%s` must be a positive number, not %s.", arg, given), NULL)
    }
  }
  structure(list(seconds = seconds, memory = memory), class = "vellomar_budget")
}

#' @export
print.vellomar_budget <- function(x, ...) {
  cat(sprintf("<vellomar budget: %s s, %s MB>\n", format(x$seconds), format(x$memory / 2^20)))
  invisible(x)
}

# `from_option`: the budget is the option's, which the message names.
check_budget <- function(budget, from_option = FALSE) {
  if (is.null(budget)) return(invisible())
  if (!inherits(budget, "vellomar_budget")) {
    what <- if (from_option) "The option `vellomar.budget`" else "`budget`"
    abort_argument(sprintf("%s must be `NULL` or made by `jmespath_budget()`, such as `jmespath_budget(seconds = 1)`; not %s.",
                           what, describe_value(budget)), NULL)
  }
  if (!has_proc() && !requireNamespace("ps", quietly = TRUE)) {
    abort_dependency("A budget", "ps", " to watch memory here")
  }
}

# The budget of one call, with its clock started: its time counts from the
# call's start, over every job the call runs.
start_budget <- function(budget) {
  if (is.null(budget)) return(NULL)
  budget$clock <- new.env(parent = emptyenv())
  budget$clock$started <- budget$clock$last <- elapsed_now()
  budget$clock$excluded <- 0
  budget$clock$memory <- process_memory(Sys.getpid())
  budget
}

# The same limits on the work done here, in the session: reading a file,
# decompressing it, fetching a URL, shaping the result. Memory is what the
# session has grown by since the call started, with room for `coming` bytes
# more.
check_session <- function(budget, coming = 0) {
  if (is.null(budget)) return(invisible())
  check_limits(budget, list(), reported = 0)
  if (process_memory(Sys.getpid()) - budget$clock$memory + coming > budget$memory) {
    stop(budget_error("memory", format_bytes(budget$memory)))
  }
}

# Seconds the call has left, or Inf without a budget.
time_left <- function(budget) {
  if (is.null(budget)) return(Inf)
  budget$seconds - (elapsed_now() - budget$clock$started - budget$clock$excluded)
}

# Stops the call when it is over its time, or its busy `workers` over
# their memory: `reported`, when a job's outcome says how much its worker
# used at the end, or else what the workers use now.
check_limits <- function(budget, workers, reported = NULL) {
  if (elapsed_now() - budget$clock$started - budget$clock$excluded > budget$seconds) {
    stop(budget_error("time", sprintf("%s s", format(budget$seconds))))
  }
  used <- reported %||% sum(vapply(workers, function(w) {
    if (is.na(w$pid) || w$state != "busy") 0 else process_memory(w$pid)
  }, numeric(1)))
  if (used > budget$memory) {
    stop(budget_error("memory", format_bytes(budget$memory)))
  }
}

# Resident memory of a process, in bytes: from /proc where there is one,
# otherwise from the ps package. 0 for a process that is gone.
process_memory <- function(pid) {
  if (has_proc()) {
    statm <- tryCatch(readChar(sprintf("/proc/%d/statm", pid), 100L, useBytes = TRUE),
                      error = function(e) "", warning = function(w) "")
    pages <- as.numeric(strsplit(statm, " ", fixed = TRUE)[[1]][2])
    return(if (is.na(pages)) 0 else pages * page_size())
  }
  tryCatch(ps::ps_memory_info(ps::ps_handle(pid))[["rss"]], error = function(e) 0)
}

has_proc <- function() file.exists("/proc/self/statm")

page_size <- function() {
  if (is.null(the_pool$page_size)) {
    size <- suppressWarnings(tryCatch(as.numeric(system2("getconf", "PAGESIZE", stdout = TRUE)),
                                      error = function(e) NA))
    the_pool$page_size <- if (length(size) == 1 && !is.na(size)) size else 4096
  }
  the_pool$page_size
}

format_bytes <- function(bytes) {
  if (bytes < 2^20) return(sprintf("%s bytes", format(bytes)))
  if (bytes < 2^30) return(sprintf("%s MB", format(round(bytes / 2^20, 1))))
  sprintf("%s GB", format(round(bytes / 2^30, 2)))
}

budget_error <- function(limit, amount) {
  new_condition("budget", sprintf("The query passed its %s limit of %s and was stopped.", limit, amount),
                limit = limit)
}
