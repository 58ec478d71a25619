# Good, broken, deep and odd documents: a byte-order mark, comments, invalid
# UTF-8, results that hold a NUL, that look like JSON and that are null.
mixed_documents <- function(n) {
  odd <- c('\ufeff{"a": 1}', '/* c */ {"a": [1, 2]}', '{"a": "x\\u0000y"}', '{"a": "[1]"}',
           '{"a": null}', '{"a": "null"}', "{", "", "1 2", '{"a": 1} {}',
           paste0('{"a": ', strrep("[", 1023), strrep("]", 1023), "}"),
           paste0(strrep("[", 1025), strrep("]", 1025)), "caf\xe9", NA,
           '{"a": 123456789012345678901234567890}', '{"a": {"b": true}}', '{"a": -0.0}')
  good <- sprintf('{"a": %d, "b": "s%d"}', seq_len(n), seq_len(n))
  docs <- good
  docs[seq(3, n, by = 7)] <- rep_len(odd, length(seq(3, n, by = 7)))
  docs
}

test_that("two workers give exactly what one process gives, on every path", {
  docs <- mixed_documents(10000)
  forms <- list(
    text = function(...) jmespath_search(docs, "a", ...),
    values = function(...) jmespath_search(docs, "a", as = "R", ...),
    frame = function(...) jmespath_search(docs, c(a = "a", b = "b", n = "abs(a)"), ...),
    stop = function(...) jmespath_search(docs[-(1:2)], "a", on_error = "stop", ...)
  )
  pool_size <- function() length(vellomar:::the_pool$workers)
  before <- pool_size()
  for (name in names(forms)) {
    on_error <- if (name == "stop") "stop" else "na"
    one <- call_outcome(function() forms[[name]](on_error = on_error, workers = 1))
    two <- call_outcome(function() forms[[name]](on_error = on_error, workers = 2))
    expect_identical(two, one, label = name)
  }
  # and no more workers were started than asked for
  expect_lte(pool_size(), max(before, 2))
  path <- tempfile(fileext = ".ndjson.gz")
  con <- gzfile(path, "wb")
  writeLines(enc2utf8(ifelse(is.na(docs), "", docs)), con, useBytes = TRUE)
  close(con)
  expect_identical(call_outcome(function() jmespath_file(path, "a", ndjson = TRUE, on_error = "na", workers = 2)),
                   call_outcome(function() jmespath_file(path, "a", ndjson = TRUE, on_error = "na")))
})

