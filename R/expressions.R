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
#' @section The 26 functions:
#' Arguments are checked as the expression compiles where they are
#' literals, and as it runs otherwise; `&expr` is an expression evaluated
#' for each element.
#'
#' | function | returns |
#' |---|---|
#' | `abs(number)` | number |
#' | `avg(array of numbers)` | number |
#' | `ceil(number)`, `floor(number)` | number |
#' | `contains(array or string, any)` | boolean |
#' | `ends_with(string, string)`, `starts_with(string, string)` | boolean |
#' | `join(string, array of strings)` | string |
#' | `keys(object)`, `values(object)` | array |
#' | `length(string, array or object)` | number |
#' | `map(&expr, array)` | array |
#' | `max(array of numbers or strings)`, `min(...)` | number or string |
#' | `max_by(array, &expr)`, `min_by(array, &expr)` | element |
#' | `merge(object, ...)` | object |
#' | `not_null(any, ...)` | the first argument not null |
#' | `reverse(string or array)` | string or array |
#' | `sort(array of numbers or strings)` | array |
#' | `sort_by(array, &expr)` | array |
#' | `sum(array of numbers)` | number |
#' | `to_array(any)`, `to_number(any)`, `to_string(any)` | array, number or string |
#' | `type(any)` | string |
#'
#' @name jmespath_expressions
#' @seealso [jmespath_search()], whose *Expressions* section says how
#'   vellomar reads an expression and what jsoncons does not evaluate as the
#'   language does.
#' @examples
#' repos <- '[{"name": "a", "language": "R", "stars": 80},
#'            {"name": "b", "language": "C", "stars": 12}]'
#' jmespath_search(repos, "[?language == 'R'].name")
#' jmespath_search(repos, "[?stars > `50`].name")
#' jmespath_search(repos, "sort_by(@, &stars)[*].name")
NULL
