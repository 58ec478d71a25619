# The scheduler and the pool of worker processes. Every job goes through
# new_scheduler(): shares of a column, blocks of an NDJSON file, the test
# of a compressed file, budgeted calls and the explorer; it runs them here,
# in the pool's workers or in mirai daemons.
#
# The workers are persistent R sessions, started with Rscript (never
# forked) on first use and reused for the session.
# Each worker talks to the session over its own nanonext "pair" socket on
# an IPC address inside the session's temporary directory, which only this
# user can reach (a named pipe on Windows); nothing listens on the network.
# A worker proves itself with a token read from a private file, and says
# which vellomar build it loaded. A worker is stopped by killing its PID,
# which works on every platform, and a new one is started in its place at
# once.

the_pool <- new.env(parent = emptyenv())
the_pool$workers <- list()
the_pool$abandoned <- list()
the_pool$serial <- 0

# A unit of work for a worker: a function of this package, by name, with
# its arguments. `keep` holds large values a worker keeps for later jobs:
# an argument kept(name) stands for them, and they are sent to a worker
# only once. A name "slot@version" replaces the value a worker keeps in
# that slot, so that a value that changes (the explorer's document) does
# not pile up in the workers.
job <- function(fun, args, keep = NULL) list(fun = fun, args = args, keep = keep)

kept_slot <- function(names) sub("@[^@]*$", "", names)

kept <- function(name) structure(list(name = name), class = "vellomar_kept")

# Runs each of `jobs` and returns their values in order. One job without a
# budget runs here; otherwise each runs in a worker, and their errors and
# warnings are signalled here, in order, with their own classes and fields.
run_jobs <- function(jobs, budget = NULL, mirai = NULL) {
  values <- list()
  in_workers <- length(jobs) != 1 || !is.null(budget) || !is.null(mirai)
  scheduler <- new_scheduler(function(value) values[length(values) + 1L] <<- list(value),
                             in_workers, max(1L, length(jobs)), budget, mirai)
  on.exit(scheduler$cancel())
  for (job in jobs) scheduler$add(job)
  scheduler$finish()
  values
}

# The one scheduler, for the shares of a column, the blocks of a file, the
# test of a compressed file and every job of the explorer. Jobs go in with
# `add(job)`, and their values come out in the same order, each handed to
# `take(value)`. In workers (`in_workers`: vellomar's own, or the daemons
# of the `mirai` profile) at most `at_once` run at a time while the caller
# goes on; otherwise each runs here as it is added. `take()` may return
# FALSE to end the run: `add()` then returns FALSE, and takes no more jobs.
# `finish()` waits for the jobs still running. The caller puts `cancel()`
# on exit: however the call ends (a result, an error, a limit passed or an
# interrupt), no worker is left busy with it. With `queue`, a job added
# while `at_once` run waits in a busy worker's own queue, and the worker
# takes it up the moment its job is done: the caller's pauses (reading the
# next block, collecting memory) then leave no worker idle.
new_scheduler <- function(take, in_workers, at_once = 1L, budget = NULL, mirai = NULL, queue = FALSE) {
  backend <- if (is.null(mirai)) own_workers else mirai_daemons(mirai)
  started <- list()
  open <- TRUE
  # a ticket leaves `started` once its outcome is in, so that an interrupt
  # meanwhile stops its worker
  finish_oldest <- function() {
    outcome <- backend$collect(started[[1]], budget, started)
    started <<- started[-1]
    # the value first: an error is signalled whether or not take() looks
    value <- outcome_value(outcome)
    open <<- !isFALSE(take(value))
  }
  take_done <- function() {
    while (open && length(started) > 0 && !is.null(started[[1]]$outcome)) finish_oldest()
  }
  unfinished <- function() Filter(function(ticket) is.null(ticket$outcome), started)
  running <- function() sum(vapply(unfinished(), function(ticket) !isTRUE(ticket$queued), logical(1)))
  list(
    add = function(job) {
      if (!open) return(FALSE)
      if (!in_workers) {
        value <- run_job(job, new.env())
        open <<- !isFALSE(take(value))
        return(open)
      }
      # A worker that is done takes the next job at once, though the values
      # still come out in order: on a busy machine one slow worker would
      # otherwise hold up the others. At most twice `at_once` jobs are
      # kept, done or running, and as many again queued.
      take_done()
      behind <- NULL
      while (open && running() >= at_once) {
        if (queue && !is.null(behind <- backend$behind(started))) break
        if (length(started) >= (2L + queue) * at_once) finish_oldest() else backend$wait(unfinished(), budget)
        take_done()
      }
      if (open) keep_ticket(started[[length(started) + 1L]] <<- backend$submit(job, behind))
      open
    },
    finish = function() while (length(started) > 0) finish_oldest(),
    cancel = function() backend$cancel(started)
  )
}

