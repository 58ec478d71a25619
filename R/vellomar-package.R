#' @keywords internal
"_PACKAGE"

#' @useDynLib vellomar, .registration = TRUE
NULL
