# Work in other processes: forked workers from R's parallel package, for
# several cores and for the budget. The module cannot be interrupted while
# it runs; a process can be stopped.

#' A time and memory budget for a query
#'
#' jsoncons cannot be interrupted, and some valid expressions take far more
#' time and memory than their document (see *Limits* in
#' [jmespath_search()]). With a budget the query runs in a forked worker
#' process that is stopped when it passes either limit, and the call ends
#' with an error of class `vellomar_error_budget` (whatever `on_error` says)
#' while the R session goes on. Use one for any expression that comes from
#' another person: a Shiny app, a plumber API. Set it for a call with the
#' `budget` argument of [jmespath_search()] and [jmespath_file()], or for the
#' session with `options(vellomar.budget = jmespath_budget())`.
#'
#' The limits hold for the whole call, all its documents. Time is the
#' elapsed time from the start of the worker; memory is the resident set
#' size of the worker and of its own workers (with `workers`), as the
#' operating system reports it through the ps package, polled every 10
#' milliseconds; it counts pages the worker still shares with the session,
#' so the limit should leave room for the session's own size. Errors and
#' warnings of the query reach the caller as if it had run in the session.
#'
#' A budgeted call costs the start of a forked process and the return of
#' its results: measured on Linux, about 13 ms more than a plain call for a
#' small document, and 30 ms more (58 ms against 28 ms) for a 2.3 MB one,
#' which is well within what an interactive app can spend on a keystroke. Forked workers need Linux, macOS or
#' another Unix: on Windows a budget is an error.
#'
#' @param seconds Elapsed time allowed, in seconds.
#' @param memory Memory allowed, in bytes.
#' @return An object of class `vellomar_budget`.
#' @export
#' @examples
#' \donttest{
#' if (.Platform$OS.type == "unix" && requireNamespace("ps", quietly = TRUE)) {
#'   hostile <- "let $d = @ in [*].{r: $d}"
#'   doc <- jsonlite::toJSON(lapply(1:2000, function(i) list(id = i)), auto_unbox = TRUE)
#'   tryCatch(jmespath_search(doc, hostile, budget = jmespath_budget(seconds = 0.5)),
#'            vellomar_error_budget = function(e) conditionMessage(e))
#' }
#' }
jmespath_budget <- function(seconds = 1, memory = 2^30) {
  for (arg in c("seconds", "memory")) {
    value <- get(arg)
    if (!is.numeric(value) || length(value) != 1 || is.na(value) || value <= 0) {
      abort_argument(sprintf("`%s` must be a positive number, not %s.", arg, describe_value(value)), NULL)
    }
  }
  structure(list(seconds = seconds, memory = memory), class = "vellomar_budget")
}

#' @export
print.vellomar_budget <- function(x, ...) {
  cat(sprintf("<vellomar budget: %s s, %s MB>\n", format(x$seconds), format(x$memory / 2^20)))
  invisible(x)
}

check_budget <- function(budget) {
  if (is.null(budget)) return(invisible())
  if (!inherits(budget, "vellomar_budget")) {
    abort_argument(sprintf("`budget` must be `NULL` or made by `jmespath_budget()`, not %s.",
                           describe_value(budget)), NULL)
  }
  check_forks("a budget")
  if (!requireNamespace("ps", quietly = TRUE)) {
    stop(errorCondition(
      "A budget needs the ps package to watch memory; install it with `install.packages(\"ps\")`.",
      class = c("vellomar_error_dependency", "vellomar_error"), call = NULL))
  }
}

check_forks <- function(what) {
  if (.Platform$OS.type != "unix") {
    stop(errorCondition(
      sprintf("%s needs forked worker processes, which this platform (%s) does not have.",
              what, R.version$os),
      class = c("vellomar_error_platform", "vellomar_error"), call = NULL))
  }
}

# Runs `fun` under `budget`: in a worker, or here when there is none.
with_budget <- function(budget, fun) {
  if (is.null(budget)) return(fun())
  run_jobs(list(fun), budget)[[1]]
}

# `todo` in at most `workers` runs of consecutive documents.
split_work <- function(todo, workers) {
  shares <- min(workers, length(todo))
  if (shares <= 1) return(list(todo))
  ends <- round(seq(0, length(todo), length.out = shares + 1L))
  lapply(seq_len(shares), function(s) todo[seq.int(ends[[s]] + 1L, ends[[s + 1L]])])
}