# Evaluates `assignment`, which keeps the ticket of a job as it is sent, with
# interrupts held until it is done: a job sent but not kept would leave its
# worker busy with nobody to stop it.
keep_ticket <- function(assignment) suspendInterrupts(assignment)

# `todo` (ascending) in at most `workers` runs of consecutive documents.
# Where no document is left out, each run is a range, which R holds and
# sends as its two ends.
split_work <- function(todo, workers) {
  shares <- min(workers, length(todo))
  if (shares <= 1) return(list(todo))
  ends <- round(seq(0, length(todo), length.out = shares + 1L))
  from <- todo[[1L]] - 1L
  whole <- todo[[length(todo)]] - from == length(todo)
  lapply(seq_len(shares), function(s) {
    if (whole) seq.int(from + ends[[s]] + 1L, from + ends[[s + 1L]]) else todo[seq.int(ends[[s]] + 1L, ends[[s + 1L]])]
  })
}

# Runs the query on every non-missing document of `json`, spread over
# `workers` processes (or in a worker under `budget`), and returns the
# engine's parts in order, for place_parts(). `rejects` are the documents
# that fail before they reach the module; by default, those that are not
# valid UTF-8. With `progress`, a long call in this process goes in blocks
# behind a progress bar.
run_query <- function(json, query, context, workers = 1L, rejects = NULL, budget = NULL,
                      mirai = NULL, progress = FALSE) {
  todo <- if (anyNA(json)) which(!is.na(json)) else seq_along(json)
  jobs_of <- function(shares) {
    lapply(shares, function(share) job("run_plan", list(query, json[share], share, context, rejects)))
  }
  shares <- split_work(todo, workers)
  if (progress && length(shares) == 1 && is.null(budget) && is.null(mirai) && length(todo) > progress_block) {
    run_in_blocks(todo, jobs_of, context)
  } else {
    run_jobs(jobs_of(shares), budget, mirai)
  }
}

# Documents per block behind a progress bar: large enough that a block's
# own cost does not show.
progress_block <- 20000L

# The documents `todo` in consecutive blocks, one after another, with a
# progress bar (cli shows it once the call has run for a couple of
# seconds). With on_error = "stop" a block that failed is the last, as the
# first failure is the one reported.
run_in_blocks <- function(todo, jobs_of, context) {
  blocks <- split(todo, ceiling(seq_along(todo) / progress_block))
  bar <- cli::cli_progress_bar("Querying documents", total = length(todo), clear = TRUE)
  parts <- list()
  scheduler <- new_scheduler(function(part) {
    parts[[length(parts) + 1L]] <<- part
    context$on_error != "stop" || length(part$failures$index) == 0
  }, in_workers = FALSE)
  for (block in blocks) {
    if (!scheduler$add(jobs_of(list(block))[[1]])) break
    cli::cli_progress_update(inc = length(block), id = bar)
  }
  cli::cli_progress_done(id = bar)
  parts
}

run_job <- function(job, store) {
  for (name in names(job$keep)) {
    held <- ls(store, all.names = TRUE)
    rm(list = held[kept_slot(held) == kept_slot(name)], envir = store)
    assign(name, job$keep[[name]], envir = store)
  }
  args <- lapply(job$args, function(a) if (inherits(a, "vellomar_kept")) get(a$name, envir = store) else a)
  do.call(get(job$fun, envir = asNamespace("vellomar"), mode = "function"), args)
}

