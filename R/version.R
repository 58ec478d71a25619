#' Version of the jsoncons library compiled into vellomar
#'
#' @return A single string, `"major.minor.patch"`.
#' @export
#' @examples
#' jsoncons_version()
jsoncons_version <- function() {
  .Call(`_vellomar_cpp_version`)
}
