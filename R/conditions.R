# Conditions signalled by the package. Every error has class `vellomar_error`
# and a more specific one, and no call: the message says what went wrong.

# `...` holds further fields, such as the `line` of a file. What the
# jsoncons release compiled in refuses to evaluate also has class
# `vellomar_error_release`.
query_error <- function(message, where = NULL, index = NULL, name = NULL,
                        kind = "vellomar_error_query", ...) {
  full <- if (is.null(where)) message else paste0(where, ": ", message)
  if (startsWith(message, "Not evaluated: jsoncons ")) kind <- c("vellomar_error_release", kind)
  condition <- errorCondition(full, class = c(kind, "vellomar_error"), call = NULL,
                              reason = message, index = index, name = name, ...)
  with_hint(condition, nesting_hint(message))
}

# jsoncons's text for its nesting limit names neither the limit nor what
# to do. With a position the fault is in the document or the expression;
# without one, in the result, which is written after the evaluation.
nesting_hint <- function(message) {
  if (!startsWith(message, "Data item nesting exceeds limit in options")) return(NULL)
  if (grepl(" at line [0-9]+ and column [0-9]+$", message)) {
    "Documents and expressions may nest at most 1024 levels deep (arrays, objects, brackets), the most jsoncons reads."
  } else {
    "A result may nest at most 1024 levels deep, the most jsoncons writes: select a part of it."
  }
}

# The line of the expression that `message` names, with a mark under the
# column, as two lines after the message ("" where it names no position); a
# long line is cut to the 40 characters on either side.
expression_mark <- function(message, expression) {
  fault <- fault_at(message, expression)
  if (is.null(fault)) return("")
  line <- fault$line
  column <- fault$column
  first <- max(1L, column - 40L)
  shown <- substr(line, first, column + 40L)
  if (first > 1L) shown <- paste0("...", shown)
  if (column + 40L < nchar(line)) shown <- paste0(shown, "...")
  mark <- column - first + if (first > 1L) 3L else 0L
  paste0("\n", shown, "\n", strrep(" ", mark), "^")
}

# Where `message` puts the fault in `expression`: the text of its line and
# the column there in characters; NULL where it names no position.
fault_at <- function(message, expression) {
  at <- regmatches(message, regexec(" at line ([0-9]+) and column ([0-9]+)$", message))[[1]]
  if (length(at) == 0) return(NULL)
  line <- strsplit(expression, "\n", fixed = TRUE)[[1]][as.integer(at[[2]])]
  if (is.na(line)) line <- ""
  list(line = line, column = character_column(line, as.integer(at[[3]])))
}

# The parser counts columns in bytes; the line is shown in characters.
character_column <- function(line, byte_column) {
  bytes <- charToRaw(enc2utf8(line))
  before <- bytes[seq_len(min(byte_column - 1L, length(bytes)))]
  text <- rawToChar(before)
  Encoding(text) <- "UTF-8"
  nchar(text, type = "chars") + 1L + max(0L, byte_column - 1L - length(bytes))
}

# A hint for a common mistake, as a line after the message; the class and
# the other fields stay as they are.
with_hint <- function(condition, hint) {
  if (is.null(hint)) return(condition)
  condition$message <- paste0(conditionMessage(condition), "\nHint: ", hint)
  condition$hint <- hint
  condition
}

