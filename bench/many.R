# Many small documents: a JSON column of 200,000 records of about 110 bytes
# and a gzip NDJSON file of 1,000,000 lines, against RcppSimdJson (fparse()
# with JSON Pointers, on one core), with 1, 2, 4, 8 and all cores' workers;
# and the cost of a budget on a call of 1 KB.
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

  batches <- batch_forms(column[1:1000], routine)

  tasks <- list(
    "column, text" = list(
      vellomar = function(n) function() jmespath_search(column, "user.name", workers = n),
      other = function() RcppSimdJson::fparse(column, query = "/user/name"),
      other_name = "RcppSimdJson", records = 2e5, limit = 1.3),
    "column, as = \"R\"" = list(
      vellomar = function(n) function() jmespath_search(column, "user.age", as = "R", workers = n),
      other = function() unlist(RcppSimdJson::fparse(column, query = "/user/age")),
      other_name = "RcppSimdJson", records = 2e5, limit = 3),
    "data frame, 3 columns" = list(
      vellomar = function(n) function() jmespath_search(column, expressions, workers = n),
      other = function() RcppSimdJson::fparse(column, query = pointers),
      other_name = "RcppSimdJson, 3 pointers", records = 2e5, limit = 1.2),
    "gzip NDJSON" = list(
      vellomar = function(n) function() jmespath_file(ndjson, "user.city", ndjson = TRUE, workers = n),
      other = function() RcppSimdJson::fparse(readLines(ndjson), query = "/user/city"),
      other_name = "readLines + RcppSimdJson", records = 1e6, limit = NA))

  rows <- list()
  add <- function(task, who, n, runs, records) {
    rows[[length(rows) + 1L]] <<- data.frame(task = task, who = who, cores = n, seconds = median(runs),
                                             spread = spread(runs), records_per_s = records / median(runs))
  }
  for (task in names(tasks)) {
    t <- tasks[[task]]
    for (n in cores) t$vellomar(n)()  # workers started before the timing
    fs <- c(stats::setNames(lapply(cores, t$vellomar), paste0("vellomar ", cores)),
            if (have_simdjson) list(other = t$other))
    runs <- alternating(fs, if (task == "gzip NDJSON") max(3, times %/% 2) else times)
    for (i in seq_along(cores)) add(task, "vellomar", cores[[i]], runs[, i], t$records)
    if (have_simdjson) add(task, t$other_name, 1, runs[, "other"], t$records)
  }
  table <- do.call(rbind, rows)
  best <- function(task, who, n = NULL) {
    t <- table[table$task == task & table$who == who & (is.null(n) | table$cores %in% n), ]
    min(t$seconds)
  }
  lines <- c("", "### Many small documents", "",
    sprintf("200,000 records of about %d bytes; the NDJSON file holds them 5 times (1,000,000 lines). Medians of %d runs (range in brackets), the contenders run in turn.",
            round(mean(nchar(column))), times), "",
    "| task | contender | cores | seconds (range) | records/s |", "|---|---|---|---|---|",
    sprintf("| %s | %s | %d | %s | %s |", table$task, table$who, table$cores, table$spread,
            format(round(table$records_per_s), big.mark = ",")), "",
    sprintf("- The floor with one call of the module per document: the routine alone in a loop takes %.2f us per record (%.2f us of it on the document `null`, the expression's compile and checks); `jmespath_search()` on one core takes %.2f us per record, %.2f times that floor.",
            floor_s / 2e5 * 1e6, compile_s / 2e5 * 1e6, best("column, text", "vellomar", 1) / 2e5 * 1e6,
            best("column, text", "vellomar", 1) / floor_s))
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
  }
  c(lines, batches, budget_cost(times))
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

# Batches of records as one document, the JSON array of their texts, with
# the expression mapped over it: one compile per batch instead of one per
# record. A record that is not one JSON value on its own (`1, 2`, or a
# comment after its value) would shift or hide the results of the records
# after it, so a sound batch wraps each record with a marker the data cannot
# know and checks that every marker comes back in its place. Times in us
# per record, over batches of `length(records)`.
batch_forms <- function(records, routine) {
  per_record <- function(f) {
    median(replicate(5, system.time(for (i in 1:20) f())[["elapsed"]])) / 20 / length(records) * 1e6
  }
  marker <- "v5e1b7c0a9d3f2e86"
  joined <- "join(`\"\\u001f\"`, map(&to_string(%s), @))"
  plain_text <- function() paste0("[", paste0(records, collapse = ","), "]")
  marked_text <- function() paste0("[", paste0("[\"", marker, "\",", records, "]", collapse = ","), "]")
  plain <- sprintf(joined, "[user.name]")
  marked <- sprintf(joined, "[@[0], length(@), @[1] | user.name]")
  out_plain <- .Call(routine, plain_text(), plain)
  out_marked <- .Call(routine, marked_text(), marked)
  t <- c(
    one_call = per_record(function() for (d in records) .Call(routine, d, "user.name")),
    plain_build = per_record(plain_text),
    plain_call = per_record(function() .Call(routine, plain_text(), plain)),
    plain_split = per_record(function() strsplit(out_plain, "\x1f", fixed = TRUE)),
    marked_build = per_record(marked_text),
    marked_call = per_record(function() .Call(routine, marked_text(), marked)),
    marked_split = per_record(function() strsplit(out_marked, "\x1f", fixed = TRUE)))
  t[["plain_call"]] <- t[["plain_call"]] - t[["plain_build"]]
  t[["marked_call"]] <- t[["marked_call"]] - t[["marked_build"]]
  c("", "#### Batches of records against one call per record",  "",
    sprintf("Batches of %d records; us per record. The checked batch marks each record so that one which is not a single JSON value cannot shift the others.",
            length(records)), "",
    "| form | build the text | module | split the results | total |", "|---|---|---|---|---|",
    sprintf("| one call per record | | %.2f | | %.2f |", t[["one_call"]], t[["one_call"]]),
    sprintf("| batch, unchecked | %.2f | %.2f | %.2f | %.2f |", t[["plain_build"]], t[["plain_call"]],
            t[["plain_split"]], t[["plain_build"]] + t[["plain_call"]] + t[["plain_split"]]),
    sprintf("| batch, checked | %.2f | %.2f | %.2f | %.2f |", t[["marked_build"]], t[["marked_call"]],
            t[["marked_split"]], t[["marked_build"]] + t[["marked_call"]] + t[["marked_split"]]), "")
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  suppressPackageStartupMessages(library(vellomar))
  deps <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), ".deps")
  have_simdjson <- requireNamespace("RcppSimdJson", lib.loc = c(file.path(deps, "R"), .libPaths()), quietly = TRUE)
  if (have_simdjson) suppressPackageStartupMessages(library(RcppSimdJson, lib.loc = c(file.path(deps, "R"), .libPaths())))
  cat(many_documents(args[[1]], args[[2]] == "quick", have_simdjson), sep = "\n")
}