test_that("behind a progress bar, a long call in blocks gives exactly what one call gives", {
  docs <- mixed_documents(50000)
  # under on_error = "stop" the first failure is a fault (invalid UTF-8) in
  # the second block, with a query error in the third
  stopping <- sprintf('{"a": %d}', 1:50000)
  stopping[25000] <- "caf\xe9"
  stopping[45000] <- "{"
  forms <- list(
    text = function(...) jmespath_search(docs, "a", on_error = "na", ...),
    values = function(...) jmespath_search(docs, "a", as = "R", on_error = "na", ...),
    frame = function(...) jmespath_search(docs, c(a = "a", n = "abs(a)"), on_error = "na", ...),
    records = function(...) jmespath_search(docs, c(v = "@"), records = "a", on_error = "na", ...),
    stop = function(...) jmespath_search(stopping, "a", ...),
    stop_values = function(...) jmespath_search(stopping, c(a = "a"), ...)
  )
  old <- options(cli.progress_show_after = 0)
  on.exit(options(old))
  shown <- character()
  for (name in names(forms)) {
    blocks <- withCallingHandlers(call_outcome(function() forms[[name]](progress = TRUE)), message = function(m) {
      shown <<- c(shown, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    expect_identical(blocks, call_outcome(function() forms[[name]](progress = FALSE)), label = name)
  }
  expect_match(paste(shown, collapse = ""), "Querying documents")
  expect_match(call_outcome(forms$stop)$value$message, "Element 25000 of `json`", fixed = TRUE)
})

test_that("NDJSON over many blocks: two workers give exactly what one process gives", {
  # lines of 2 KB, so the file is read in several blocks of a few MB and
  # lines go on from one block into the next
  docs <- mixed_documents(7000)
  good <- !is.na(docs) & startsWith(docs, '{"a": ') & endsWith(docs, '"}')
  docs[good] <- sub("}$", sprintf(', "pad": "%s"}', strrep("x", 2100)), docs[good])
  path <- tempfile(fileext = ".ndjson.gz")
  con <- gzfile(path, "wb")
  writeLines(enc2utf8(ifelse(is.na(docs), "", docs)), con, useBytes = TRUE)
  close(con)
  late <- tempfile(fileext = ".ndjson")
  plain <- sprintf('{"a": %d, "pad": "%s"}', 1:6100, strrep("x", 2100))
  writeLines(c(plain[1:6000], "{", plain[6001:6100]), late)
  calls <- list(
    text = function(...) jmespath_file(path, "a", ndjson = TRUE, on_error = "na", ...),
    frame = function(...) jmespath_file(path, c(a = "a", b = "b"), ndjson = TRUE, on_error = "na", ...),
    stop = function(...) jmespath_file(late, "a", ndjson = TRUE, ...)
  )
  for (name in names(calls)) {
    expect_identical(call_outcome(function() calls[[name]](workers = 2)),
                     call_outcome(function() calls[[name]](workers = 1)), label = name)
  }
  expect_error(jmespath_file(late, "a", ndjson = TRUE, workers = 2), "^Line 6001 of ",
               class = "vellomar_error_query")
})

test_that("a worker that is done takes the next job while an earlier one runs; values still come in order", {
  # the first job waits (up to 30 s) for the last one, which can run only
  # if a worker that is done takes it meanwhile
  flag <- tempfile()
  on.exit(unlink(flag))
  job <- vellomar:::job
  first <- job("eval", list(bquote({
    deadline <- Sys.time() + 30
    while (!file.exists(.(flag)) && Sys.time() < deadline) Sys.sleep(0.05)
    file.exists(.(flag))
  })))
  later <- function(i) job("eval", list(bquote({
    if (.(i) == 4) file.create(.(flag))
    .(i)
  })))
  taken <- list()
  scheduler <- vellomar:::new_scheduler(function(value) {
    taken[[length(taken) + 1L]] <<- value
    TRUE
  }, in_workers = TRUE, at_once = 2L)
  on.exit(scheduler$cancel(), add = TRUE)
  scheduler$add(first)
  for (i in 2:4) scheduler$add(later(i))
  scheduler$finish()
  expect_identical(taken, list(TRUE, 2L, 3L, 4L))
})

# Moves the pool's workers on until none is still starting, so that a job
# goes to a worker that is up, and the next one can queue behind it.
settle_pool <- function() {
  deadline <- Sys.time() + 60
  repeat {
    vellomar:::poll_pool()
    starting <- vapply(vellomar:::the_pool$workers, function(w) w$state == "starting", logical(1))
    if (!any(starting) || Sys.time() > deadline) break
    Sys.sleep(0.05)
  }
}

test_that("a job queued behind a busy worker starts there unattended, and fails with it", {
  skip_on_os("windows")
  job <- vellomar:::job
  queued <- function() {
    vellomar:::new_scheduler(function(value) TRUE, in_workers = TRUE, at_once = 1L, queue = TRUE)
  }
  scheduler <- queued()
  on.exit(scheduler$cancel())
  scheduler$add(job("eval", list(1)))
  scheduler$finish()
  settle_pool()
  # the worker is busy when the second job comes, and takes it up while
  # this session sleeps, polling nothing
  flag <- tempfile()
  on.exit(unlink(flag), add = TRUE)
  scheduler$add(job("eval", list(quote(Sys.sleep(0.3)))))
  scheduler$add(job("eval", list(bquote(file.create(.(flag))))))
  deadline <- Sys.time() + 30
  while (!file.exists(flag) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(flag))
  scheduler$finish()
  setTimeLimit(elapsed = 120, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  # a worker that dies fails the job queued behind its own: collecting that
  # one gives the error at once, where it would otherwise wait for ever
  settle_pool()
  scheduler <- queued()
  scheduler$add(job("eval", list(quote({
    Sys.sleep(0.3)
    tools::pskill(Sys.getpid(), tools::SIGKILL)
  }))))
  scheduler$add(job("eval", list(2)))
  expect_error(scheduler$finish(), "ended without a result", class = "vellomar_error_worker")
  expect_error(scheduler$finish(), "ended without a result", class = "vellomar_error_worker")
  # a worker already gone when a job is queued behind it: the send, which
  # would wait for ever for a worker to take it, is not made, and both fail
  settle_pool()
  scheduler <- queued()
  scheduler$add(job("eval", list(quote(Sys.sleep(30)))))
  busy <- Filter(function(w) w$state == "busy", vellomar:::the_pool$workers)[[1]]
  tools::pskill(busy$pid, tools::SIGKILL)
  deadline <- Sys.time() + 60
  while (nanonext::stat(busy$socket, "pipes") > 0 && Sys.time() < deadline) Sys.sleep(0.05)
  scheduler$add(job("eval", list(2)))
  expect_error(scheduler$finish(), "ended without a result", class = "vellomar_error_worker")
  expect_error(scheduler$finish(), "ended without a result", class = "vellomar_error_worker")
  expect_identical(jmespath_search(c("[1]", "[2]"), "[0]", workers = 2), c("1", "2"))
})

test_that("workers is a count, \"auto\" or \"mirai\"", {
  expect_error(jmespath_search("{}", "a", workers = 0), class = "vellomar_error_argument")
  expect_error(jmespath_search("{}", "a", workers = "2"), class = "vellomar_error_argument")
  expect_identical(jmespath_search(c("[1]", "[2]"), "[0]", workers = "auto"), c("1", "2"))
  skip_if_not_installed("mirai")
  expect_error(jmespath_search("{}", "a", workers = "mirai:nothing-here"), "no daemons",
               class = "vellomar_error_argument")
})

objects_of <- function(n) {
  paste0("[", paste(sprintf('{"id": %d, "name": "user %d", "x": [1, 2, 3]}', 1:n, 1:n), collapse = ","), "]")
}

# The three of the documentation: quadratic in the document, a result far
# larger than the document, and a long literal repeated per element.
hostile_budget_cases <- function() {
  literal <- paste0("`\"", strrep("x", 60000), "\"`")
  cases <- list(list(objects_of(12000), paste0("map(&", literal, ", @)")))
  if (has_variables()) {
    cases <- c(cases, list(
      list(objects_of(12000), "let $d = @ in map(&length(to_string($d)), @) | length(@)"),
      list(objects_of(2600), "let $d = @ in [*].{r: $d}")))
  }
  cases
}

pool_worker_running <- function(pid) {
  tryCatch(ps::ps_is_running(ps::ps_handle(pid)) && ps::ps_status(ps::ps_handle(pid)) != "zombie",
           error = function(e) FALSE)
}

# Whether all of `pids` are gone within `seconds`: a killed process takes a
# moment to go.
all_gone <- function(pids, seconds = 30) {
  deadline <- Sys.time() + seconds
  repeat {
    if (!any(vapply(pids, pool_worker_running, logical(1)))) return(TRUE)
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.05)
  }
}

# Zombie children of this session: processes it started and never reaped.
zombie_children <- function() {
  children <- ps::ps_children(ps::ps_handle())
  sum(vapply(children, function(p) tryCatch(ps::ps_status(p) == "zombie", error = function(e) FALSE),
             logical(1)))
}

test_that("a query over its budget stops its worker, a spare takes over, and the next call works", {
  skip_if_not_installed("ps")
  budget <- jmespath_budget(seconds = 2, memory = 2^30)
  for (case in hostile_budget_cases()) {
    label <- substr(case[[2]], 1, 40)
    jmespath_search("{}", "a", budget = budget)
    before <- vellomar:::pool_pids()
    err <- expect_error(jmespath_search(case[[1]], case[[2]], on_error = "na", budget = budget),
                        class = "vellomar_error_budget", label = label)
    expect_true(err$limit %in% c("time", "memory"), label = label)
    stopped <- setdiff(before, vellomar:::pool_pids())
    expect_length(stopped, 1)
    expect_true(all_gone(stopped), label = label)
    expect_identical(jmespath_search('{"a": 1}', "a", budget = budget), "1")
  }
})

test_that("a budget holds for every probe, and even for calls too quick to poll", {
  skip_if_not_installed("ps")
  # compiling and probing this costs seconds wherever it runs: the session
  # itself must not spend them
  literal <- paste0("`\"", strrep("x", 20000), "\"`")
  costly <- paste0("map(&", literal, ", `[", paste(1:15000, collapse = ","), "]`)")
  spent <- system.time(
    expect_error(jmespath_search("{}", costly, as = "R", budget = jmespath_budget(seconds = 0.3)),
                 class = "vellomar_error_budget"))
  expect_lt(spent[["user.self"]] + spent[["sys.self"]], 1)
  expect_error(jmespath_search(c(a = '{"a": 1}'), c(a = "a"), budget = jmespath_budget(1e-9)),
               class = "vellomar_error_budget")
  err <- expect_error(jmespath_search('{"a": 1}', "a", budget = jmespath_budget(memory = 1)),
                      "memory limit of 1 bytes", class = "vellomar_error_budget")
  expect_identical(err$limit, "memory")
})

test_that("shaping the result in the session counts against the budget", {
  # misfits to `col_types` are shaped after the worker has answered; a slow
  # shaping is made here by a pause as they are marked
  suppressMessages(trace("type_misfits", where = asNamespace("vellomar"), print = FALSE,
                         exit = quote(Sys.sleep(1))))
  on.exit(suppressMessages(untrace("type_misfits", where = asNamespace("vellomar"))))
  budget <- jmespath_budget(seconds = 0.5)
  docs <- c('{"a": "x"}', '{"a": 1}')
  file <- tempfile(fileext = ".ndjson")
  writeLines(docs, file)
  calls <- list(
    column = function(budget) jmespath_search(docs, c(a = "a"), as = "R", col_types = "i", on_error = "na",
                                              budget = budget),
    ndjson = function(budget) jmespath_file(file, c(a = "a"), ndjson = TRUE, as = "R", col_types = "i",
                                            on_error = "na", budget = budget))
  for (call in names(calls)) {
    err <- expect_error(calls[[call]](budget), class = "vellomar_error_budget", label = call)
    expect_identical(err$limit, "time", label = call)
    expect_identical(suppressWarnings(calls[[call]](NULL))$a, c(NA, 1L), label = call)
  }
})

test_that("workers are started once, reused, and leave no zombie beside processx", {
  skip_if_not_installed("ps")
  skip_if_not_installed("processx")
  loadNamespace("processx")
  zombies <- zombie_children()
  budget <- jmespath_budget(seconds = 5)
  for (i in 1:100) jmespath_search(sprintf('{"a": %d}', i), "a", budget = budget)
  docs <- sprintf('{"a": %d}', 1:5000)
  pools <- list()
  for (run in 1:3) {
    expect_identical(jmespath_search(docs, "a", workers = 4), as.character(1:5000))
    pools[[run]] <- sort(vellomar:::pool_pids())
  }
  expect_identical(pools[[3]], pools[[1]])
  expect_true(all(vapply(pools[[3]], pool_worker_running, logical(1))))
  expect_identical(zombie_children(), zombies)
})

test_that("calls whose shares fail under on_error = \"stop\" never hang and leave no worker behind", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # odd documents, expressions and forms, each failing call stopping its
  # workers; several children at once keep the cores busy
  loop <- function() {
    library(vellomar)
    docs <- list(c('{"a":1}', NA, '{"a":2}'), c("[", '{"a":1}'), c('{"a":"\xff"}', '{"a":1}'))
    calls <- 0
    for (d in docs) for (e in c("a", "abs(a)", "length(a)")) for (as in c("string", "R")) for (w in c(1, 2, 3, 7)) {
      try(suppressWarnings(jmespath_search(rep(d, 50), e, as = as, on_error = "stop", workers = w)), silent = TRUE)
      calls <- calls + 1
    }
    list(calls = calls, workers = length(vellomar:::pool_pids()))
  }
  children <- lapply(seq_len(4), function(i) callr::r_bg(loop))
  on.exit(for (child in children) child$kill(), add = TRUE)
  deadline <- Sys.time() + 150
  for (child in children) child$wait(timeout = max(0, as.numeric(deadline - Sys.time(), units = "secs")) * 1000)
  for (child in children) {
    expect_false(child$is_alive(), label = "a child still running after 150 s (a hang)")
    if (child$is_alive()) next
    result <- child$get_result()
    expect_identical(result$calls, 72)
    expect_lte(result$workers, 7L)
  }
})

test_that("workers, stopped or killed, leave nothing in the temporary folder", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  folder <- tempfile("tmpdir")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  callr::r(function() {
    vellomar::jmespath_search(rep('{"a": 1}', 10), "a", workers = 3)
    # a budget passed kills its worker mid-job
    doc <- paste0("[", paste(rep('{"a": 1}', 20000), collapse = ","), "]")
    hostile <- paste0("map(&`\"", strrep("x", 60000), "\"`, @)")
    tryCatch(vellomar::jmespath_search(doc, hostile, budget = vellomar::jmespath_budget(seconds = 0.2)),
             vellomar_error_budget = function(e) NULL)
  }, env = c(callr::rcmd_safe_env(), TMPDIR = folder))
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character())
})

