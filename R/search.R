#' Evaluate a JMESPath expression against JSON text
#'
#' Runs one [JMESPath](https://jmespath.org/) expression against each JSON
#' document of `json`, with the jsoncons C++ library.
#'
#' Each document is parsed as a whole: one JSON value, optionally preceded by
#' a UTF-8 byte-order mark, with `/* */` and `//` comments allowed between
#' tokens and at most 1024 levels of nesting. Object members come out ordered
#' by key. A string result comes back bare (without quotes); anything else as
#' compact JSON.
#'
#' @param json A character vector, each element one JSON document, such as a
#'   JSON column of a data frame or the `json` class of jsonlite. `NA`
#'   elements give `NA`.
#' @param expression A JMESPath expression, a single string.
#' @param on_error What to do when a document cannot be parsed or the
#'   expression fails on it: `"stop"` (the default) signals an error that says
#'   which element failed and why; `"na"` gives `NA` for that element and one
#'   warning at the end. An expression that does not compile is an error
#'   either way.
#' @param as `"string"` (the default) returns result text; `"R"` returns R
#'   values, see *Values* below.
#' @param simplify With `as = "R"`: simplify arrays as jsonlite does (arrays of
#'   scalars to atomic vectors, arrays of like objects to data frames). With
#'   `FALSE`, arrays stay lists.
#'
#' @section Values:
#' With `as = "R"`, each result is converted as [jsonlite::fromJSON()] does:
#' numbers, strings and booleans become length-one vectors, arrays become
#' vectors, matrices or data frames (or lists with `simplify = FALSE`), objects
#' become named lists, and JSON `null` becomes `NULL`. A string result is
#' always a string, even when its text looks like JSON (`"1"`, `"null"`,
#' `"[1]"`): where the text could be read either way, the type is asked of
#' the expression itself with JMESPath's `type()`. Integers too large for a
#' double without loss (beyond 2^53) come back as character strings of their
#' digits. One document gives its value; several give a list, named like
#' `json`, in which a missing or failed document is `NA` and a `null` result
#' is `NULL`. This needs the jsonlite package.
#'
#' @section Errors:
#' The text of an error is the one jsoncons gives, with line and column where
#' it has them; with several documents it starts with the element that
#' failed. Errors have class `vellomar_error` and one of
#' `vellomar_error_argument` (a bad argument), `vellomar_error_expression`
#' (the expression does not compile) and `vellomar_error_query` (a document
#' failed), whose `reason`, `index` and `name` fields hold the library's text,
#' the position and the name of the element. An expression that does not
#' compile is a `vellomar_error_expression` whatever the documents, also
#' with `on_error = "na"`.
#'
#' @section Expressions:
#' vellomar reads every expression itself, with the grammar published with
#' JMESPath (plus `$variables` and `let` on jsoncons 1.3.2 and later), before
#' jsoncons compiles it: a malformed expression is reported with the
#' library's wording and the line and column of the fault, and jsoncons only
#' ever compiles expressions that are well formed. Where jsoncons would
#' misread a well-formed expression, it is handed an equivalent text instead,
#' so that the answer is the language's:
#'
#' * a hash value or list item that is an operator expression (`{x: a || b}`,
#'   `{x: a | f(@)}`, `[a, b > a]`) is put in parentheses (jsoncons expects
#'   `}` or `]`);
#' * an expression-type argument is put in parentheses (`map(&a == b, @)`,
#'   ``sort_by(@, &age || `0`)`` fail an internal assertion, `map(&!a, @)`
#'   reads freed memory), and so is the operand of `!`;
#' * a comparison used as the operand of another is put in parentheses:
#'   comparisons chain from the left (`a == b == c`), where jsoncons binds
#'   `<`, `<=`, `>` and `>=` tighter than `==` and `!=`;
#' * white space between tokens is dropped (jsoncons refuses `p[ 0 ]`);
#' * an index is written in decimal: `[010]` is element 10 (jsoncons reads
#'   it as octal, element 8).
#'
#' Other faults of jsoncons on well-formed input are the library's answers:
#' `to_number()` reads octal and hexadecimal text (`to_number('00012')` is
#' 10, `to_number('0x1F')` is 31) and, before 1.5, a number followed by
#' anything (`to_number('12abc')` is 12); from 1.0, two different integers
#' beyond 2^64 compare equal, and `type()` calls such integers `"string"`;
#' a quoted name or string whose `\u` escapes pair a high surrogate with
#' something other than a low one (`"\ud800\u0041"`) decodes to a
#' different character. `!a.b` is `!(a.b)`, as in jsoncons, where the
#' reference implementation reads `(!a).b`. Number formats differ by
#' release too: `1e400` is written `null` before 1.4 and `1e400` after;
#' `ceil()` and `floor()` give `2.0` before 1.9 and `2` from 1.9.
#'
#' @section Limits:
#' Expressions may nest at most 1024 levels deep (lists, hashes, function
#' calls, filters, projections, parentheses, `!`, `let` and each of its
#' bindings, and the steps of a chain such as `a.b.c` or `a || b || c`), and
#' results at most 1024 levels.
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
#'   its names. With `as = "R"`, the value for one document, or a list.
#' @seealso [jmespath_file()] for JSON and NDJSON files.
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
#' # R values instead of text
#' jmespath_search('{"a": [1, 2, 3]}', "a", as = "R")
#' jmespath_search('{"a": "1"}', "a", as = "R")
jmespath_search <- function(json, expression, on_error = c("stop", "na"),
                            as = c("string", "R"), simplify = TRUE) {
  check_json_text(json, call = NULL)
  options <- check_query_options(expression, on_error, as, simplify)
  on_error <- options$on_error
  as <- options$as

  n <- length(json)
  if (n == 1L && as == "string" && !is.na(json)) {
    # One document: a failure is handled below, by the path for any number.
    text <- tryCatch(.Call(`_vellomar_cpp_jmespath`, json, expression), error = function(e) NULL)
    if (!is.null(text)) {
      names(text) <- names(json)
      return(text)
    }
  }
  where <- if (n == 1) function(i) NULL else function(i) element_label(i, names(json))
  texts <- search_documents(json, expression, on_error, where, as)
  warn_failures(texts, length(json), where)
  if (as == "R") {
    values <- texts_to_values(texts, json, expression, simplify)
    names(values) <- names(json)
    if (n == 1) return(values[[1]])
    return(values)
  }
  out <- as.character(texts)
  names(out) <- names(json)
  out
}

