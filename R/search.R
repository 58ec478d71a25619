#' Evaluate a JMESPath expression against JSON text
#'
#' Runs one [JMESPath](https://jmespath.org/) expression against each JSON
#' document of `json`, with the jsoncons C++ library; or several named
#' expressions, giving a data frame with a column for each.
#'
#' Each document is parsed as a whole: one JSON value, optionally preceded by
#' a UTF-8 byte-order mark, with `/* */` and `//` comments allowed between
#' tokens and at most 1024 levels of nesting. Object members come out ordered
#' by key. A string result comes back bare (without quotes); anything else as
#' compact JSON; a JSON `null` (which is also what a missing field gives) as
#' `NA`.
#'
#' @param json A character vector, each element one JSON document, such as a
#'   JSON column of a data frame or the `json` class of jsonlite. `NA`
#'   elements give `NA`.
#' @param expression A JMESPath expression, a single string; or a named
#'   character vector of them, such as `c(id = "id", name = "user.name")`,
#'   for a data frame with one row per document and one column per
#'   expression, in the order given. Each document is parsed once for all of
#'   them.
#' @param on_error What to do when a document cannot be parsed or the
#'   expression fails on it: `"stop"` (the default) signals an error that says
#'   which element failed and why; `"na"` gives `NA` for that element (or, in
#'   a data frame, that cell) and one warning at the end; the failures can be
#'   read with [jmespath_failures()]. An expression that does not compile is
#'   an error either way.
#' @param as `"string"` (the default for one expression) returns result text;
#'   `"R"` (the default for named expressions) returns R values, see *Values*
#'   below.
#' @param simplify With `as = "R"`: simplify arrays as jsonlite does (arrays of
#'   scalars to atomic vectors, arrays of like objects to data frames), and
#'   give an atomic vector where every document's value is a scalar of one
#'   type. With `FALSE`, arrays stay lists, and so does the result.
#' @param null `"na"` (the default) gives `NA` for a JSON `null` result;
#'   `"text"` keeps the text `"null"`, as JSON has it. A string `"null"` is a
#'   string either way.
#' @param workers How many processes share the documents: with more than
#'   one, runs of consecutive documents go to worker processes, and the
#'   results, errors and warnings are exactly those of one process. A
#'   number; `"auto"`, for one per core; or `"mirai"` (`"mirai:<profile>"`
#'   for a compute profile of its own), for the daemons set up with
#'   [mirai::daemons()], on this machine or others, a share each (they need
#'   vellomar installed). Workers are R sessions started with `Rscript` on
#'   first use and kept for the session. Set `options(vellomar.workers = )`
#'   to change the default of 1.
#' @param budget `NULL` (the default, from the option `vellomar.budget`), or
#'   a time and memory limit made by [jmespath_budget()]: the query then runs
#'   in a worker process that is stopped at the limit. Use one for
#'   expressions written by other people.
#' @param records With named expressions: an expression that selects the
#'   records inside each document, such as `"@"` for an API response that is
#'   one JSON array of records, or `"data.items"`. The named expressions
#'   then apply to each record, and the data frame has a row per record;
#'   with several documents, a first column `document` says which element
#'   of `json` it came from (in an NDJSON file, `line`). For the records of
#'   an array of arrays, use `"[]"`. A record that is `null` stays a row (a
#'   projection such as `"[]"` leaves null records out, as the language
#'   does); a document without records (the expression gives `null`) gives
#'   none, and one whose records are not an array fails. Each document is
#'   still queried once.
#'
#' @section Values:
#' With `as = "R"`, the result has one element per document, whatever the
#' number of documents. Where every value is a number, a string or a
#' logical, of one type, it is an atomic vector, with `NA` for null,
#' missing and failed documents (integers with doubles give doubles, and an
#' integer beyond 2^53 anywhere makes it character, keeping every digit);
#' otherwise it is a list, with `NULL` for those. Each value is the one
#' [jsonlite::fromJSON()] gives the document's own result: arrays become
#' vectors, matrices or data frames (lists with `simplify = FALSE`), objects
#' named lists. Integers too large for a double without loss come back as
#' character strings of their digits (before jsoncons 1.0, whose writer
#' quotes such integers inside arrays, so is a string of 20 or more digits
#' there). One document's value is `x[[1]]`. A
#' string result is always a string, even when its text looks like JSON
#' (`"1"`, `"null"`, `"[1]"`): results are asked of the module in a form
#' that is always JSON. A data frame's columns follow the same rules: typed
#' atomic columns, list columns otherwise; `col_types` sets a column's type
#' instead.
#'
#' @section Errors:
#' Every condition has class `vellomar_error` (or `vellomar_warning`) and one
#' of these; none has a call, the message says what went wrong:
#'
#' * `vellomar_error_argument`: a bad argument.
#' * `vellomar_error_expression`: the expression does not compile, whatever
#'   the documents and `on_error`; with named expressions the message names
#'   the column (field `column`). The library's text with the position
#'   (field `reason`) is followed by the line of the expression with a mark
#'   under the fault.
#' * `vellomar_error_query`: a document failed. Fields: `reason` (the
#'   library's text), `index` (the element; in [jmespath_file()] the line),
#'   `name` (the element's name), `line` (files) and `column`.
#' * `vellomar_error_type`: a value does not fit the type `col_types` asks
#'   for its column. Fields as for `vellomar_error_query`, and `type`.
#' * `vellomar_error_release`, besides one of the two above: the jsoncons
#'   release compiled in cannot evaluate the expression safely (see
#'   [jmespath_releases]).
#' * `vellomar_error_file`: a file cannot be read, or is damaged (fields
#'   `path`, `line`: the line reached).
#' * `vellomar_error_budget`: the query passed a limit of its budget (field
#'   `limit`: `"time"` or `"memory"`).
#' * `vellomar_error_worker`: a worker process did not start in time
#'   (option `vellomar.worker_start_seconds`, 30 by default), or ended
#'   without a result.
#' * `vellomar_error_dependency`: a package that a feature needs is not
#'   installed (shiny for the explorer, mirai for its daemons, ps for a
#'   budget's memory where there is no `/proc`).
#' * `vellomar_warning_failures` (with `on_error = "na"`; field `count`) and
#'   `vellomar_warning_damaged` (a damaged file read with `on_error = "na"`).
#'
#' For a common mistake (the arguments swapped, a bare number in an
#' expression, a file's path given as `json`, a file of several documents
#' read without `ndjson = TRUE`) the message ends with a line "Hint: ...",
#' also in the field `hint`; the class and the other fields are those the
#' error has without it.
#'
#' The text of a query error is the one jsoncons gives, with line and column
#' where it has them; with several documents it starts with the element that
#' failed. Text that is not valid UTF-8 fails as "Invalid UTF-8 at byte N".
#'
#' @section Expressions:
#' vellomar reads every expression itself before jsoncons compiles it: a
#' malformed one is reported with the line and column of the fault, and
#' only well-formed ones reach the library. Where a jsoncons release would
#' evaluate a well-formed expression otherwise than the language, it is
#' handed a text of the same meaning; what a release cannot evaluate safely
#' it refuses, with an error of class `vellomar_error_release`.
#' [jmespath_releases] lists what each release mends, refuses and answers
#' differently; [jmespath_expressions] is a guide to quoting and the 26
#' functions.
#'
#' @section Limits:
#' Expressions may nest at most 1024 levels deep (lists, hashes, function
#' calls, filters, projections, parentheses, `!`, `let` and each of its
#' bindings, and the steps of a chain such as `a.b.c` or `a || b || c`), and
#' results at most 1024 levels. R values (`as = "R"`, data frames) hold
#' results nested at most 128 levels deep: jsonlite builds them by recursion
#' on R's C stack, which deeper ones can overflow. A deeper result fails as
#' its document does ("Result nested N levels deep"), an `NA` under
#' `on_error = "na"`.
#' An expression may also not repeat its input more than 65,536 times (or,
#' if it is longer, more times than it has characters): each multi-select
#' list or hash copies its input into every item, and whatever follows it
#' runs on every copy, so `[@, @][].` written forty times would ask for 2^40
#' copies of the document and never finish. The factor is read from the
#' expression's structure before it runs: selections in a chain multiply,
#' the items of one selection add, items that start with different fields
#' (`{id: id, city: address.city}`) count once, `||` and `&&` count their
#' larger operand, literals and functions that return a number or a boolean
#' (`length()`, `contains()`, comparisons) count nothing, and `to_string()`
#' counts twice its argument, since escaping can double it. Such an
#' expression is refused with an error that points at the part that passes
#' the limit. Below it, time and memory grow with the document times that
#' factor, with two exceptions the structure cannot bound: `join()` with a
#' separator read from the document writes that separator once per item,
#' and a variable holding the document used inside a projection
#' (`let $d = @ in [*].{r: $d}`) costs the number of elements times the
#' document. For expressions written by other people, run the query in a
#' separate process that can be stopped.
#'
#' @return With `as = "string"`, a character vector as long as `json`, with
#'   its names. With `as = "R"`, a vector or list as long as `json` (see
#'   *Values*). With named expressions, a data frame.
#' @param col_types With named expressions and R values: the type of each
#'   column, as in readr, instead of the type guessed from the values. A
#'   type per column in order (`c("integer", "character")`, or readr's
#'   compact string `"ic"`), or by name for some columns only
#'   (`c(stars = "integer")`). The types: `"logical"` (`"l"`), `"integer"`
#'   (`"i"`), `"double"` (`"d"`), `"character"` (`"c"`, which takes any
#'   scalar, numbers and booleans as their JSON text), `"list"` (every
#'   value, as a list column) and `"guess"` (`"?"`, the default). A column
#'   that is null throughout gets its type this way (without, it is
#'   logical). A value that does not fit its column's type is an error of
#'   class `vellomar_error_type`, or with `on_error = "na"` an `NA` and a
#'   failure.
#' @seealso [jmespath_file()] for JSON and NDJSON files; [jmespath_expressions]
#'   for quoting and the functions.
#' @export
#' @examples
#' jmespath_search('{"a": {"b": [1, 2, 3]}}', "a.b[1]")
#' jmespath_search('{"name": "Ada"}', "name")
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
#' # R values instead of text
#' jmespath_search(c('{"a": 1}', '{"a": 2.5}', "{}"), "a", as = "R")
#' jmespath_search('{"a": [1, 2, 3]}', "a", as = "R")[[1]]
#'
#' \dontrun{
#' # Shares on other machines: mirai daemons launched there over SSH dial
#' # back to this session, which listens on port 5555
#' mirai::daemons(url = mirai::host_url(port = 5555),
#'                remote = mirai::ssh_config(c("ssh://node1", "ssh://node2")))
#' jmespath_search(json_column, "user.name", workers = "mirai")
#' mirai::daemons(0)
#' }
jmespath_search <- function(json, expression, on_error = c("stop", "na"),
                            as = c("string", "R"), simplify = TRUE, null = c("na", "text"),
                            workers = getOption("vellomar.workers", 1L),
                            budget = getOption("vellomar.budget"), records = NULL, col_types = NULL) {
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
    run_query(json, options$query, context, options$workers, budget = budget, mirai = options$mirai),
    vellomar_error_query = function(e) {
      hint <- if (length(json) == 1) document_hint(json)
      if (!is.null(hint)) stop(with_hint(e, hint))
    })
  out <- finish_query(results, options, function(i) document_label(context, i), labels)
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
    warning(warningCondition(paste(
      "Every value is `NA`, and every document is an array: the expressions apply to the document,",
      "not to its elements. For a row per element, add `records = \"@\"` (or `records = \"[]\"` for arrays of arrays)."),
      class = c("vellomar_warning_records", "vellomar_warning"), call = NULL))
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
# of `json`) and `failures`. `faults` are the documents that fail before
# they reach the module; by default, those that are not valid UTF-8.
run_query <- function(json, query, context, workers = 1L, faults = NULL, budget = NULL,
                      mirai = NULL) {
  shares <- split_work(which(!is.na(json)), workers)
  parts <- run_jobs(lapply(shares, function(share) {
    job("query_share", list(json[share], share, query, context, faults))
  }), budget, mirai)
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
# call's documents, and `faults` (by the same numbers) fail unqueried. With
# on_error = "stop" only the documents before the first fault are queried,
# so that the first failure is reported, whichever kind it is. Returns the
# `rows` it answers for with their results.
query_share <- function(documents, index, query, context, faults = NULL) {
  if (length(index) == 0) check_expression_compiles(query$expressions[[1]])
  faults <- if (is.null(faults)) invalid_text(documents, index) else faults_within(faults, index)
  todo <- seq_along(index)
  if (length(faults$index) > 0) {
    if (context$on_error == "stop") todo <- todo[index < min(faults$index)]
    todo <- todo[!index[todo] %in% faults$index]
  }
  part <- if (is.null(query$records)) {
    query_documents(documents[todo], index[todo], query, context)
  } else {
    query_records(documents[todo], index[todo], query, context)
  }
  part$rows <- index[todo]
  if (length(faults$index) > 0) part$failures <- add_faults(part$failures, faults, query, context)
  if (query$values) {
    part$cells <- lapply(seq_along(query$expressions), function(j) {
      convert_cells(part$texts[, j], part$kinds[, j], query$simplify)
    })
    part$texts <- NULL
  }
  part
}

faults_within <- function(faults, index) {
  inside <- faults$index %in% index
  list(index = faults$index[inside], message = faults$message[inside])
}

# Strings that reach the module as they are must be UTF-8; latin1 strings
# are translated, and "bytes" ones refused, on the way.
valid_text <- function(json) {
  encoding <- Encoding(json)
  checked <- encoding == "UTF-8" | (encoding == "unknown" & l10n_info()[["UTF-8"]])
  !checked | validUTF8(json)
}

# Of `documents`, the elements `index` of the call's, those that fail
# before they reach the module: `index` and `message`.
invalid_text <- function(documents, index) {
  invalid <- !valid_text(documents)
  list(index = index[invalid],
       message = sprintf("Invalid UTF-8 at byte %d", vapply(documents[invalid], first_invalid_byte, integer(1))))
}

# Both lists of faults in document order; a document with faults in both
# (a line with a NUL byte and invalid UTF-8) keeps the first list's.
c_faults <- function(a, b) {
  if (is.null(a)) return(b)
  all <- Map(c, a, b)
  order <- order(all$index)
  order <- order[!duplicated(all$index[order])]
  lapply(all, function(x) x[order])
}

add_faults <- function(failures, faults, query, context) {
  for (f in seq_along(faults$index)) {
    errors <- rep(list(simpleError(faults$message[[f]])), length(query$expressions))
    failures <- note_failures(failures, faults$index[[f]], errors, query, context)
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
# document i; in files, documents are known by their `line`.
finish_query <- function(results, options, label, labels = NULL, index = "index") {
  if (!is.null(options$col_types)) results <- type_misfits(results, options, label, index)
  warn_failures(results$failures, result_rows(results), label, options$query)
  shape_results(results, options, labels, index)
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
                     kind = "vellomar_error_type", type = types[[bad[1, 2]]],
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
shape_results <- function(results, options, labels, index = "index") {
  query <- options$query
  column <- function(j) {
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
  with_failures(out, results$failures, query, index, results$lines)
}

# One warning for the failures kept with on_error = "na"; `label(i)` names
# document i.
warn_failures <- function(failures, total, label, query) {
  if (length(failures$index) == 0) return(invisible())
  where <- record_label(label(failures$index[[1]]), failures$record[[1]])
  first_where <- cell_label(where, if (!is.na(failures$column[[1]])) failures$column[[1]])
  if (is.null(query$columns)) {
    warning(failure_warning(length(failures$index), total, "documents", first_where, failures$message[[1]]))
    return(invisible())
  }
  # with records, `total` counts rows, and a document that gave none fails
  # as one value
  values <- total * length(query$columns) + if (!is.null(query$records)) sum(is.na(failures$column)) else 0
  warning(failure_warning(length(failures$index), values, "values", first_where, failures$message[[1]]))
}