test_that("stopping a worker whose process was killed returns at once", {
  skip_on_os("windows")
  jmespath_search(c("[1]", "[2]"), "[0]", workers = 2)
  worker <- vellomar:::the_pool$workers[[1]]
  tools::pskill(worker$pid, tools::SIGKILL)
  took <- system.time(vellomar:::stop_worker(worker))[["elapsed"]]
  expect_lt(took, 1)
  expect_identical(jmespath_search(c("[1]", "[2]"), "[0]", workers = 2), c("1", "2"))
})

test_that("workers load the session's build, wherever it was loaded from", {
  skip_on_os("windows")
  # a copy of the package in a library of its own, loaded from there while
  # the default library holds another build
  library <- tempfile("library")
  dir.create(library)
  file.copy(find.package("vellomar"), library, recursive = TRUE)
  skip_if_not_installed("callr")
  result <- callr::r(function(library) {
    library(vellomar, lib.loc = library)
    list(path = getNamespaceInfo("vellomar", "path"),
         workers = jmespath_search(c("[1]", "[2]"), "[0]", workers = 2),
         budget = jmespath_search("[3]", "[0]", budget = jmespath_budget()))
  }, list(library))
  expect_identical(result$path, file.path(library, "vellomar"))
  expect_identical(result$workers, c("1", "2"))
  expect_identical(result$budget, "3")
})