element_label <- function(i, names) {
  if (!is.null(names) && !is.na(names[[i]]) && nzchar(names[[i]])) {
    sprintf("Element %d of `json` (\"%s\")", i, names[[i]])
  } else {
    sprintf("Element %d of `json`", i)
  }
}

# The error of an expression that does not compile, or NULL. A compile error
# carries a position in the expression; evaluation errors (which depend on
# the document) do not.
expression_error <- function(expression) {
  probe <- tryCatch({
    .Call(`_vellomar_cpp_jmespath`, "null", expression)
    NULL
  }, error = identity)
  if (!is.null(probe) && grepl(" at line [0-9]+ and column [0-9]+$", conditionMessage(probe))) {
    query_error(conditionMessage(probe), kind = "vellomar_error_expression")
  }
}

check_expression_compiles <- function(expression) {
  err <- expression_error(expression)
  if (!is.null(err)) stop(err)
}

# Runs the search on every non-missing document. One handler covers the whole
# loop, so a document costs no more than its `.Call`. At the first failure
# the expression is checked on its own: one that does not compile is an
# error whatever `on_error` says. Otherwise the loop resumes behind the
# failure (on_error = "na") or stops, naming the document with `where(i)`.
# Failures are kept in the attribute "failures".
search_documents <- function(json, expression, on_error, where, as = "string", lines = NULL) {
  run <- if (as == "R") search_for_values else search_one
  out <- rep(NA_character_, length(json))
  todo <- which(!is.na(json))
  if (length(todo) == 0) check_expression_compiles(expression)
  failed <- integer()
  messages <- character()
  k <- 1L
  while (k <= length(todo)) {
    err <- tryCatch({
      while (k <= length(todo)) {
        i <- todo[[k]]
        out[[i]] <- run(json[[i]], expression)
        k <- k + 1L
      }
      NULL
    }, error = identity)
    if (is.null(err)) break
    if (length(failed) == 0) check_expression_compiles(expression)
    i <- todo[[k]]
    if (on_error == "stop") {
      if (is.null(lines)) {
        stop(query_error(conditionMessage(err), where(i), index = i, name = names(json)[i]))
      }
      stop(query_error(conditionMessage(err), where(i), index = lines[[i]], line = lines[[i]]))
    }
    failed <- c(failed, i)
    messages <- c(messages, conditionMessage(err))
    k <- k + 1L
  }
  attr(out, "failures") <- list(index = failed, message = messages)
  out
}

search_one <- function(json, expression) .Call(`_vellomar_cpp_jmespath`, json, expression)

# jsonlite would end a string at an escaped NUL inside an array or object,
# as R strings must; such a result is an error, as a bare string one is.
search_for_values <- function(json, expression) {
  text <- .Call(`_vellomar_cpp_jmespath`, json, expression)
  if (grepl("(^|[^\\\\])(\\\\\\\\)*\\\\u0000", text, perl = TRUE)) {
    stop("String result contains an embedded NUL", call. = FALSE)
  }
  text
}

warn_failures <- function(texts, total, where) {
  failures <- attr(texts, "failures")
  if (length(failures$index) > 0) {
    warning(failure_warning(length(failures$index), total,
                            where(failures$index[[1]]), failures$message[[1]]))
  }
}