# For an expression that does not compile: JSON text where the expression
# goes (the arguments swapped), a bare number compared with, or a function
# name misspelt.
expression_hint <- function(expression, message) {
  if (grepl('^\\s*[[{].*"', expression) && isTRUE(jsonlite::validate(expression))) {
    return("`expression` holds JSON text: the document comes first, as in `jmespath_search(json, expression)`.")
  }
  fault <- fault_at(message, expression)
  if (is.null(fault)) return(NULL)
  before <- substr(fault$line, 1, fault$column - 1L)
  after <- substring(fault$line, fault$column)
  if (startsWith(message, "Unknown function ")) {
    name <- regmatches(before, regexpr("[A-Za-z_][A-Za-z0-9_]*\\s*$", before))
    if (length(name) == 0) return(NULL)
    name <- trimws(name)
    closest <- closest_function(name)
    return(paste0(sprintf("`%s()` is not a JMESPath function", name),
                  if (!is.null(closest)) sprintf("; did you mean `%s()`?", closest) else ".",
                  " See `?jmespath_expressions` for the 26 functions."))
  }
  number <- regmatches(after, regexpr("^-?[0-9][0-9.eE+-]*", after))
  if (length(number) == 1 && grepl("(<|<=|>|>=|==|!=|\\(|,)\\s*$", before)) {
    return(sprintf("A number in an expression is a JSON literal, written in backquotes: `%s`.", number))
  }
  name_hint(before, after) %||% unclosed_hint(message, expression)
}

# A name with a `-` in it, or one that starts with a digit, must be quoted.
name_hint <- function(before, after) {
  start <- regmatches(before, regexpr("[A-Za-z_][A-Za-z0-9_]*$", before))
  rest <- regmatches(after, regexpr("^-[A-Za-z0-9_-]*", after))
  if (length(start) == 1 && length(rest) == 1) {
    name <- paste0(start, rest)
    return(sprintf("A name with `-` in it is written in double quotes: `\"%s\"`.", name))
  }
  digits <- regmatches(after, regexpr("^[0-9][A-Za-z0-9_]*", after))
  if (length(digits) == 1 && grepl("\\.\\s*$", before)) {
    return(sprintf("A name that starts with a digit is written in double quotes: `\"%s\"`.", digits))
  }
  NULL
}

# `expression` with its quoted text (names, raw strings, literals) set aside
# character for character, so that columns stay.
without_quoted <- function(expression) {
  quoted <- gregexpr("'(?:[^'\\\\]|\\\\.)*'|`(?:[^`\\\\]|\\\\.)*`|\"(?:[^\"\\\\]|\\\\.)*\"",
                     expression, perl = TRUE)[[1]]
  for (k in which(quoted > 0)) {
    width <- attr(quoted, "match.length")[[k]]
    substr(expression, quoted[[k]], quoted[[k]] + width - 1L) <- strrep("x", width)
  }
  expression
}

# A syntax error where a bracket, a brace or a parenthesis is still open:
# which one, and where it opened. Strings and literals are set aside first.
unclosed_hint <- function(message, expression) {
  if (!startsWith(message, "Syntax error") || grepl("\n", expression)) return(NULL)
  bare <- without_quoted(expression)
  closing <- c("[" = "]", "{" = "}", "(" = ")")
  open <- integer()
  chars <- strsplit(bare, "")[[1]]
  for (i in seq_along(chars)) {
    ch <- chars[[i]]
    if (ch %in% names(closing)) {
      open <- c(open, i)
    } else if (ch %in% closing) {
      if (length(open) == 0 || closing[[chars[[open[[length(open)]]]]]] != ch) return(NULL)
      open <- open[-length(open)]
    }
  }
  if (length(open) == 0) return(NULL)
  at <- open[[length(open)]]
  sprintf("`%s` is missing: the `%s` at column %d is not closed.", closing[[chars[[at]]]], chars[[at]], at)
}

# For an expression that runs: a name in double quotes compared with a
# field, which the language reads as a field too, where the text was
# usually meant. Raw strings and literals are set aside first, so that
# quotes inside them do not count; a name compared with one of them is
# plainly a field.
quoted_name_hint <- function(expression) {
  bare <- gsub("'(?:[^'\\\\]|\\\\.)*'|`(?:[^`\\\\]|\\\\.)*`", "\001", expression, perl = TRUE)
  quoted <- '"((?:[^"\\\\]|\\\\.)*)"'
  comparison <- "\\s*(?:==|!=|<=|>=|<|>)\\s*"
  # each comparison with the last character of the other operand
  for (found in c(regmatches(bare, gregexpr(paste0("\\S", comparison, quoted), bare, perl = TRUE))[[1]],
                  regmatches(bare, gregexpr(paste0(quoted, comparison, "\\S"), bare, perl = TRUE))[[1]])) {
    if (startsWith(found, "\001") || endsWith(found, "\001")) next
    name <- regmatches(found, regexec(quoted, found, perl = TRUE))[[1]][[2]]
    return(structure(sprintf("\"%s\" in double quotes is a field's name; for the text %s, write '%s'.",
                             name, name, name), name = name))
  }
  NULL
}