test_that("a worker that does not start in time is a classed error", {
  skip_if_not_installed("callr")
  classes <- callr::r(function() {
    options(vellomar.worker_start_seconds = 0.001)
    tryCatch(vellomar::jmespath_search(c("[1]", "[2]"), "[0]", workers = 2),
             error = function(e) class(e))
  })
  expect_identical(classes[[1]], "vellomar_error_worker")
})

test_that("mirai daemons connected over TCP give what one process gives, errors included", {
  skip_if_not_installed("mirai")
  mirai::daemons(url = "tcp://127.0.0.1:0", .compute = "vellomar-test")
  on.exit(mirai::daemons(0, .compute = "vellomar-test"))
  address <- mirai::status(.compute = "vellomar-test")$daemons
  rscript <- file.path(R.home("bin"), "Rscript")
  for (i in 1:3) {
    system2(rscript, c("-e", shQuote(sprintf("mirai::daemon('%s')", address))), wait = FALSE,
            env = sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)))
  }
  for (i in 1:600) {
    if (mirai::status(.compute = "vellomar-test")$connections == 3) break
    Sys.sleep(0.05)
  }
  expect_identical(mirai::status(.compute = "vellomar-test")$connections, 3L)
  docs <- mixed_documents(3000)
  remote <- "mirai:vellomar-test"
  forms <- list(
    text = function(...) jmespath_search(docs, "a", on_error = "na", ...),
    frame = function(...) jmespath_search(docs, c(a = "a", n = "abs(a)"), on_error = "na", ...),
    stop = function(...) jmespath_search(docs[-(1:2)], "a", ...)
  )
  for (name in names(forms)) {
    expect_identical(call_outcome(function() forms[[name]](workers = remote)),
                     call_outcome(function() forms[[name]]()), label = name)
  }
  expect_error(jmespath_search(docs, "a", workers = remote, budget = jmespath_budget()),
               class = "vellomar_error_argument")
})

