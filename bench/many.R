# Many small documents: a JSON column of 200,000 records of about 80 bytes
# and a gzip NDJSON file of 1,000,000 lines, against RcppSimdJson (fparse()
# with JSON Pointers, on one core), with 1, 2, 4, 8 and all cores' workers,
# batches on and off; and the cost of a budget on a call of 1 KB.
# Run by run.R as `Rscript many.R <work folder> quick|full`; prints the
# report's lines.

small_records <- function(n) {
  set.seed(20261223)
  sprintf('{"id":%d,"user":{"name":"user%d","age":%d,"city":"c%d"},"tags":["a","b"]}',
          seq_len(n), seq_len(n), sample(18:90, n, TRUE), sample.int(500, n, TRUE))
}

# Median elapsed seconds of `times` runs of `f`.
seconds <- function(f, times) {
  median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 0))
}

# Medians and ranges of the elapsed seconds of `times` runs of `fs` (a
# named list), run in turn so that the machine's load falls on each alike.
alternating <- function(fs, times) {
  runs <- matrix(NA_real_, times, length(fs), dimnames = list(NULL, names(fs)))
  for (i in seq_len(times)) for (f in names(fs)) runs[i, f] <- system.time(fs[[f]]())[["elapsed"]]
  runs
}

spread <- function(x) sprintf("%.3f (%.3f-%.3f)", median(x), min(x), max(x))

many_documents <- function(work, quick, have_simdjson) {
  times <- if (quick) 3 else 7
  cores <- unique(c(1, 2, 4, 8, parallel::detectCores()))
  cores <- cores[cores <= parallel::detectCores()]
  column <- small_records(200000)
  ndjson <- file.path(work, "records.ndjson.gz")
  con <- gzfile(ndjson, "wb")
  writeLines(rep(column, 5), con)
  close(con)
  pointers <- c(id = "/id", name = "/user/name", age = "/user/age")
  expressions <- c(id = "id", name = "user.name", age = "user.age")

  # the same answers first
  names_vellomar <- jmespath_search(column, "user.name")
  ages_vellomar <- jmespath_search(column, "user.age", as = "R")
  frame_vellomar <- jmespath_search(column, expressions)
  if (have_simdjson) {
    stopifnot(identical(names_vellomar, unlist(RcppSimdJson::fparse(column, query = "/user/name"))))
    stopifnot(identical(ages_vellomar, unlist(RcppSimdJson::fparse(column, query = "/user/age"))))
    simd_frame <- RcppSimdJson::fparse(column[1:10], query = pointers)
    stopifnot(identical(frame_vellomar$age[1:10], vapply(simd_frame, function(r) r$age, integer(1))))
  }
  routine <- vellomar:::`_vellomar_cpp_jmespath`
  floor_s <- seconds(function() for (d in column) .Call(routine, d, "user.name"), min(times, 3))
  compile_s <- seconds(function() for (d in column) .Call(routine, "null", "user.name"), min(times, 3))

  tasks <- list(
    "column, text" = list(
      vellomar = function(n) function() jmespath_search(column, "user.name", workers = n),
      other = function() RcppSimdJson::fparse(column, query = "/user/name"),
      other_name = "RcppSimdJson", records = 2e5, limit = 1.2),
    "column, as = \"R\"" = list(
      vellomar = function(n) function() jmespath_search(column, "user.age", as = "R", workers = n),
      other = function() unlist(RcppSimdJson::fparse(column, query = "/user/age")),
      other_name = "RcppSimdJson", records = 2e5, limit = 2),
    "data frame, 3 columns" = list(
      vellomar = function(n) function() jmespath_search(column, expressions, workers = n),
      other = function() RcppSimdJson::fparse(column, query = pointers),
      other_name = "RcppSimdJson, 3 pointers", records = 2e5, limit = 1.1),
    "gzip NDJSON" = list(
      vellomar = function(n) function() jmespath_file(ndjson, "user.city", ndjson = TRUE, workers = n),
      other = function() RcppSimdJson::fparse(readLines(ndjson), query = "/user/city"),
      other_name = "readLines + RcppSimdJson", records = 1e6, limit = NA))

  rows <- list()
  add <- function(task, who, n, batches, runs, records) {
    rows[[length(rows) + 1L]] <<- data.frame(task = task, who = who, cores = n, batches = batches,
                                             seconds = median(runs), spread = spread(runs),
                                             records_per_s = records / median(runs))
  }
  # batches are on wherever RcppSimdJson is installed; off, one call per document
  batched <- function(f, on) function() {
    old <- options(vellomar.batches = on)
    on.exit(options(old))
    f()
  }
  for (task in names(tasks)) {
    t <- tasks[[task]]
    for (n in cores) t$vellomar(n)()  # workers started before the timing
    runs_of <- function(on) stats::setNames(lapply(cores, function(n) batched(t$vellomar(n), on)),
                                            paste0("vellomar ", cores, if (on) " on" else " off"))
    fs <- c(if (have_simdjson) runs_of(TRUE), runs_of(FALSE), if (have_simdjson) list(other = t$other))
    runs <- alternating(fs, if (task == "gzip NDJSON") max(3, times %/% 2) else times)
    for (n in cores) {
      if (have_simdjson) add(task, "vellomar", n, "on", runs[, paste0("vellomar ", n, " on")], t$records)
      add(task, "vellomar", n, "off", runs[, paste0("vellomar ", n, " off")], t$records)
    }
    if (have_simdjson) add(task, t$other_name, 1, "", runs[, "other"], t$records)
  }
  table <- do.call(rbind, rows)
  best <- function(task, who, n = NULL, batches = NULL) {
    t <- table[table$task == task & table$who == who & (is.null(n) | table$cores %in% n) &
                 (is.null(batches) | table$batches %in% batches), ]
    min(t$seconds)
  }
  lines <- c("", "### Many small documents", "",
    sprintf("200,000 records of about %d bytes; the NDJSON file holds them 5 times (1,000,000 lines). Medians of %d runs (range in brackets), the contenders run in turn.",
            round(mean(nchar(column))), times), "",
    "| task | contender | cores | batches | seconds (range) | records/s |", "|---|---|---|---|---|---|",
    sprintf("| %s | %s | %d | %s | %s | %s |", table$task, table$who, table$cores, table$batches, table$spread,
            format(round(table$records_per_s), big.mark = ",")), "",
    sprintf("- The floor with one call of the module per document: the routine alone in a loop takes %.2f us per record (%.2f us of it on the document `null`, the expression's compile and checks); `jmespath_search()` on one core takes %.2f us per record, %.2f times that floor.",
            floor_s / 2e5 * 1e6, compile_s / 2e5 * 1e6, best("column, text", "vellomar", 1, "off") / 2e5 * 1e6,
            best("column, text", "vellomar", 1, "off") / floor_s))
  if (have_simdjson) {
    all_cores <- max(cores)
    for (task in setdiff(names(tasks), "gzip NDJSON")) {
      t <- tasks[[task]]
      ratio <- best(task, "vellomar", all_cores) / best(task, t$other_name)
      lines <- c(lines, sprintf("- %s on %d cores: %.2f times %s on one core (target at most %.1f: %s).",
                                task, all_cores, ratio, t$other_name, t$limit,
                                if (ratio <= t$limit) "met" else "missed"))
    }
    four <- min(4, all_cores)
    ratio <- best("gzip NDJSON", "vellomar", four) / best("gzip NDJSON", "readLines + RcppSimdJson")
    lines <- c(lines, sprintf("- gzip NDJSON on %d cores: %.2f times readLines() + RcppSimdJson (target: ahead, %s).",
                              four, ratio, if (ratio < 1) "met" else "missed"))
    for (task in setdiff(names(tasks), "gzip NDJSON")) {
      gain <- best(task, "vellomar", 1, "off") / best(task, "vellomar", 1, "on")
      lines <- c(lines, sprintf("- %s on one core: batches %.2f times faster than one call per document.",
                                task, gain))
    }
  }
  c(lines, budget_cost(times))
}

