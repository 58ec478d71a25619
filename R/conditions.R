# Conditions signalled by the package. Every error has class `vellomar_error`
# and a more specific one, and no call: the message says what went wrong.

# `...` holds further fields, such as the `line` of a file.
query_error <- function(message, where = NULL, index = NULL, name = NULL,
                        kind = "vellomar_error_query", ...) {
  full <- if (is.null(where)) message else paste0(where, ": ", message)
  errorCondition(full, class = c(kind, "vellomar_error"), call = NULL,
                 reason = message, index = index, name = name, ...)
}

failure_warning <- function(count, total, first_where, first_message) {
  first <- if (is.null(first_where)) first_message else paste0(first_where, ": ", first_message)
  warningCondition(
    sprintf("%d of %d %s failed and gave `NA`; the first: %s",
            count, total, if (total == 1) "document" else "documents", first),
    class = c("vellomar_warning_failures", "vellomar_warning"), call = NULL,
    count = count
  )
}