# A job's value, after its warnings; or its error.
outcome_value <- function(outcome) {
  for (w in outcome$warnings) warning(w)
  if (!is.null(outcome$error)) stop(outcome$error)
  outcome$value
}

# What a job gives, caught in the worker: its value, or its error, and the
# warnings on the way.
job_outcome <- function(job, store) {
  warnings <- list()
  outcome <- tryCatch(
    list(value = withCallingHandlers(run_job(job, store), warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })),
    error = function(e) list(error = e)
  )
  outcome$warnings <- warnings
  outcome
}

# --- the session's side ------------------------------------------------------

# The scheduler's backends: each submits a job (behind a busy worker's job,
# where `behind` names that worker) and gives a ticket, collects a ticket's
# outcome (watching the `budget` of the `watched` tickets), tells which
# worker of the `started` tickets can queue a job, and cancels the tickets
# still running.
own_workers <- list(
  submit = function(job, behind = NULL) submit_job(job, behind),
  behind = function(started) queue_behind(started),
  collect = function(ticket, budget, watched) collect_job(ticket, budget, watched),
  wait = function(tickets, budget) wait_for_any(tickets, budget),
  cancel = function(tickets) cancel_jobs(tickets)
)

# mirai's own queue hands each job to a free daemon; here outcomes are
# collected in order.
mirai_daemons <- function(profile) {
  list(
    submit = function(job, behind = NULL) submit_to_mirai(job, profile),
    behind = function(started) NULL,
    collect = function(ticket, budget, watched) collect_from_mirai(ticket),
    wait = function(tickets, budget) collect_from_mirai(tickets[[1]]),
    cancel = function(tickets) {
      for (ticket in tickets) if (is.null(ticket$outcome)) mirai::stop_mirai(ticket$mirai)
    }
  )
}

# Hands `job` to an idle worker, starting one when none is idle. The job is
# sent as soon as the worker is ready; the ticket then waits for its
# outcome in collect_job(). With `behind`, a busy worker, the job is sent
# to it now and waits in its socket until its job is done.
submit_job <- function(job, behind = NULL) {
  worker <- behind %||% idle_worker(names(job$keep))
  the_pool$serial <- the_pool$serial + 1
  ticket <- new.env(parent = emptyenv())
  ticket$id <- the_pool$serial
  ticket$worker <- worker
  ticket$job <- job
  ticket$outcome <- NULL
  ticket$started <- elapsed_now()
  if (!is.null(behind)) {
    ticket$queued <- TRUE
    worker$queue <- c(worker$queue, ticket)
    post_job(worker, ticket)
    return(ticket)
  }
  worker$ticket <- ticket
  worker$state <- if (worker$state == "idle") send_job(worker) else "starting"
  ticket
}

# The worker of the `started` tickets whose job began first, among those
# running with nothing queued behind them: likely the first to be done.
queue_behind <- function(started) {
  ready <- Filter(function(ticket) {
    is.null(ticket$outcome) && !isTRUE(ticket$queued) && identical(ticket$worker$state, "busy") &&
      length(ticket$worker$queue) == 0
  }, started)
  if (length(ready) == 0) return(NULL)
  ready[[which.min(vapply(ready, function(ticket) ticket$started, numeric(1)))]]$worker
}

# An idle worker, one that already keeps the values named `kept` first.
idle_worker <- function(kept = character()) {
  free <- Filter(function(w) is.null(w$ticket) && w$state %in% c("idle", "starting"), the_pool$workers)
  for (worker in free) if (all(kept %in% worker$kept)) return(worker)
  if (length(free) > 0) free[[1]] else start_worker()
}

send_job <- function(worker) {
  if (!post_job(worker, worker$ticket)) return(worker$state)
  await_reply(worker)
}

