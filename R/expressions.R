#' JMESPath expressions: quoting and functions
#'
#' A short guide to writing the `expression` of [jmespath_search()] and
#' [jmespath_file()]; the full language is at <https://jmespath.org/>.
#'
#' @section Three kinds of quotes:
#' * `'raw string'` is a string: `[?language == 'R']` compares the field
#'   `language` with the text R. A `'` inside one is written `\'`.
#' * `"name"` is a field name, quoted where it needs quotes (`"user-id"`,
#'   `"2024"`). So `[?language == "R"]` compares the field `language` with
#'   the field `R` of the same element, which is usually null.
#' * `` `literal` `` is JSON: `` `50` `` is the number 50, `` `true` ``,
#'   `` `null` ``, `` `"text"` `` and `` `[1, 2]` `` are what they say. A
#'   bare number is not an expression: write `` [?stars > `50`] ``.
#'
#' In R source, an expression goes inside R's own quotes:
#' `"[?language == 'R'].name"`, or a raw string such as
#' `r"([?name == "x"])"` when it holds both kinds.
#'
#' @section Projections and pipes:
#' A projection (`[*]`, `[]`, `*`, a filter `[?...]`) applies what follows it
#' to each element, until a pipe `|` ends it. So `[][?language == 'R']`
#' filters each flattened element, which is rarely meant, while
#' `[] | [?language == 'R']` filters the flattened array. Likewise
#' `[*].tags[0]` is the first tag of each element, and `[*].tags | [0]` the
#' tags of the first one.
#'
#' @section The 26 functions:
#' Arguments are checked as the expression compiles where they are
#' literals, and as it runs otherwise; `&expr` is an expression evaluated
#' for each element.
#'
#' `r function_help_table()`
#'
#' @section Limits:
#' An expression may nest at most 1024 levels deep (brackets, braces,
#' calls, `!`, and the steps of a chain such as `a.b.c`), and so may a
#' result; R values hold at most 128 levels, since jsonlite builds them by
#' recursion. A deeper result fails as its document does.
#'
#' An expression may also not copy its input more than 65,536 times (or, if
#' longer, more times than it has characters): each item of a multi-select
#' list or hash copies its input, and what follows runs on every copy, so
#' `[@, @][].` written forty times would ask for 2^40 copies. Such an
#' expression is refused with a mark under the part that passes the limit.
#' Below it, time and memory grow with the document times that factor, but
#' for a `join()` whose separator comes from the document and a variable
#' holding the document used in a projection. For expressions written by
#' other people, use a [jmespath_budget()].
#'
#' @name jmespath_expressions
#' @seealso [jmespath_search()]; [jmespath_releases] for what each jsoncons
#'   release mends, refuses and answers differently.
#' @examples
#' repos <- '[{"name": "a", "language": "R", "stars": 80},
#'            {"name": "b", "language": "C", "stars": 12}]'
#' jmespath_search(repos, "[?language == 'R'].name")
#' jmespath_search(repos, "[?stars > `50`].name")
#' jmespath_search(repos, "sort_by(@, &stars)[*].name")
#' jmespath_search(repos, "[*].name | [0]")
NULL

function_help_table <- function() {
  rows <- sprintf("| `%s` | %s |", standard_functions$signature, standard_functions$returns)
  paste(c("| function | returns |", "|---|---|", rows), collapse = "\n")
}

# The standard function closest to an unknown `name`, or NULL: the one that
# it begins, or one a few letters away.
closest_function <- function(name) {
  names <- standard_functions$name
  begun <- names[startsWith(names, tolower(name))]
  if (length(begun) == 1) return(begun)
  distance <- utils::adist(name, names, ignore.case = TRUE)[1, ]
  best <- which.min(distance)
  if (distance[[best]] <= max(1, nchar(name) %/% 3)) names[[best]]
}
