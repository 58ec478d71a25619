#' @keywords internal
"_PACKAGE"

#' @useDynLib vellomar, .registration = TRUE
NULL

.onLoad <- function(libname, pkgname) {
  reg.finalizer(the_pool, function(pool) stop_pool(), onexit = TRUE)
}

.onUnload <- function(libpath) {
  stop_pool()
}
