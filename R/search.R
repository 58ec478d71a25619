#' Evaluate a JMESPath expression against JSON text
#'
#' Runs one [JMESPath](https://jmespath.org/) expression against each JSON
#' document of `json`; or several named expressions, giving a data frame
#' with a column for each. [jmespath_expressions] is a short guide to the
#' language.
#'
#' Each element of `json` is one JSON value (`/* */` and `//` comments and a
#' byte-order mark are allowed). Object members come out ordered by key.
#'
#' @param json A character vector, one JSON document per element, such as a
#'   JSON column of a data frame. `NA` gives `NA`.
#' @param expression A JMESPath expression; or a named character vector of
#'   them, such as `c(id = "id", name = "user.name")`, for a data frame with
#'   a column each, in that order.
#' @param on_error `"stop"` (the default) stops at a document that cannot be
#'   parsed or queried, naming it; `"na"` gives `NA` for it and one warning
#'   at the end, and [jmespath_failures()] lists what failed.
#' @param as `"string"` gives text (strings bare, the rest compact JSON);
#'   `"R"`, the default for named expressions, R values (see *Values*).
#' @param simplify With `as = "R"`, simplify arrays to vectors and data
#'   frames as jsonlite does; with `FALSE` they stay lists.
#' @param null `"na"` (the default) gives `NA` for a `null` result (a
#'   missing field is `null`); `"text"` gives `"null"`.
#' @param workers How many R processes share the documents: a number,
#'   `"auto"` (one per core), or `"mirai"` or `"mirai:<profile>"` for the
#'   daemons of [mirai::daemons()]. The results are those of one process.
#' @param budget A time and memory limit from [jmespath_budget()]: the query
#'   runs in a worker that is stopped at the limit. Use one for expressions
#'   written by other people.
#' @param records With named expressions, an expression for the records of
#'   each document (`"@"` for an array of records): a row per record. See
#'   *Records* in [jmespath_search()].
#' @param col_types With named expressions and `as = "R"`, column types as
#'   in readr: `"ic"`, `c("integer", "character")` or `c(stars = "integer")`.
#'   The types are logical `l`, integer `i`, double `d`, character `c`
#'   (numbers and booleans as text), `list` and `guess` (`"?"`). A value that
#'   does not fit fails like a document.
#' @param progress Show a progress bar while many documents are queried in
#'   this process, once the call has run for a couple of seconds; by default
#'   in interactive sessions.
#'
#' @section Values:
#' With `as = "R"`, the result has one element per document. Where every
#' value is a scalar of one type it is an atomic vector, with `NA` for
#' `null` and failures; otherwise a list, with `NULL` there. Each value is
#' what [jsonlite::fromJSON()] gives: arrays become vectors or data frames,
#' objects named lists, integers too large for a double strings of their
#' digits. One document's value is `x[[1]]`. A data frame's columns follow
#' the same rules.
#'
#' @section Records:
#' `records = "@"` takes the records of an API response that is an array of
#' objects, `"data.items"` those of an array inside one, and `"[]"` those of
#' an array of arrays. The named expressions then apply to each record.
#' With several documents, a first column `document` (for an NDJSON file,
#' `line`) says where a row came from. A `null` record is a row; a document
#' whose records are `null` has no rows; records that are not an array are
#' a failure.
#'
#' @section Errors:
#' Errors have class `vellomar_error` and one for what failed, such as
#' `vellomar_error_expression` (with a mark under the fault) or
#' `vellomar_error_query` (naming the document); [jmespath_failures] lists
#' them all, with their fields. Common mistakes get a hint.
#'
#' @return With `as = "string"`, a character vector as long as `json`, with
#'   its names; with `as = "R"`, a vector or list as long as `json`; with
#'   named expressions, a data frame with a row per document (or record).
#' @seealso [jmespath_file()] for JSON and NDJSON files;
#'   [jmespath_expressions] for quoting, the functions and limits;
#'   [jmespath_releases] for what differs between jsoncons releases.
#' @export
#' @examples
#' jmespath_search('{"a": {"b": [1, 2, 3]}}', "a.b[1]")
#'
#' # One document per element, names kept
#' responses <- c(
#'   first = '{"user": {"id": 1, "tags": ["a", "b"]}}',
#'   second = '{"user": {"id": 2, "tags": []}}',
#'   broken = '{"user": '
#' )
#' jmespath_search(responses, "user.id", on_error = "na")
#'
#' # A data frame, one column per named expression
#' jmespath_search(responses, c(id = "user.id", tags = "user.tags"), on_error = "na")
#'
#' # A row per record of an API response
#' repos <- '[{"name": "vellomar", "owner": {"login": "ada"}, "stars": 12},
#'            {"name": "jsoncons", "owner": {"login": "bo"}, "stars": null}]'
#' jmespath_search(repos, c(name = "name", owner = "owner.login", stars = "stars"), records = "@")
#'
#' # The records of an array of arrays
#' jmespath_search('[[{"id": 1}, {"id": 2}], [{"id": 3}]]', c(id = "id"), records = "[]")
#'
#' # R values instead of text
#' jmespath_search(c('{"a": 1}', '{"a": 2.5}', "{}"), "a", as = "R")
jmespath_search <- function(json, expression, on_error = c("stop", "na"),
                            as = c("string", "R"), simplify = TRUE, null = c("na", "text"),
                            workers = getOption("vellomar.workers", 1L),
                            budget = getOption("vellomar.budget"), records = NULL, col_types = NULL,
                            progress = interactive()) {
  warn_quoted_names(expression)
  if (missing(on_error) && missing(as) && missing(simplify) && missing(null) && missing(workers) &&
      is.null(budget) && is_one_text(json) && is_one_text(expression) && is.null(names(expression))) {
    # One document with every other argument at its default, as from the
    # console: the module is asked at once. A failure, or a null to look at
    # twice, takes the full path, where arguments are checked too.
    text <- tryCatch(module_search(json, expression), error = function(e) NULL)
    if (!is.null(text) && text != "null") {
      names(text) <- names(json)
      last_call$failures <- NULL
      return(text)
    }
  }
  check_json_text(json, call = NULL)
  check_budget(budget, from_option = missing(budget))
  check_flag(progress, "progress", call = NULL)
  budget <- start_budget(budget)
  options <- check_query_options(expression, on_error, as, simplify, null, workers, budget,
                                 as_given = !missing(as), records = records, col_types = col_types)
  labels <- names(json)
  options$one_document <- length(json) == 1
  context <- if (length(json) == 1) {
    new_context(options$on_error)
  } else {
    new_context(options$on_error, "element", names = labels)
  }
  results <- withCallingHandlers(
    run_query(json, options$query, context, options$workers, budget = budget, mirai = options$mirai,
              progress = progress),
    vellomar_error_query = function(e) {
      hint <- if (length(json) == 1) document_hint(json)
      if (!is.null(hint)) stop(with_hint(e, hint))
    })
  out <- finish_query(results, options, function(i) document_label(context, i), labels, budget = budget)
  if (is.data.frame(out) && is.null(records)) warn_arrays_without_records(out, json)
  out
}

