# Many small documents: a JSON column of 200,000 records of about 110 bytes
# and a gzip NDJSON file of 1,000,000 lines, against RcppSimdJson (fparse()
# with a JSON Pointer), on 1, 2, 4 and 8 cores where the machine has them.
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

many_documents <- function(work, quick, have_simdjson) {
  times <- if (quick) 1 else 3
  cores <- c(1, 2, 4, 8)
  cores <- cores[cores <= parallel::detectCores()]
  column <- small_records(200000)
  ndjson <- file.path(work, "records.ndjson.gz")
  con <- gzfile(ndjson, "wb")
  writeLines(rep(column, 5), con)
  close(con)

  # the same answers first
  names_vellomar <- jmespath_search(column, "user.name")
  ages_vellomar <- jmespath_search(column[1:20000], "user.age", as = "R")
  if (have_simdjson) {
    stopifnot(identical(names_vellomar, unlist(RcppSimdJson::fparse(column, query = "/user/name"))))
    stopifnot(identical(ages_vellomar, unlist(RcppSimdJson::fparse(column[1:20000], query = "/user/age"))))
  }
  routine <- vellomar:::`_vellomar_cpp_jmespath`
  floor_s <- seconds(function() for (d in column) .Call(routine, d, "user.name"), times)
  compile_s <- seconds(function() for (d in column) .Call(routine, "null", "user.name"), times)

  batches <- batch_forms(column[1:1000], routine)

  rows <- list()
  add <- function(task, who, cores, s, records) {
    rows[[length(rows) + 1L]] <<- data.frame(task = task, who = who, cores = cores, seconds = s,
                                             records_per_s = records / s)
  }
  for (n in cores) {
    add("column, text", "vellomar", n, seconds(function() jmespath_search(column, "user.name", workers = n), times), 2e5)
    add("column, as = \"R\" (20,000)", "vellomar", n,
        seconds(function() jmespath_search(column[1:20000], "user.age", as = "R", workers = n), times), 2e4)
    add("column, as = \"R\"", "vellomar", n,
        seconds(function() jmespath_search(column, "user.age", as = "R", workers = n), times), 2e5)
    add("gzip NDJSON", "vellomar", n,
        seconds(function() jmespath_file(ndjson, "user.city", ndjson = TRUE, workers = n,
                                         ), times), 1e6)
  }
  if (have_simdjson) {
    add("column, text", "RcppSimdJson", 1, seconds(function() RcppSimdJson::fparse(column, query = "/user/name"), times), 2e5)
    add("column, as = \"R\" (20,000)", "RcppSimdJson", 1,
        seconds(function() unlist(RcppSimdJson::fparse(column[1:20000], query = "/user/age")), times), 2e4)
    add("column, as = \"R\"", "RcppSimdJson", 1,
        seconds(function() unlist(RcppSimdJson::fparse(column, query = "/user/age")), times), 2e5)
    add("gzip NDJSON", "readLines + RcppSimdJson", 1, seconds(function() {
      RcppSimdJson::fparse(readLines(ndjson), query = "/user/city")
    }, times), 1e6)
  }
  table <- do.call(rbind, rows)
  best <- function(task, who, n = NULL) {
    t <- table[table$task == task & table$who == who & (is.null(n) | table$cores %in% n), ]
    min(t$seconds)
  }
  lines <- c("", "### Many small documents", "",
    sprintf("200,000 records of about %d bytes; the NDJSON file holds them 5 times (1,000,000 lines). Median of %d runs.",
            round(mean(nchar(column))), times), "",
    "| task | contender | cores | seconds | records/s |", "|---|---|---|---|---|",
    sprintf("| %s | %s | %d | %.3f | %s |", table$task, table$who, table$cores, table$seconds,
            format(round(table$records_per_s), big.mark = ",")), "",
    sprintf("- The floor with one call of the module per document: the routine alone in a loop takes %.2f us per record (%.2f us of it on the document `null`, the expression's compile and checks); `jmespath_search()` on one core takes %.2f us per record, %.2f times that floor.",
            floor_s / 2e5 * 1e6, compile_s / 2e5 * 1e6, best("column, text", "vellomar", 1) / 2e5 * 1e6,
            best("column, text", "vellomar", 1) / floor_s))
  lines <- c(lines, batches)
  if (have_simdjson) {
    target <- function(label, task, other, limit, n) {
      one <- best(task, "vellomar", 1) / best(task, other)
      many <- best(task, "vellomar", n) / best(task, other)
      sprintf("- %s: %.1f times RcppSimdJson on one core (target at most %d: %s); on %d cores %.2f times (target: ahead, %s).",
              label, one, limit, if (one <= limit) "met" else "missed", max(n), many,
              if (many < 1) "met" else "missed")
    }
    lines <- c(lines,
      target("JSON column, text", "column, text", "RcppSimdJson", 6, max(cores)),
      target("JSON column, `as = \"R\"` (20,000 rows)", "column, as = \"R\" (20,000)", "RcppSimdJson", 10, max(cores)),
      sprintf("- gzip NDJSON: %.2f times readLines() + RcppSimdJson on %d cores (target: ahead on 4, %s).",
              best("gzip NDJSON", "vellomar", min(4, max(cores))) / best("gzip NDJSON", "readLines + RcppSimdJson"),
              min(4, max(cores)),
              if (best("gzip NDJSON", "vellomar", min(4, max(cores))) < best("gzip NDJSON", "readLines + RcppSimdJson")) "met" else "missed"))
  }
  lines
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
