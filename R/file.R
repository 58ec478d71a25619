#' Evaluate a JMESPath expression against a JSON or NDJSON file
#'
#' Reads `path` and runs `expression` against it: the whole file as one JSON
#' document, or with `ndjson = TRUE` each line as one document (blank lines
#' are skipped). NDJSON is read in blocks, so memory follows the size of the
#' results, not of the file. gzip, bzip2 and xz files are read as they are.
#'
#' A damaged file is an error, never a short result: a compressed file is
#' also tested with its own tool (`gzip -t`) on another core, and a URL that
#' is cut or stalls for `getOption("timeout")` seconds is damaged. With
#' `on_error = "na"` the lines before the damage are kept, with a warning.
#'
#' A `budget` bounds the reading as well as the query: a URL or named pipe
#' that waits, a stream without end, or a small file that inflates to a
#' great one is stopped at its time or memory limit.
#'
#' @inheritParams jmespath_search
#' @param path A file's path, read as UTF-8; a URL (`http://`, `https://`,
#'   `ftp://`); or a connection, such as `gzfile("x.ndjson.gz")`.
#' @param ndjson `TRUE` to read one JSON document per line.
#' @param chunk_size With `ndjson = TRUE`, how many lines are queried at a
#'   time, from 1 to 1,000,000.
#' @param progress Show a progress bar of the bytes read; by default in
#'   interactive sessions.
#' @param max_size The most bytes one document (with `ndjson = TRUE`, one
#'   line) may hold after decompression, at most 2^31 - 1: a larger one is
#'   an error, so that `/dev/zero` is refused rather than read.
#' @return As [jmespath_search()], one element (or row) per document: with
#'   `ndjson = TRUE` one per non-blank line (failures and `records` rows
#'   name the line); otherwise one for the file, so with `as = "R"` its
#'   value is `x[[1]]`. Errors are those of [jmespath_search()], and a file
#'   that cannot be read or is damaged is a `vellomar_error_file`.
#' @export
#' @examples
#' orders <- system.file("extdata", "orders.json", package = "vellomar")
#' jmespath_file(orders, "orders[?status == 'shipped'].id")
#'
#' events <- system.file("extdata", "events.ndjson.gz", package = "vellomar")
#' jmespath_file(events, "user", ndjson = TRUE)
#' table(jmespath_file(events, "type", ndjson = TRUE))
jmespath_file <- function(path, expression, ndjson = FALSE, on_error = c("stop", "na"),
                          as = c("string", "R"), simplify = TRUE, null = c("na", "text"),
                          chunk_size = 10000L, progress = interactive(),
                          workers = getOption("vellomar.workers", 1L),
                          budget = getOption("vellomar.budget"), max_size = 2^30, records = NULL,
                          col_types = NULL) {
  check_flag(ndjson, "ndjson", call = NULL)
  check_budget(budget, from_option = missing(budget))
  warn_quoted_names(expression)
  arguments <- check_query_arguments(expression, on_error, as, simplify, null, workers, budget,
                                     as_given = !missing(as), records = records, col_types = col_types)
  chunk_size <- check_count(chunk_size, "chunk_size", most = max_chunk_size, call = NULL)
  max_size <- check_count(max_size, "max_size", most = 2^31 - 1, call = NULL)
  check_flag(progress, "progress", call = NULL)
  source <- check_source(path)
  budget <- start_budget(budget)
  plan <- new_plan(arguments, budget, one_document = !ndjson)
  if (ndjson) {
    query_ndjson(source, plan, chunk_size, max_size, progress, budget)
  } else {
    query_whole_file(source, plan, max_size, budget)
  }
}

max_chunk_size <- 1e6

query_whole_file <- function(source, plan, max_size, budget = NULL) {
  block <- read_whole_source(source, max_size, budget)
  json <- block_text(block)
  rejects <- invalid_text(json, 1L)
  if (isTRUE(attr(json, "nul"))) {
    nul <- list(index = 1L, message = sprintf("NUL byte at byte %d", which(block == as.raw(0L))[[1]]))
    rejects <- c_rejects(nul, rejects)
  }
  attr(json, "nul") <- NULL
  parts <- withCallingHandlers(
    run_query(json, plan$query, new_context(plan$on_error), 1L, rejects, budget, plan$mirai),
    vellomar_error_query = function(e) {
      if (startsWith(e$reason %||% "", "Unexpected non-whitespace character after JSON text")) {
        stop(with_hint(e, "The file holds more than one JSON value: for one document per line, use `ndjson = TRUE`."))
      }
    })
  finish_query(place_parts(parts, 1L, plan$query), plan, function(i) NULL, budget = budget)
}