# Sends the job of `ticket` with the kept values the worker does not hold,
# and says whether it went. A socket with no worker at its end would hold
# the send for ever: a worker gone (killed, or out of memory, since it was
# last looked at) or one that does not take the job in time is stopped,
# and its jobs fail.
post_job <- function(worker, ticket) {
  job <- ticket$job
  fresh <- setdiff(names(job$keep), worker$kept)
  job$keep <- job$keep[fresh]
  worker$kept <- c(worker$kept[!kept_slot(worker$kept) %in% kept_slot(fresh)], fresh)
  if (nanonext::stat(worker$socket, "pipes") == 0) {
    fail_worker(worker, "A worker process ended without a result (killed, or out of memory).")
    return(FALSE)
  }
  sent <- nanonext::send(worker$socket, list(id = ticket$id, job = job), mode = "serial", block = send_ms)
  if (nanonext::is_error_value(sent)) {
    fail_worker(worker, sprintf("A worker process did not take its job within %d seconds.", send_ms %/% 1000L))
    return(FALSE)
  }
  TRUE
}

# How long a message may take to be handed to the other end, in ms.
send_ms <- 60000L

# The worker's job has begun: its reply is awaited.
await_reply <- function(worker) {
  worker$reply <- nanonext::recv_aio(worker$socket, mode = "serial", cv = the_pool$cv)
  worker$ticket$started <- worker$looked <- elapsed_now()
  "busy"
}

# Waits for the outcome of `ticket`, moving every worker on meanwhile, so
# that the jobs of `watched` (the call's tickets) all run. Under a budget,
# their limits are checked at each poll and once more when the outcome
# arrives.
collect_job <- function(ticket, budget = NULL, watched = list(ticket)) {
  poll_until(function() !is.null(ticket$outcome), budget, watched)
  if (!is.null(budget)) check_limits(budget, list(), ticket$outcome$memory)
  ticket$outcome
}

# Waits until one of `tickets` has its outcome.
wait_for_any <- function(tickets, budget = NULL) {
  poll_until(function() any(vapply(tickets, function(t) !is.null(t$outcome), logical(1))), budget, tickets)
}

# Moves every worker on until `done()`, watching the budget of the
# `watched` tickets at each poll.
poll_until <- function(done, budget, watched) {
  first <- TRUE
  repeat {
    poll_pool()
    if (done()) break
    if (!is.null(budget)) watch_budget(budget, watched, first)
    first <- FALSE
    nanonext::until(the_pool$cv, 10L)
  }
}

# The time a call waits for its workers to start is not the query's: it is
# left out of the budget's clock. Memory is looked at from the second poll
# on; a job done sooner says what it used in its outcome.
watch_budget <- function(budget, watched, first) {
  # a worker once, by the job it is on
  workers <- lapply(Filter(function(t) is.null(t$outcome) && !isTRUE(t$queued), watched), function(t) t$worker)
  now <- elapsed_now()
  if (all(vapply(workers, function(w) w$state == "starting", logical(1)))) {
    budget$clock$excluded <- budget$clock$excluded + (now - budget$clock$last)
  }
  budget$clock$last <- now
  check_limits(budget, if (!first) workers)
}

# Moves every worker on, without waiting: for callers that work here while
# their jobs run.
poll_pool <- function() {
  for (worker in the_pool$workers) advance_worker(worker)
}

# Moves a worker on: a greeting checked, a job sent, an outcome taken.
advance_worker <- function(worker) {
  if (worker$state == "starting") {
    if (nanonext::unresolved(worker$reply)) {
      if (elapsed_now() - worker$launched > worker_start_seconds()) {
        said <- tryCatch(readLines(worker$log, warn = FALSE), error = function(e) character())
        stop_worker(worker, replace = FALSE)
        stop(worker_error(paste0(
          sprintf("A worker process did not start within %s seconds", format(worker_start_seconds())),
          if (length(said) > 0) paste0("; it said: ", paste(utils::tail(said, 5), collapse = " ")) else ".")))
      }
      return(invisible())
    }
    greet_worker(worker)
    worker$state <- if (!is.null(worker$ticket)) send_job(worker) else "idle"
    return(invisible())
  }
  if (worker$state != "busy") return(invisible())
  if (nanonext::unresolved(worker$reply)) {
    # a worker gone (killed, or out of memory) has no pipe left; looked at
    # now and then, as the look costs more than the wait
    if (elapsed_now() - worker$looked < 0.05) return(invisible())
    worker$looked <- elapsed_now()
    if (nanonext::stat(worker$socket, "pipes") == 0) {
      fail_worker(worker, "A worker process ended without a result (killed, or out of memory).")
    }
    return(invisible())
  }
  reply <- worker$reply$data
  ticket <- worker$ticket
  if (!is.list(reply) || !identical(reply$id, ticket$id)) {
    fail_worker(worker, "A worker process sent a reply out of turn.")
    return(invisible())
  }
  worker$ticket <- NULL
  worker$reply <- NULL
  worker$state <- "idle"
  ticket$outcome <- reply$outcome
  if (length(worker$queue) > 0) {
    worker$ticket <- worker$queue[[1]]
    worker$queue <- worker$queue[-1]
    worker$ticket$queued <- FALSE
    worker$state <- await_reply(worker)
  }
  invisible()
}