# jsoncons says "Invalid type" and no more when a function gets an argument
# of a type it does not take: the functions of the expression, with what
# they take, say where to look.
type_hint <- function(message, expression) {
  if (!identical(message, "Invalid type") || !is.character(expression)) return(NULL)
  bare <- without_quoted(expression)
  calls <- gregexpr("[a-z_]+(?=\\s*\\()", bare, perl = TRUE)[[1]]
  called <- if (calls[[1]] > 0) regmatches(bare, list(calls))[[1]] else character()
  known <- called %in% standard_functions$name
  if (!any(known)) return(NULL)
  signatures <- standard_functions$signature[match(unique(called[known]), standard_functions$name)]
  where <- if (sum(known) == 1 && !grepl("\n", expression)) sprintf(" at column %d", calls[known]) else ""
  sprintf("A function was given an argument of a type it does not take. The expression calls %s%s.",
          paste0("`", signatures, "`", collapse = ", "), where)
}

# A name in double quotes compared with is a field, where the text was
# almost always meant: said once per call, with the expression as it was
# likely meant.
warn_quoted_names <- function(expression) {
  if (!is.character(expression)) return(invisible())
  for (e in expression[!is.na(expression)]) {
    hint <- quoted_name_hint(e)
    if (is.null(hint)) next
    name <- attr(hint, "name")
    meant <- sub(paste0('"', name, '"'), paste0("'", name, "'"), e, fixed = TRUE)
    warning(warningCondition(
      sprintf("%s The expression compares with the field; for the text: %s", hint, meant),
      class = c("vellomar_warning_quoted_name", "vellomar_warning"), call = NULL, name = name))
    return(invisible())
  }
}

# For one document that does not parse: a path or URL where the JSON goes,
# or the path of a file that is not there.
document_hint <- function(json) {
  if (length(json) != 1 || is.na(json)) return(NULL)
  if (is_url(json) || names_a_file(json)) {
    return("`json` is JSON text; to read a file or a URL, use `jmespath_file()`.")
  }
  if (looks_like_path(json)) {
    return(sprintf("`json` reads as a path, but there is no file `%s` (the working directory is `%s`); to read a file, use `jmespath_file()`.",
                   json, getwd()))
  }
  NULL
}

# A single string that cannot start a JSON document and names a file: a
# path given where JSON text goes.
names_a_file <- function(x) looks_like_path(x) && file.exists(x) && !dir.exists(x)

# Text that cannot start JSON and reads as a path: it holds a `/` or ends
# like a JSON file's name.
looks_like_path <- function(x) {
  length(x) == 1 && !is.na(x) && nchar(x, "bytes") <= 4096 && validUTF8(x) &&
    !grepl("^\\s*[[{\"0-9tfn-]", x) &&
    (grepl("/", x, fixed = TRUE) || grepl("\\.(nd)?json(\\.(gz|bz2|xz))?$", x, ignore.case = TRUE) ||
       file.exists(x))
}

# `where` a document stands, and with records its record.
record_label <- function(where, record) {
  if (is.na(record)) return(where)
  paste(c(where, sprintf("record %d", record)), collapse = ", ")
}

failure_warning <- function(count, total, what, first_where, first_message) {
  first <- if (is.null(first_where)) first_message else paste0(first_where, ": ", first_message)
  if (total == 1) what <- sub("s$", "", what)
  warningCondition(
    sprintf("%d of %d %s failed and gave `NA`; the first: %s", count, total, what, first),
    class = c("vellomar_warning_failures", "vellomar_warning"), call = NULL,
    count = count
  )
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