query_ndjson <- function(source, plan, chunk_size, max_size, progress, budget = NULL) {
  reader <- open_source(source, budget)
  on.exit(reader$close())
  bar <- if (progress) start_progress(reader)
  lines_before <- 0L
  parts <- list()
  add_part <- function(part) {
    parts[[length(parts) + 1L]] <<- part
    if (!is.null(bar)) cli::cli_progress_update(set = reader$progress(), id = bar)
    TRUE
  }
  # In workers (several, or one under a budget) each block of lines goes to
  # one while the next ones are read; they are finished in order, at most
  # `workers` at a time, each with the next block queued behind it.
  in_workers <- plan$workers > 1 || !is.null(budget) || !is.null(plan$mirai)
  scheduler <- new_scheduler(add_part, in_workers, plan$workers, budget, plan$mirai, queue = TRUE)
  on.exit(scheduler$cancel(), add = TRUE)
  # A line that fails may be the damage of the file: that is the error then.
  withCallingHandlers({
    each_block(reader, block_sizes(reader, in_workers, plan$workers), function(pending, bytes, end, count) {
      scheduler$add(job("query_block", list(pending, bytes, end, count, lines_before, plan$query,
                                            plan$on_error, source$label, chunk_size)))
      lines_before <<- lines_before + count
    }, too_long = function(length, after = 0L) {
      if (length > max_size) stop(too_large(source, max_size, line = lines_before + after + 1L))
    })
    scheduler$finish()
  }, vellomar_error_query = function(e) {
    damage <- reader$damage()
    if (!is.null(damage)) stop(file_error(source, damage, line = e$line))
  })
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  damage <- reader$damage()
  corrupt <- FALSE
  if (!is.null(damage)) {
    corrupt <- reader$corrupt()
    damage <- file_error(source, damage, line = lines_before)
    if (plan$on_error == "stop") stop(damage)
    # data inflated from a damaged stream may be made up: none of it is kept
    if (corrupt) parts <- list(failed_lines(parts, plan, source, chunk_size, damage))
  }
  combine_parts(parts, plan, source, damage, corrupt, budget)
}

# The lines of `parts` (those that were queried), each a failure with the
# damage of the file, and no value.
failed_lines <- function(parts, plan, source, chunk_size, damage) {
  numbers <- unlist(lapply(parts, `[[`, "lines"))
  lines <- character(max(c(0L, numbers)))
  lines[numbers] <- "{}"
  message <- sprintf("not returned: %s", damage$reason)
  split <- lines_split(lines, TRUE, list(index = numbers, message = rep(message, length(numbers))))
  query_lines(split, 0L, plan$query, plan$on_error, source$label, chunk_size)
}

# How many bytes to read next, as a function of no arguments. Read alone,
# a block's bytes live while its lines are queried, and every collection
# they outlast makes them costlier to free, so small blocks are faster
# (figures in bench/README.md). A worker takes a block per message, so
# there blocks of a few MB keep messages few. They start small and grow a
# step per block: the first workers start soon, and they finish one after
# another, each as the next block is read (blocks of one size would end
# together, and all but one would wait for the session to read theirs).
# Those near the end of a source of known size are smaller, so that the
# workers finish together rather than wait for the one that took the last
# large block.
block_sizes <- function(reader, in_workers, workers) {
  blocks <- 0
  function() {
    blocks <<- blocks + 1
    if (!in_workers) return(block_step)
    size <- min(2^22, blocks * block_step)
    left <- bytes_left(reader)
    # a read of no bytes would end the file
    if (!is.finite(left)) size else min(size, max(block_step, round(left / (2 * workers))))
  }
}

# The size of the first block, and of each block read alone.
block_step <- 2^18

# About how many bytes reading the source still gives, or NA where its size
# is unknown: for a compressed file, the compressed bytes still to come at
# the rate those read so far have inflated.
bytes_left <- function(reader) {
  size <- reader$size()
  done <- reader$progress()
  if (is.na(size) || done <= 0) return(NA_real_)
  max(0, size - done) * reader$bytes() / done
}

line_feed <- as.raw(10L)

# Reads the file a block of `size()` bytes at a time and calls `fun(pending,
# bytes, end, count)` for each run of whole lines: the `count` lines of
# `pending` (the start of a line read before) followed by the first `end`
# bytes of `bytes`. `too_long(n, after)` is told the length of the longest
# line, the one `after` lines after the first line of the run. A last line
# without a line feed is a line, unless reading stopped on an error: then
# it is what arrived of one, and is left out.
each_block <- function(reader, size, fun, too_long) {
  pending <- raw()
  repeat {
    bytes <- whole_characters(reader$read(size()), reader)
    if (length(bytes) == 0) {
      if (length(pending) > 0 && !reader$cut()) fun(pending, bytes, 0L, 1L)
      return(invisible())
    }
    feeds <- grepRaw(line_feed, bytes, all = TRUE, fixed = TRUE)
    if (length(feeds) == 0) {
      pending <- c(pending, bytes)
      too_long(length(pending))
      next
    }
    end <- feeds[[length(feeds)]]
    lengths <- diff(c(0L, feeds)) - 1L + c(length(pending), integer(length(feeds) - 1L))
    longest <- which.max(lengths)
    too_long(lengths[[longest]], longest - 1L)
    fun(pending, bytes, end, length(feeds))
    pending <- bytes[seq_len(length(bytes) - end) + end]
  }
}

# `bytes` with the rest of a UTF-8 character cut at its end, read on, so
# that each block is valid UTF-8 where the file is, and is split as such.
whole_characters <- function(bytes, reader) {
  n <- length(bytes)
  if (n == 0) return(bytes)
  last <- as.integer(bytes[max(1L, n - 2L):n])
  starts <- which(bitwAnd(last, 0xC0L) != 0x80L)
  if (length(starts) == 0) return(bytes)
  start <- starts[[length(starts)]]
  lead <- last[[start]]
  width <- if (lead >= 0xF0L) 4L else if (lead >= 0xE0L) 3L else if (lead >= 0xC0L) 2L else 1L
  missing <- width - (length(last) - start + 1L)
  if (missing > 0) c(bytes, reader$read(missing)) else bytes
}

combine_parts <- function(parts, plan, source, damaged, corrupt = FALSE, budget = NULL) {
  results <- bind_results(parts, plan$query)
  out <- finish_query(results, plan, function(line) line_label(line, source$label), index = "line",
                      budget = budget)
  if (!is.null(damaged)) warning(damaged_warning(damaged, corrupt))
  out
}

`%||%` <- function(x, y) if (is.null(x)) y else x