# Stops `worker`; its job, and those queued behind it, fail with `message`.
fail_worker <- function(worker, message) {
  tickets <- c(worker$ticket, worker$queue)
  stop_worker(worker)
  for (ticket in tickets) ticket$outcome <- list(error = worker_error(message))
}

greet_worker <- function(worker) {
  hello <- worker$reply$data
  worker$reply <- NULL
  if (!is.list(hello) || !identical(hello$token, worker$token)) {
    stop_worker(worker)
    stop(worker_error("A process that is not a vellomar worker answered on a worker's address."))
  }
  if (!is.na(worker$pid) && !identical(as.integer(hello$pid), worker$pid)) {
    stop_worker(worker)
    stop(worker_error("A worker process greeted the session with another PID than it was started with."))
  }
  if (!identical(hello$build, package_build())) {
    stop_worker(worker)
    stop(worker_error(sprintf(
      "A worker process loaded another vellomar build (%s) than this session's (%s); reinstall the package or restart R.",
      hello$build, package_build())))
  }
  worker$pid <- hello$pid
}

# The workers of tickets that have no outcome yet are stopped, and new ones
# started in their place: a late reply can never reach another call.
cancel_jobs <- function(tickets) {
  for (ticket in tickets) {
    on_worker <- identical(ticket$worker$ticket, ticket) ||
      any(vapply(ticket$worker$queue, identical, logical(1), ticket))
    if (is.null(ticket$outcome) && on_worker) stop_worker(ticket$worker)
  }
}

start_worker <- function() {
  if (is.null(the_pool$cv)) the_pool$cv <- nanonext::cv()
  worker <- new.env(parent = emptyenv())
  worker$url <- worker_address()
  worker$socket <- nanonext::socket("pair", listen = worker$url)
  nanonext::pipe_notify(worker$socket, the_pool$cv, add = FALSE, remove = TRUE)
  worker$token <- paste(sample(c(letters, LETTERS, 0:9), 40, replace = TRUE), collapse = "")
  worker$pid <- NA_integer_
  worker$kept <- character()
  worker$ticket <- NULL
  worker$queue <- list()
  worker$state <- "starting"
  worker$reply <- nanonext::recv_aio(worker$socket, mode = "serial", cv = the_pool$cv)
  worker$launched <- elapsed_now()
  launch_worker(worker)
  the_pool$workers[[length(the_pool$workers) + 1L]] <- worker
  worker
}

worker_address <- function() {
  the_pool$serial <- the_pool$serial + 1
  name <- sprintf("vellomar-%d-%d", Sys.getpid(), the_pool$serial)
  if (.Platform$OS.type == "windows") {
    paste0("ipc://", name)
  } else {
    paste0("ipc://", file.path(tempdir(), name))
  }
}