# A budget's cost on a call of a 1 KB document: budgeted and plain calls
# in turn, in batches of 200.
budget_cost <- function(times) {
  doc <- paste0('{"items": [', paste(sprintf('{"id": %d, "name": "n%d"}', 1:40, 1:40), collapse = ","), ']}')
  budget <- jmespath_budget(seconds = 5)
  jmespath_search(doc, "items[0].name", budget = budget)
  per_call <- function(f) function() for (i in 1:200) f()
  runs <- alternating(list(
    plain = per_call(function() jmespath_search(doc, "items[0].name")),
    budget = per_call(function() jmespath_search(doc, "items[0].name", budget = budget)),
    plain_R = per_call(function() jmespath_search(doc, "items[0].name", as = "R")),
    budget_R = per_call(function() jmespath_search(doc, "items[0].name", as = "R", budget = budget))),
    max(times, 5)) / 200 * 1000
  extra <- runs[, "budget"] - runs[, "plain"]
  extra_r <- runs[, "budget_R"] - runs[, "plain_R"]
  c("", "#### The cost of a budget", "",
    sprintf("A %d-byte document, `items[0].name`; ms per call, medians of %d batches of 200 calls (range in brackets), plain and budgeted calls in turn.",
            nchar(doc), nrow(runs)), "",
    "| form | plain | budgeted | budget's cost |", "|---|---|---|---|",
    sprintf("| text | %s | %s | %s |", spread(runs[, "plain"]), spread(runs[, "budget"]), spread(extra)),
    sprintf("| `as = \"R\"` | %s | %s | %s |", spread(runs[, "plain_R"]), spread(runs[, "budget_R"]), spread(extra_r)),
    "",
    sprintf("- A budget costs %.2f ms on this call (target at most 1 ms: %s).", median(extra),
            if (median(extra) <= 1) "met" else "missed"), "")
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  suppressPackageStartupMessages(library(vellomar))
  deps <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), ".deps")
  have_simdjson <- requireNamespace("RcppSimdJson", lib.loc = c(file.path(deps, "R"), .libPaths()), quietly = TRUE)
  if (have_simdjson) suppressPackageStartupMessages(library(RcppSimdJson, lib.loc = c(file.path(deps, "R"), .libPaths())))
  cat(many_documents(args[[1]], args[[2]] == "quick", have_simdjson), sep = "\n")
}
