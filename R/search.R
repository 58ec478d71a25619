#' Evaluate a JMESPath expression against JSON text
#'
#' @param json A single JSON document as a string.
#' @param expression A JMESPath expression as a single string.
#' @return The result as a single string: a string result bare, anything else
#'   as compact JSON with object members ordered by key.
#' @export
#' @examples
#' jmespath_search('{"a": {"b": [1, 2, 3]}}', "a.b[1]")
jmespath_search <- function(json, expression) {
  .Call(`_vellomar_cpp_jmespath`, json, expression)
}