# The worker reads its address, token and library paths from a file only
# this user can read, and deletes it; the command line holds none of them.
launch_worker <- function(worker) {
  start_file <- tempfile("vellomar-worker-", fileext = ".rds")
  saveRDS(list(url = worker$url, token = worker$token, libs = worker_libraries()), start_file)
  Sys.chmod(start_file, "0600")
  rscript <- file.path(R.home("bin"), if (.Platform$OS.type == "windows") "Rscript.exe" else "Rscript")
  worker$log <- tempfile("vellomar-worker-", fileext = ".log")
  # a script, not `-e`: Rscript keeps `-e` code in a file of its own,
  # which a killed worker leaves behind
  args <- c("--no-save", "--no-restore", shQuote(worker_script()), shQuote(start_file))
  # A worker is stopped by SIGKILL, which leaves R no time to remove its
  # temporary directory: made inside the session's own, it goes when the
  # session's does.
  old_tmpdir <- Sys.getenv("TMPDIR", NA)
  on.exit(if (is.na(old_tmpdir)) Sys.unsetenv("TMPDIR") else Sys.setenv(TMPDIR = old_tmpdir))
  Sys.setenv(TMPDIR = tempdir())
  if (.Platform$OS.type == "windows") {
    system2(rscript, args, stdout = worker$log, stderr = worker$log, wait = FALSE)
  } else {
    # system() ignores an interrupt while it runs the shell: a pipe's shell,
    # which only sends the worker to the background and says its PID, leaves
    # it to R. Rscript and R's front end exec R, so the PID stays the
    # worker's: it can be killed before it has greeted the session.
    shell <- pipe(paste(shQuote(rscript), paste(args, collapse = " "), ">", shQuote(worker$log), "2>&1 & echo $!"))
    open(shell, "r")
    pid <- suppressWarnings(as.integer(readLines(shell, n = 1L)))
    close(shell)
    if (length(pid) == 1) worker$pid <- pid
  }
}

# What a worker runs, written once into the session's temporary directory.
worker_script <- function() {
  path <- file.path(tempdir(), "vellomar-worker.R")
  if (!file.exists(path)) {
    writeLines(c("start_file <- commandArgs(trailingOnly = TRUE)[[1]]",
                 "start <- readRDS(start_file)",
                 ".libPaths(start$libs)",
                 "vellomar:::serve_jobs(start, start_file)"), path)
  }
  path
}

# The session's library paths, with the library this session loaded
# vellomar from first, so that a worker loads the same build even where
# another one is installed earlier on the paths.
worker_libraries <- function() {
  library <- dirname(getNamespaceInfo("vellomar", "path"))
  installed <- file.exists(file.path(library, "vellomar", "Meta", "package.rds"))
  unique(c(if (installed) library, .libPaths()))
}

# Kills the worker by its PID and takes it out of the pool; a new one
# starts at once, ready for the next job. Closing a socket whose pipe to a
# killed peer is still being torn down can wait for ever, so the socket is
# closed only once it has no pipe left: now, or at a later stop.
stop_worker <- function(worker, replace = TRUE) {
  if (!is.na(worker$pid)) tools::pskill(worker$pid, tools::SIGKILL)
  the_pool$abandoned <- c(the_pool$abandoned, list(worker$socket))
  close_abandoned()
  unlink(worker$log)
  worker$state <- "stopped"
  worker$ticket <- NULL
  worker$queue <- list()
  the_pool$workers <- Filter(function(w) !identical(w, worker), the_pool$workers)
  if (replace) start_worker()
  invisible()
}

close_abandoned <- function() {
  open <- vapply(the_pool$abandoned, function(socket) {
    pipes <- tryCatch(nanonext::stat(socket, "pipes"), error = function(e) 0)
    if (!identical(pipes, 0)) return(TRUE)
    suppressWarnings(try(close(socket), silent = TRUE))
    FALSE
  }, logical(1))
  the_pool$abandoned <- the_pool$abandoned[open]
}

# Stops every worker: when the package unloads or R exits.
stop_pool <- function() {
  for (worker in the_pool$workers) stop_worker(worker, replace = FALSE)
  invisible()
}

# The PIDs of the pool's workers; for the tests.
pool_pids <- function() {
  pids <- vapply(the_pool$workers, function(w) as.integer(w$pid), integer(1))
  pids[!is.na(pids)]
}

worker_start_seconds <- function() getOption("vellomar.worker_start_seconds", 30)

elapsed_now <- function() proc.time()[["elapsed"]]

# What identifies this session's vellomar build: the path of its shared
# library and that file's checksum.
package_build <- function() {
  if (is.null(the_pool$build)) {
    # the library the namespace calls, which is not always the one R lists
    # first under the name
    path <- getNamespaceInfo("vellomar", "DLLs")[["vellomar"]][["path"]]
    the_pool$build <- paste(path, unname(tools::md5sum(path)))
  }
  the_pool$build
}