# Runs each of `jobs` (functions without arguments) and returns their
# values in order. One job without a budget runs here; otherwise each runs
# in a forked worker, and their errors and warnings are signalled here, in
# order, with their own classes and fields. However the call ends (a result,
# an error, a limit passed or an interrupt), no worker is left behind.
run_jobs <- function(jobs, budget = NULL) {
  if (length(jobs) == 1 && is.null(budget)) return(list(jobs[[1]]()))
  running <- new.env()
  running$jobs <- list()
  on.exit(stop_workers(running$jobs))
  for (job in jobs) running$jobs[[length(running$jobs) + 1L]] <- start_job(job)
  lapply(wait_for_workers(running, budget), outcome_value)
}

# `job` starts in a forked worker now; for work that is read as it goes,
# finish_job() then waits for it and gives its value.
start_job <- function(job) parallel::mcparallel(job_outcome(job), silent = TRUE)

finish_job <- function(started) {
  running <- new.env()
  running$jobs <- list(started)
  on.exit(stop_workers(running$jobs))
  outcome_value(wait_for_workers(running, NULL)[[1]])
}

# A job's value, after its warnings; or its error.
outcome_value <- function(outcome) {
  for (w in outcome$warnings) warning(w)
  if (!is.null(outcome$error)) stop(outcome$error)
  outcome$value
}

# What a job gives, caught in the worker: its value, or its error, and the
# warnings on the way.
job_outcome <- function(job) {
  warnings <- list()
  outcome <- tryCatch(
    list(value = withCallingHandlers(job(), warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })),
    error = function(e) list(error = e)
  )
  outcome$warnings <- warnings
  outcome
}

# Collects the outcomes of `running$jobs`, in order, dropping each job from
# there once it is reaped.
wait_for_workers <- function(running, budget) {
  pids <- vapply(running$jobs, function(job) job$pid, integer(1))
  outcomes <- vector("list", length(pids))
  clock <- proc.time()[["elapsed"]]
  while (length(running$jobs) > 0) {
    got <- parallel::mccollect(running$jobs, wait = FALSE, timeout = 0.01)
    for (pid in names(got)) {
      outcomes[match(as.integer(pid), pids)] <- list(got[[pid]] %||% list(error = worker_lost()))
    }
    done <- vapply(running$jobs, function(job) as.character(job$pid) %in% names(got), logical(1))
    running$jobs <- running$jobs[!done]
    if (!is.null(budget) && length(running$jobs) > 0) {
      check_limits(budget, vapply(running$jobs, function(job) job$pid, integer(1)),
                   proc.time()[["elapsed"]] - clock)
    }
  }
  outcomes
}

check_limits <- function(budget, pids, elapsed) {
  if (elapsed > budget$seconds) {
    stop(budget_error("time", sprintf("%s s", format(budget$seconds))))
  }
  used <- worker_memory(pids)
  if (used > budget$memory) {
    stop(budget_error("memory", sprintf("%s MB", format(round(budget$memory / 2^20)))))
  }
}

# Resident memory of the workers and their descendants, in bytes.
worker_memory <- function(pids) {
  total <- 0
  for (pid in pids) {
    total <- total + tryCatch({
      handle <- ps::ps_handle(pid)
      family <- c(list(handle), ps::ps_children(handle, recursive = TRUE))
      sum(vapply(family, function(p) ps::ps_memory_info(p)[["rss"]], numeric(1)))
    }, error = function(e) 0)
  }
  total
}

budget_error <- function(limit, amount) {
  errorCondition(
    sprintf("The query passed its %s limit of %s and was stopped.", limit, amount),
    class = c("vellomar_error_budget", "vellomar_error"), call = NULL, limit = limit
  )
}

worker_lost <- function() {
  errorCondition("A worker process ended without a result (killed, or out of memory).",
                 class = c("vellomar_error_worker", "vellomar_error"), call = NULL)
}

# Kills the workers still running, with their own workers, and reaps them.
stop_workers <- function(started) {
  if (length(started) == 0) return(invisible())
  pids <- vapply(started, function(job) job$pid, integer(1))
  for (pid in pids) {
    descendants <- if (requireNamespace("ps", quietly = TRUE)) {
      tryCatch(ps::ps_children(ps::ps_handle(pid), recursive = TRUE), error = function(e) list())
    } else {
      list()
    }
    for (p in descendants) try(ps::ps_kill(p), silent = TRUE)
    tools::pskill(pid, tools::SIGKILL)
  }
  suppressWarnings(parallel::mccollect(started, wait = TRUE))
  invisible()
}
