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
#' @section Many documents:
#' Where the RcppSimdJson package is installed, documents that it finds to
#' be strict JSON (no comments, no byte-order mark, no integers beyond 64
#' bits) are queried a few hundred at a time, with the expression compiled
#' once for them all: a column of small documents is about 1.5 times
#' faster. The answers, failures and messages are exactly those of one
#' document at a time, which is how the other documents are queried, and
#' how every one is with `options(vellomar.batches = FALSE)` or without
#' RcppSimdJson. `records` queries one document at a time.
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
    # console; anything else the engine's short answer leaves takes the
    # full path, where arguments are checked too.
    text <- answer_at_once(json, expression)
    if (!is.null(text)) {
      names(text) <- names(json)
      last_call$failures <- NULL
      return(text)
    }
  }
  check_json_text(json, call = NULL)
  check_budget(budget, from_option = missing(budget))
  check_flag(progress, "progress", call = NULL)
  arguments <- check_query_arguments(expression, on_error, as, simplify, null, workers, budget,
                                     as_given = !missing(as), records = records, col_types = col_types)
  budget <- start_budget(budget)
  plan <- new_plan(arguments, budget, one_document = length(json) == 1)
  labels <- names(json)
  context <- if (length(json) == 1) {
    new_context(plan$on_error)
  } else {
    new_context(plan$on_error, "element", names = labels)
  }
  parts <- withCallingHandlers(
    run_query(json, plan$query, context, plan$workers, budget = budget, mirai = plan$mirai,
              progress = progress),
    vellomar_error_query = function(e) {
      hint <- if (length(json) == 1) document_hint(json)
      if (!is.null(hint)) stop(with_hint(e, hint))
    })
  results <- place_parts(parts, length(json), plan$query)
  out <- finish_query(results, plan, function(i) document_label(context, i), labels, budget = budget)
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