worker_error <- function(message) {
  new_condition("worker", message)
}

# --- mirai daemons, on this machine or others --------------------------------

# The daemons of a compute profile the user set up with mirai::daemons():
# each share of the work goes to one, through mirai's own queue.
mirai_workers <- function(profile) {
  if (!requireNamespace("mirai", quietly = TRUE)) {
    abort_dependency("`workers = \"mirai\"`", "mirai")
  }
  profile <- if (nzchar(profile)) profile else "default"
  connected <- mirai::status(.compute = profile)$connections
  if (!is.numeric(connected) || length(connected) != 1 || connected < 1) {
    abort_argument(sprintf(paste(
      "`workers = \"mirai\"` found no daemons connected to mirai's compute profile \"%s\";",
      "set them up first with `mirai::daemons()`."), profile), NULL)
  }
  list(count = as.integer(connected), mirai = profile)
}

submit_to_mirai <- function(job, profile) {
  ticket <- new.env(parent = emptyenv())
  ticket$outcome <- NULL
  # job_outcome() travels as a function of the package namespace, which the
  # daemon loads
  call <- quote(run(job, new.env()))
  ticket$mirai <- mirai::mirai(call, run = job_outcome, job = job, .compute = profile)
  ticket
}

collect_from_mirai <- function(ticket) {
  mirai::call_mirai(ticket$mirai)
  reply <- ticket$mirai$data
  ticket$outcome <- if (mirai::is_error_value(reply) || !is.list(reply)) {
    said <- if (is.integer(reply) && length(reply) == 1) nanonext::nng_error(reply) else paste(format(reply), collapse = " ")
    list(error = worker_error(sprintf(paste(
      "A mirai daemon did not run its share (%s): it may have stopped or lost its connection;",
      "`mirai::status()` shows the daemons connected."), said)))
  } else {
    reply
  }
  ticket$outcome
}

# --- the worker's side -------------------------------------------------------

# The loop a worker runs: greet the session, then run each job it is sent
# and reply with the outcome and the worker's resident memory at the end.
# It ends when told to, or when the session is gone.
serve_jobs <- function(start, start_file) {
  unlink(start_file)
  socket <- nanonext::socket("pair", dial = start$url)
  nanonext::send(socket, list(token = start$token, pid = Sys.getpid(), build = package_build()),
                 mode = "serial", block = 30000L)
  store <- new.env()
  garbage <- FALSE
  repeat {
    # A job already waiting (queued behind the last) is taken at once.
    # With none, a long job's garbage is collected before the wait: left to
    # R, the collection falls in the middle of a later job, and the whole
    # call waits for that one worker (a share of a column takes about
    # 20 ms, a collection there 10-30 ms). A short job leaves too little to
    # be worth the collection, which would hold up the next call.
    message <- nanonext::recv(socket, mode = "serial", block = if (garbage) FALSE else 1000L)
    if (inherits(message, "errorValue")) {
      if (nanonext::stat(socket, "pipes") == 0) break
      if (garbage) gc(full = FALSE)
      garbage <- FALSE
      next
    }
    if (is.null(message$job)) break
    began <- elapsed_now()
    answer_job(socket, message, store)
    garbage <- elapsed_now() - began >= collect_after_seconds
  }
  close(socket)
  invisible()
}

# A job that ran this long leaves garbage worth collecting before the next.
collect_after_seconds <- 0.005

# Runs the job of `message` and replies. What the job made goes with this
# call, so that the collection after it finds all of it garbage.
answer_job <- function(socket, message, store) {
  outcome <- job_outcome(message$job, store)
  outcome$memory <- process_memory(Sys.getpid())
  reply <- list(id = message$id, outcome = outcome)
  sent <- tryCatch(nanonext::send(socket, reply, mode = "serial", block = send_ms), error = identity)
  if (inherits(sent, "error")) {
    # a result R cannot serialise: its error goes instead
    outcome <- list(error = worker_error(paste("A worker could not send its result:", conditionMessage(sent))))
    nanonext::send(socket, list(id = message$id, outcome = outcome), mode = "serial", block = send_ms)
  }
  invisible()
}