test_that("under a budget, errors and warnings arrive with their own classes and fields", {
  skip_if_not_installed("ps")
  budget <- jmespath_budget(seconds = 5)
  err <- expect_error(jmespath_search(c(x = "[1]", y = "{"), "[0]", budget = budget),
                      class = "vellomar_error_query")
  expect_identical(list(err$index, err$name), list(2L, "y"))
  expect_error(jmespath_search("{}", "a[", budget = budget), class = "vellomar_error_expression")
  expect_warning(res <- jmespath_search(c("[1]", "{"), "[0]", on_error = "na", budget = budget),
                 class = "vellomar_warning_failures")
  expect_identical(without_failures(res), c("1", NA))
  path <- tempfile(fileext = ".ndjson")
  writeLines(c('{"a": 1}', '{"a": 2}'), path)
  withr_options <- options(vellomar.budget = budget)
  on.exit(options(withr_options))
  expect_identical(jmespath_file(path, "a", ndjson = TRUE), c("1", "2"))
  expect_error(jmespath_budget(seconds = 0), class = "vellomar_error_argument")
  expect_error(jmespath_search("{}", "a", budget = list(seconds = 1)), class = "vellomar_error_argument")
})

# Runs `code` with an interrupt sent to this process as the `nth` call of
# the package's function `fun` ends, which then waits half a second, busy:
# Sys.sleep() takes an interrupt even where R holds them.
with_interrupt_at <- function(fun, nth, code) {
  calls <- local({
    n <- 0
    function() n <<- n + 1
  })
  suppressMessages(trace(fun, where = asNamespace("vellomar"), print = FALSE, exit = bquote({
    if (.(calls)() == .(nth)) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      since <- proc.time()[["elapsed"]]
      while (proc.time()[["elapsed"]] - since < 0.5) NULL
    }
  })))
  on.exit(suppressMessages(untrace(fun, where = asNamespace("vellomar"))))
  tryCatch(code, interrupt = function(i) "interrupted")
}