# Named expressions that give nothing on documents that are all arrays were
# most likely meant for their elements.
warn_arrays_without_records <- function(out, json) {
  if (nrow(out) == 0) return(invisible())
  for (column in out) {
    missing <- if (is.list(column)) is.null(Find(Negate(is.null), column)) else all(is.na(column))
    if (!missing) return(invisible())
  }
  documents <- json[!is.na(json)]
  if (length(documents) > 0 && all(grepl("^\\s*\\[", documents))) {
    warning(new_condition("records", paste(
      "Every value is `NA`, and every document is an array: the expressions apply to the document,",
      "not to its elements. For a row per element, add `records = \"@\"` (or `records = \"[]\"` for arrays of arrays).")))
  }
}

# A single string, not NA, that can reach the module as it is.
is_one_text <- function(x) {
  is.character(x) && length(x) == 1 && !is.factor(x) && !is.na(x) && valid_text(x)
}

element_label <- function(i, names) {
  if (!is.null(names) && !is.na(names[[i]]) && nzchar(names[[i]])) {
    sprintf("Element %d of `json` (\"%s\")", i, names[[i]])
  } else {
    sprintf("Element %d of `json`", i)
  }
}

# Runs the query on every non-missing document of `json`, spread over
# `workers` processes (or in a worker under `budget`), and returns the
# results of all of them in order: `texts` and `kinds` (a row per element
# of `json`) and `failures`. `rejects` are the documents that fail before
# they reach the module; by default, those that are not valid UTF-8. With
# `progress`, a long call in this process goes in blocks behind a
# progress bar.
run_query <- function(json, query, context, workers = 1L, rejects = NULL, budget = NULL,
                      mirai = NULL, progress = FALSE) {
  todo <- which(!is.na(json))
  jobs_of <- function(shares) {
    lapply(shares, function(share) job("query_share", list(json[share], share, query, context, rejects)))
  }
  shares <- split_work(todo, workers)
  parts <- if (progress && length(shares) == 1 && is.null(budget) && is.null(mirai) && length(todo) > progress_block) {
    run_in_blocks(todo, jobs_of, context)
  } else {
    run_jobs(jobs_of(shares), budget, mirai)
  }
  # records: rows follow the records, not the documents
  if (!is.null(query$records)) return(bind_results(parts, query))
  k <- length(query$expressions)
  results <- list(texts = if (!query$values) matrix(NA_character_, length(json), k),
                  kinds = if (query$json_results) matrix("missing", length(json), k),
                  cells = if (query$values) bind_cells(parts, k),
                  failures = new_failures())
  for (part in parts) {
    if (!query$values) results$texts[part$rows, ] <- part$texts
    if (query$json_results) results$kinds[part$rows, ] <- part$kinds
    results$failures <- Map(c, results$failures, part$failures)
  }
  results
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
  parts <- vector("list", length(blocks))
  for (b in seq_along(blocks)) {
    parts[[b]] <- run_jobs(jobs_of(blocks[b]))[[1]]
    cli::cli_progress_update(inc = length(blocks[[b]]), id = bar)
    if (context$on_error == "stop" && length(parts[[b]]$failures$index) > 0) break
  }
  cli::cli_progress_done(id = bar)
  Filter(Negate(is.null), parts)
}

