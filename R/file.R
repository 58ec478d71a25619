#' Evaluate a JMESPath expression against a JSON or NDJSON file
#'
#' Reads `path` and runs `expression` against it: the whole file as one JSON
#' document, or with `ndjson = TRUE` each line as one document
#' (newline-delimited JSON, as in logs and data exports; blank lines are
#' skipped). NDJSON files are read in chunks, so memory use follows the size
#' of the results rather than of the file. Files compressed with gzip, bzip2
#' or xz are read as they are. Long NDJSON runs show a progress bar in
#' interactive sessions.
#'
#' @inheritParams jmespath_search
#' @param path Path to the file, which is read as UTF-8.
#' @param ndjson `TRUE` to read one JSON document per line.
#' @param chunk_size With `ndjson = TRUE`, how many lines to read at a time: a
#'   whole number from 1 to 1,000,000.
#' @inheritSection jmespath_search Limits
#' @return As [jmespath_search()]: for `ndjson = TRUE` one element per
#'   non-blank line, otherwise a single result. With several documents the
#'   errors and warnings name the line that failed; the error's `index` and
#'   `line` fields hold its line number in the file.
#' @export
#' @examples
#' orders <- system.file("extdata", "orders.json", package = "vellomar")
#' jmespath_file(orders, "orders[?status == 'shipped'].id")
#'
#' events <- system.file("extdata", "events.ndjson.gz", package = "vellomar")
#' jmespath_file(events, "user", ndjson = TRUE)
#' table(jmespath_file(events, "type", ndjson = TRUE))
jmespath_file <- function(path, expression, ndjson = FALSE, on_error = c("stop", "na"),
                          as = c("string", "R"), simplify = TRUE, chunk_size = 10000L) {
  check_string(path, "path", call = NULL)
  check_flag(ndjson, "ndjson", call = NULL)
  options <- check_query_options(expression, on_error, as, simplify)
  on_error <- options$on_error
  as <- options$as
  chunk_size <- check_count(chunk_size, "chunk_size", most = max_chunk_size, call = NULL)
  check_readable(path)

  if (!ndjson) {
    json <- read_whole_file(path)
    where <- function(i) NULL
    texts <- search_documents(json, expression, on_error, where, as)
    warn_failures(texts, 1L, where)
    if (as == "R") return(texts_to_values(texts, json, expression, simplify)[[1]])
    return(as.character(texts))
  }

  check_expression_compiles(expression)
  con <- file(path, open = "r")
  on.exit(close(con))
  progress <- if (interactive()) {
    cli::cli_progress_bar(format = "{cli::pb_spin} {cli::pb_current} records read", total = NA,
                          clear = TRUE, .auto_close = FALSE)
  }
  results <- list()
  failures <- list(line = integer(), message = character())
  lines_before <- 0L
  records <- 0L
  repeat {
    lines <- readLines(con, n = chunk_size, warn = FALSE, encoding = "UTF-8")
    if (length(lines) == 0) break
    line_numbers <- lines_before + seq_along(lines)
    keep <- grepl("[^ \t\r]", lines)
    lines <- lines[keep]
    line_numbers <- line_numbers[keep]
    lines_before <- lines_before + length(keep)
    where <- function(i) line_label(line_numbers[[i]], path)
    texts <- search_documents(lines, expression, on_error, where, as, line_numbers)
    failed <- attr(texts, "failures")
    failures$line <- c(failures$line, line_numbers[failed$index])
    failures$message <- c(failures$message, failed$message)
    results[[length(results) + 1L]] <- if (as == "R") {
      texts_to_values(texts, lines, expression, simplify)
    } else {
      as.character(texts)
    }
    records <- records + length(lines)
    if (!is.null(progress)) cli::cli_progress_update(set = records, id = progress)
  }
  if (!is.null(progress)) cli::cli_progress_done(id = progress)
  if (length(failures$line) > 0) {
    warning(failure_warning(length(failures$line), records,
                            line_label(failures$line[[1]], path),
                            failures$message[[1]]))
  }
  if (as == "R") return(do.call(c, results) %||% list())
  unlist(results, use.names = FALSE) %||% character()
}

# readLines() sets aside room for a whole chunk up front.
max_chunk_size <- 1e6

line_label <- function(line, path) sprintf("Line %d of `%s`", line, path)

`%||%` <- function(x, y) if (is.null(x)) y else x

check_readable <- function(path) {
  problem <- if (!file.exists(path)) {
    "the file does not exist"
  } else if (dir.exists(path)) {
    "it is a directory"
  } else if (file.access(path, 4) != 0) {
    "the file is not readable"
  }
  if (!is.null(problem)) {
    stop(errorCondition(sprintf("Can't read `%s`: %s.", path, problem),
                        class = c("vellomar_error_file", "vellomar_error"), call = NULL,
                        path = path))
  }
}

# The whole file as one string, lines joined with "\n" so that line numbers
# in errors match the file; compressed files are expanded by file().
read_whole_file <- function(path) {
  con <- file(path, open = "r")
  on.exit(close(con))
  paste(readLines(con, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
}