busy_workers <- function() {
  sum(vapply(vellomar:::the_pool$workers, function(w) w$state == "busy", logical(1)))
}

test_that("an interrupt while shares are sent or results collected leaves no worker busy", {
  skip_on_os("windows")
  expect_identical(jmespath_search(c("[1]", "[2]"), "[0]", workers = 2), c("1", "2"))
  docs <- rep('{"a": 1}', 2e6)
  # as the second share has been sent
  expect_identical(with_interrupt_at("submit_job", 2, jmespath_search(docs, "a", workers = 2)),
                   "interrupted")
  expect_identical(busy_workers(), 0L)
  # while the first block of a file is still being queried
  path <- tempfile(fileext = ".ndjson")
  writeLines(docs[1:5e5], path)
  expect_identical(with_interrupt_at("poll_pool", 1, jmespath_file(path, "a", ndjson = TRUE, workers = 2)),
                   "interrupted")
  expect_identical(busy_workers(), 0L)
  expect_identical(jmespath_search(c("[7]", "[8]"), "[0]", workers = 2), c("7", "8"))
})

test_that("an interrupt stops a long run at once, with no worker left busy", {
  skip_if_not_installed("ps")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(vellomar)",
    "docs <- rep('{\"a\": 1}', 3e6)",
    "workers <- as.integer(commandArgs(trailingOnly = TRUE)[[1]])",
    "# the workers are up before the long run, so the interrupt reaches the run itself",
    "warm <- jmespath_search(c('[1]', '[2]'), '[0]', workers = workers)",
    "cat('started\\n')",
    "# says on stderr, at once, that the interrupt arrived",
    "heard <- function(i) cat('heard the interrupt\\n', file = stderr())",
    "r <- tryCatch(withCallingHandlers(jmespath_search(docs, 'a', workers = workers), interrupt = heard),",
    "              interrupt = function(i) 'interrupted')",
    "cat(r[[1]], '\\n')",
    "busy <- vapply(vellomar:::the_pool$workers, function(w) w$state == 'busy', logical(1))",
    "cat('busy', sum(busy), '\\n')",
    "again <- jmespath_search(c('[7]', '[8]'), '[0]', workers = workers)",
    "cat('next', identical(again, c('7', '8')), '\\n')"), script)
  for (workers in 1:2) {
    log <- tempfile()
    pid_file <- tempfile()
    system2("sh", c("-c", shQuote(sprintf("R_LIBS=%s %s %s %d > %s 2>&1 & echo $! > %s",
      shQuote(paste(.libPaths(), collapse = ":")), shQuote(file.path(R.home("bin"), "Rscript")),
      shQuote(script), workers, shQuote(log), shQuote(pid_file)))))
    started <- FALSE
    # R's start can take tens of seconds on a loaded machine
    for (i in 1:2400) {
      started <- file.exists(log) && any(readLines(log, warn = FALSE) == "started")
      if (started) break
      Sys.sleep(0.05)
    }
    Sys.sleep(0.5)
    pid <- as.integer(readLines(pid_file))
    tools::pskill(pid, tools::SIGINT)
    # the whole run takes several seconds; stopping, and the next call's new
    # workers, take far less, but a loaded machine starts R slowly
    for (i in 1:1200) {
      running <- tryCatch(ps::ps_is_running(ps::ps_handle(pid)), error = function(e) FALSE)
      if (!running) break
      Sys.sleep(0.05)
    }
    # where a child still running waits, for the failure's message
    waits <- if (running) tryCatch(readLines(sprintf("/proc/%d/wchan", pid), warn = FALSE), error = function(e) "?")
    if (running) tools::pskill(pid, tools::SIGKILL)
    out <- c(readLines(log, warn = FALSE), if (running) paste("(still running after 60 s, waiting in", waits, ")"))
    expect_true(started, label = workers)
    expect_true("interrupted " %in% out, label = paste(workers, paste(out, collapse = " / ")))
    expect_true("busy 0 " %in% out, label = paste(workers, paste(out, collapse = " / ")))
    expect_true("next TRUE " %in% out, label = paste(workers, paste(out, collapse = " / ")))
  }
})

test_that("an NDJSON file under a budget queues its blocks behind one worker, in order", {
  lines <- sprintf('{"n": %d, "s": "%s"}', 1:60000, strrep("x", 20))
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(lines, path)
  expect_gt(file.size(path), 4 * vellomar:::block_step)
  expect_identical(jmespath_file(path, "n", ndjson = TRUE, as = "R", budget = jmespath_budget(seconds = 60)),
                   jmespath_file(path, "n", ndjson = TRUE, as = "R"))
  expect_error(jmespath_file(path, "n", ndjson = TRUE, budget = jmespath_budget(seconds = 0.01)),
               class = "vellomar_error_budget")
  expect_identical(busy_workers(), 0L)
})