# The results of consecutive runs of documents, in order, as one.
bind_results <- function(parts, query) {
  k <- length(query$expressions)
  matrices <- function(field, empty) do.call(rbind, c(list(empty), lapply(parts, `[[`, field)))
  list(texts = if (!query$values) matrices("texts", matrix(NA_character_, 0, k)),
       kinds = if (query$json_results) matrices("kinds", matrix(character(), 0, k)),
       cells = if (query$values) bind_cells(parts, k),
       document = if (!is.null(query$records)) as.integer(unlist(lapply(parts, `[[`, "document"))),
       lines = unlist(lapply(parts, `[[`, "lines")),
       failures = Reduce(function(a, b) Map(c, a, b), lapply(parts, `[[`, "failures"), new_failures()))
}

result_rows <- function(results) nrow(results$kinds %||% results$texts)

# One share of run_query(): `documents` are the elements `index` of the
# call's documents, and `rejects` (by the same numbers) fail unqueried. With
# on_error = "stop" only the documents before the first reject are queried,
# so that the first failure is reported, whichever kind it is. Returns the
# `rows` it answers for with their results.
query_share <- function(documents, index, query, context, rejects = NULL) {
  if (length(index) == 0) check_expression_compiles(query$expressions[[1]])
  rejects <- if (is.null(rejects)) invalid_text(documents, index) else rejects_within(rejects, index)
  todo <- seq_along(index)
  if (length(rejects$index) > 0) {
    if (context$on_error == "stop") todo <- todo[index < min(rejects$index)]
    todo <- todo[!index[todo] %in% rejects$index]
  }
  part <- if (is.null(query$records)) {
    query_documents(documents[todo], index[todo], query, context)
  } else {
    query_records(documents[todo], index[todo], query, context)
  }
  part$rows <- index[todo]
  if (length(rejects$index) > 0) part$failures <- add_rejects(part$failures, rejects, query, context)
  if (query$values) {
    part$cells <- lapply(seq_along(query$expressions), function(j) {
      convert_cells(part$texts[, j], part$kinds[, j], query$simplify)
    })
    part$texts <- NULL
  }
  part
}

rejects_within <- function(rejects, index) {
  inside <- rejects$index %in% index
  list(index = rejects$index[inside], message = rejects$message[inside])
}

# Strings that reach the module as they are must be UTF-8; latin1 strings
# are translated, and "bytes" ones refused, on the way.
valid_text <- function(json) {
  encoding <- Encoding(json)
  checked <- encoding == "UTF-8" | (encoding == "unknown" & l10n_info()[["UTF-8"]])
  !checked | validUTF8(json)
}

# Of `documents`, the elements `index` of the call's, the rejects: those that fail
# before they reach the module: `index` and `message`.
invalid_text <- function(documents, index) {
  invalid <- !valid_text(documents)
  list(index = index[invalid],
       message = sprintf("Invalid UTF-8 at byte %d", vapply(documents[invalid], first_invalid_byte, integer(1))))
}

# Both lists of rejects in document order; a document with rejects in both
# (a line with a NUL byte and invalid UTF-8) keeps the first list's.
c_rejects <- function(a, b) {
  if (is.null(a)) return(b)
  all <- Map(c, a, b)
  order <- order(all$index)
  order <- order[!duplicated(all$index[order])]
  lapply(all, function(x) x[order])
}

