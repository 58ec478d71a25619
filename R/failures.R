# The failures record: what failed in a query kept with on_error = "na",
# document by document, its warning, and how a user reads it back.

new_failures <- function() {
  list(index = integer(), record = integer(), column = character(), message = character())
}

# Records the errors of document `i` (a list, an element per expression,
# NULL where it succeeded; or with `columns` NA, one error of the whole
# document), of its `record` with records, or signals the first with
# on_error = "stop".
note_failures <- function(failures, i, errors, query, context, columns = NULL, record = NA_integer_) {
  failed <- which(!vapply(errors, is.null, logical(1)))
  if (length(failed) == 0) return(failures)
  if (is.null(columns)) {
    columns <- if (is.null(query$columns)) rep(NA_character_, length(failed)) else query$columns[failed]
  }
  messages <- vapply(errors[failed], conditionMessage, character(1))
  if (context$on_error == "stop") {
    column <- if (!is.na(columns[[1]])) columns[[1]]
    label <- cell_label(record_label(document_label(context, i), record), column)
    hint <- type_hint(messages[[1]], query$expressions[[min(failed[[1]], length(query$expressions))]])
    if (is.null(context$lines)) {
      stop(with_hint(query_error(messages[[1]], label, index = i, name = context$names[i], column = column), hint))
    }
    stop(with_hint(query_error(messages[[1]], label, index = context$lines[[i]], line = context$lines[[i]],
                               column = column), hint))
  }
  list(index = c(failures$index, rep(i, length(failed))),
       record = c(failures$record, rep(as.integer(record), length(failed))),
       column = c(failures$column, columns),
       message = c(failures$message, messages))
}

cell_label <- function(where, column) {
  if (is.null(column)) return(where)
  if (is.null(where)) sprintf("Column `%s`", column) else sprintf("%s, column `%s`", where, column)
}

# `where` a document stands, and with records its record.
record_label <- function(where, record) {
  if (is.na(record)) return(where)
  paste(c(where, sprintf("record %d", record)), collapse = ", ")
}

# With on_error = "na" the failures stay readable from the result, and as
# the last call's. In a file (`index = "line"`), `lines` are the lines the
# result's elements stand on.
with_failures <- function(x, failures, query, index = "index", lines = NULL) {
  if (length(failures$index) == 0) {
    last_call$failures <- NULL
    return(x)
  }
  failures <- by_document(failures)
  table <- if (index == "line") {
    data.frame(index = match(failures$index, lines), line = failures$index)
  } else {
    data.frame(index = failures$index)
  }
  if (!is.null(query$records)) table$record <- failures$record
  if (!is.null(query$columns)) table$column <- failures$column
  table$message <- failures$message
  last_call$failures <- table
  # classed so that a printed result shows one line, not the whole table
  attr(x, "failures") <- structure(table, class = c("vellomar_failures", "data.frame"))
  x
}

#' @export
print.vellomar_failures <- function(x, ...) {
  cat(sprintf("<%d %s: read with `jmespath_failures()`>\n", nrow(x), if (nrow(x) == 1) "failure" else "failures"))
  invisible(x)
}

# One row per failed document (or record) and message: the columns that
# failed alike are joined, as a broken document fails every column.
by_document <- function(failures) {
  key <- paste(failures$index, failures$record, failures$message, sep = "\r")
  first <- !duplicated(key)
  columns <- if (all(first)) failures$column else joined_columns(failures$column, match(key, key[first]))
  list(index = failures$index[first], record = failures$record[first], column = columns,
       message = failures$message[first])
}

# The columns of each group, joined with ", " in their order (NA where none
# is named): a pass per place in a group, not a call per group.
joined_columns <- function(columns, group) {
  order <- order(group)
  group <- group[order]
  columns <- columns[order]
  place <- seq_along(group) - match(group, group) + 1L
  out <- rep(NA_character_, max(group))
  for (p in seq_len(max(place))) {
    at <- place == p & !is.na(columns)
    g <- group[at]
    out[g] <- ifelse(is.na(out[g]), columns[at], paste(out[g], columns[at], sep = ", "))
  }
  out
}

last_call <- new.env(parent = emptyenv())

no_failures <- function() data.frame(index = integer(), message = character())

#' What failed in a query, and the conditions it signals
#'
#' With `on_error = "na"`, [jmespath_search()] and [jmespath_file()] give
#' `NA` for what failed and keep the failures with the result, in the
#' attribute `"failures"`; this function reads them, from a result or, with
#' no argument, from the last call that returned one (as [warnings()] and
#' `readr::problems()` do).
#'
#' @section Conditions:
#' Every error of [jmespath_search()], [jmespath_file()] and
#' [jmespath_explore()] has class `vellomar_error` and one of these (every
#' warning `vellomar_warning` and one of the last three). None has a call:
#' the message says what went wrong and, for a common mistake, ends with a
#' line "Hint: ..." (also in the field `hint`).
#' * `vellomar_error_argument`: a bad argument.
#' * `vellomar_error_expression`: the expression does not compile. Fields
#'   `reason` (the library's text, with line and column) and, for a named
#'   expression, `column`; the message marks the fault under the
#'   expression's line.
#' * `vellomar_error_query`: a document failed. Fields `reason`, `index`
#'   (the element, or a file's line), `name`, `line` and `column`.
#' * `vellomar_error_type`: a value does not fit its column's `col_types`
#'   (fields as above, and `type`).
#' * `vellomar_error_release`, with one of the classes above: the jsoncons
#'   release compiled in cannot evaluate the expression safely (see
#'   [jmespath_releases]).
#' * `vellomar_error_file`: a file cannot be read, or is damaged (fields
#'   `path` and `line`, the line reached).
#' * `vellomar_error_budget`: the query passed a limit of its budget (field
#'   `limit`: `"time"` or `"memory"`).
#' * `vellomar_error_worker`: a worker did not start in time (option
#'   `vellomar.worker_start_seconds`, 30 by default) or ended without a
#'   result.
#' * `vellomar_error_dependency`: a suggested package a feature needs is
#'   not installed.
#' * `vellomar_warning_failures`: documents failed under `on_error = "na"`
#'   (field `count`); `vellomar_warning_damaged`: a damaged file was read
#'   under `on_error = "na"`.
#' * `vellomar_warning_quoted_name` and `vellomar_warning_records`: a likely
#'   mistake in the expression (a `"name"` compared with as if it were a
#'   string; named expressions that give only `NA` on arrays).
#'
#' @param x A result of [jmespath_search()] or [jmespath_file()]; by
#'   default, the last call's.
#' @return A data frame, a row per failure, in the order of the documents:
#'   `index` (the element of the result), with files `line` (the line of
#'   the file), with `records` `record`, with a named `expression`
#'   `column` (the column that failed), and `message` (the error's text). No
#'   rows when nothing failed.
#' @export
#' @examples
#' res <- jmespath_search(c('{"a": 1}', '{"a": ', '"text"'), "abs(a)", on_error = "na")
#' res
#' jmespath_failures(res)
#' jmespath_failures()
jmespath_failures <- function(x) {
  if (missing(x)) return(last_call$failures %||% no_failures())
  table <- attr(x, "failures", exact = TRUE)
  if (!is.null(table)) {
    class(table) <- "data.frame"
    return(table)
  }
  if (!is.atomic(x) && !is.list(x)) {
    abort_argument(sprintf("`x` must be a result of `jmespath_search()` or `jmespath_file()`, not %s.",
                           describe_value(x)), NULL)
  }
  no_failures()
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