add_rejects <- function(failures, rejects, query, context) {
  for (f in seq_along(rejects$index)) {
    errors <- rep(list(simpleError(rejects$message[[f]])), length(query$expressions))
    failures <- note_failures(failures, rejects$index[[f]], errors, query, context)
  }
  order <- order(failures$index)
  lapply(failures, function(x) x[order])
}

# Where a string stops being UTF-8. Walks the bytes, so only for strings
# already known to be invalid.
first_invalid_byte <- function(x) {
  bytes <- as.integer(charToRaw(x))
  i <- 1L
  while (i <= length(bytes)) {
    lead <- bytes[[i]]
    size <- if (lead < 0x80) 1L else if (lead >= 0xC2 && lead < 0xE0) 2L
            else if (lead >= 0xE0 && lead < 0xF0) 3L else if (lead >= 0xF0 && lead < 0xF5) 4L else 0L
    if (size == 0L || i + size - 1L > length(bytes) ||
        !validUTF8(rawToChar(as.raw(bytes[i:(i + size - 1L)])))) {
      return(i)
    }
    i <- i + size
  }
  NA_integer_
}

# The end of every query: the values that do not fit `col_types`, one
# warning for the failures, and the result's shape. `label(i)` names
# document i; in files, documents are known by their `line`. The budget
# is checked between the steps, which run here in the session.
finish_query <- function(results, options, label, labels = NULL, index = "index", budget = NULL) {
  check_session(budget)
  if (!is.null(options$col_types)) results <- type_misfits(results, options, label, index)
  check_session(budget)
  warn_failures(results$failures, result_rows(results), label, options$query)
  shape_results(results, options, labels, index, budget)
}

# Marks the cells that do not fit their column's type (`misfit`); the first
# is an error, or with on_error = "na" each is a failure.
type_misfits <- function(results, options, label, index) {
  types <- options$col_types
  rows <- result_rows(results)
  results$misfit <- vapply(seq_along(types), function(j) {
    !fits_type(results$kinds[, j], results$cells[[j]], types[[j]])
  }, logical(rows))
  dim(results$misfit) <- c(rows, length(types))
  bad <- which(results$misfit, arr.ind = TRUE)
  if (nrow(bad) == 0) return(results)
  bad <- bad[order(bad[, 1], bad[, 2]), , drop = FALSE]
  documents <- results$document %||% results$lines %||% seq_len(rows)
  records <- if (!is.null(options$query$records)) stats::ave(seq_len(rows), documents, FUN = seq_along)
  record <- if (is.null(records)) rep(NA_integer_, nrow(bad)) else records[bad[, 1]]
  columns <- options$query$columns[bad[, 2]]
  messages <- misfit_message(results$kinds[bad], types[bad[, 2]])
  i <- documents[bad[, 1]]
  if (options$on_error == "stop") {
    where <- cell_label(record_label(label(i[[1]]), record[[1]]), columns[[1]])
    stop(query_error(messages[[1]], where, index = i[[1]], column = columns[[1]],
                     kind = "type", type = types[[bad[1, 2]]],
                     line = if (index == "line") i[[1]]))
  }
  failures <- results$failures
  failures <- list(index = c(failures$index, i), record = c(failures$record, record),
                   column = c(failures$column, columns), message = c(failures$message, messages))
  order <- order(failures$index, failures$record)
  results$failures <- lapply(failures, function(x) x[order])
  results
}

# Text results, a column of R values, or with named expressions a data
# frame, a row per document. Failures are kept in the attribute "failures".
shape_results <- function(results, options, labels, index = "index", budget = NULL) {
  query <- options$query
  column <- function(j) {
    check_session(budget)
    if (!is.null(options$col_types)) {
      values <- typed_values(results$cells[[j]], results$kinds[, j], options$col_types[[j]], options$simplify)
      values[results$misfit[, j]] <- NA
      values
    } else if (options$as == "R") {
      cells_to_values(results$cells[[j]], results$kinds[, j], options$simplify)
    } else if (query$json_results) {
      cells_to_text(results$texts[, j], results$kinds[, j], options$null)
    } else {
      results$texts[, j]
    }
  }
  if (is.null(query$columns)) {
    out <- column(1)
    names(out) <- labels
  } else {
    out <- lapply(seq_along(query$columns), column)
    names(out) <- query$columns
    # rows from the records of one document need no column saying which
    if (!is.null(query$records) && !isTRUE(options$one_document)) {
      out <- c(stats::setNames(list(results$document), if (index == "line") "line" else "document"), out)
    }
    out <- structure(out, class = "data.frame", row.names = .set_row_names(result_rows(results)))
  }
  check_session(budget)
  with_failures(out, results$failures, query, index, results$lines)
}
