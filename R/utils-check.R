# Argument checks. Each names the argument and says what arrived, and signals
# a condition of class `vellomar_error_argument`.

describe_value <- function(x) {
  if (is.null(x)) return("`NULL`")
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  if (is.list(x)) return("a list")
  if (is.atomic(x) && length(x) == 1 && is.na(x)) return("`NA`")
  if (length(x) == 1) {
    one <- c(character = "a string", double = "a number", integer = "an integer",
             logical = "a logical value")
    return(if (typeof(x) %in% names(one)) one[[typeof(x)]] else paste("an object of type", typeof(x)))
  }
  vector <- c(character = "a character vector", double = "a numeric vector",
              integer = "an integer vector", logical = "a logical vector")
  kind <- if (typeof(x) %in% names(vector)) vector[[typeof(x)]] else paste("an object of type", typeof(x))
  paste(kind, "of length", length(x))
}

# Character subclasses (glue strings, fs paths) are strings too.
check_string <- function(x, arg, call) {
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    abort_argument(sprintf("`%s` must be a single string, not %s.", arg, describe_value(x)), call)
  }
}

check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort_argument(sprintf("`%s` must be `TRUE` or `FALSE`, not %s.", arg, describe_value(x)), call)
  }
}

check_json_text <- function(x, call) {
  if (!is.character(x) || is.factor(x)) {
    abort_argument(paste0(
      "`json` must be a character vector of JSON text, not ", describe_value(x), ".\n",
      "Turn R values into JSON text first, for example with `jsonlite::toJSON()`."
    ), call)
  }
}

# A count such as `chunk_size`: a whole number from 1 to `most`.
check_count <- function(x, arg, most, call) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x < 1 || x > most ||
      x != trunc(x)) {
    abort_argument(sprintf("`%s` must be a whole number from 1 to %s, not %s.", arg,
                           format(most, big.mark = ",", scientific = FALSE),
                           if (is.numeric(x) && length(x) == 1 && !is.na(x)) format(x) else describe_value(x)),
                   call)
  }
  as.integer(x)
}

check_choice <- function(x, choices, arg, call) {
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% choices) {
    abort_argument(sprintf(
      "`%s` must be one of %s, not %s.", arg,
      paste0('"', choices, '"', collapse = " or "),
      if (is.character(x) && length(x) == 1 && !is.na(x)) paste0('"', x, '"') else describe_value(x)
    ), call)
  }
  x
}

# One expression, or a named vector of them (a data frame's columns).
check_expressions <- function(x, call) {
  named <- !is.null(names(x))
  if (!is.character(x) || length(x) == 0 || anyNA(x) || (length(x) > 1 && !named)) {
    abort_argument(sprintf(
      "`expression` must be a single string, or a named character vector for a data frame, not %s.",
      describe_value(x)), call)
  }
  if (named && (any(!nzchar(names(x))) || anyDuplicated(names(x)))) {
    abort_argument("The names of `expression` must be unique and not empty: they name the columns.", call)
  }
  if (!all(validUTF8(x))) abort_argument("`expression` must be valid UTF-8.", call)
  columns <- names(x)
  x <- as.character(x)
  names(x) <- columns
  x
}

# `workers`: a count of vellomar's own workers, "auto" for one per core,
# or "mirai" (or "mirai:<profile>") for the daemons of a mirai compute
# profile, one share for each daemon connected.
check_workers <- function(workers) {
  if (is.character(workers) && length(workers) == 1 && !is.na(workers)) {
    if (workers == "auto") return(list(count = max(1L, parallel::detectCores(), na.rm = TRUE)))
    if (grepl("^mirai(:.+)?$", workers)) return(mirai_workers(sub("^mirai:?", "", workers)))
    abort_argument(sprintf(
      "`workers` must be a whole number, \"auto\" or \"mirai\", not \"%s\".", workers), NULL)
  }
  list(count = check_count(workers, "workers", most = 1024, call = NULL))
}

# `records`: NULL, or one expression; the records' rows need the columns of
# named expressions.
check_records <- function(records, expression) {
  if (is.null(records)) return(NULL)
  check_string(records, "records", call = NULL)
  if (is.null(names(expression))) {
    abort_argument(paste("`records` needs named expressions, one per column of the rows:",
                         "`expression = c(name = \"name\", id = \"id\")`."), NULL)
  }
  if (any(names(expression) %in% c("document", "line"))) {
    abort_argument("With `records`, the columns `document` and `line` name where each row came from: rename that expression.", NULL)
  }
  as.character(records)
}

# `col_types`: NULL, or the type of each column of named expressions, one
# per column in order (also as readr's compact string, such as "icd"), or
# by name, the others guessed. Types by name or by readr's letter.
check_col_types <- function(col_types, columns, as) {
  if (is.null(col_types)) return(NULL)
  if (is.null(columns)) {
    abort_argument("`col_types` types the columns of named expressions; `expression` has no names.", NULL)
  }
  if (as != "R") abort_argument("`col_types` types R values: use it with `as = \"R\"`.", NULL)
  if (is.list(col_types) && !is.data.frame(col_types) && all(vapply(col_types, is_one_string, logical(1)))) {
    col_types <- unlist(col_types)
  }
  if (!is.character(col_types) || length(col_types) == 0 || anyNA(col_types)) {
    abort_argument(sprintf("`col_types` must be a character vector of column types, not %s.",
                           describe_value(col_types)), NULL)
  }
  named <- !is.null(names(col_types))
  if (!named && length(col_types) == 1 && length(columns) > 1 && nchar(col_types) == length(columns)) {
    col_types <- strsplit(col_types, "")[[1]]
  }
  if (!named && length(col_types) != length(columns)) {
    abort_argument(sprintf(paste("`col_types` must give a type for each of the %d columns, or one letter each",
                                 "in one string, or name the columns it types; not %s."),
                           length(columns), describe_value(col_types)), NULL)
  }
  if (!named) names(col_types) <- columns
  unknown <- setdiff(names(col_types), columns)
  if (length(unknown) > 0) {
    abort_argument(sprintf("`col_types` names %s, which %s no column: the columns are %s.",
                           quoted_list(unknown), if (length(unknown) == 1) "is" else "are",
                           quoted_list(columns)), NULL)
  }
  full <- ifelse(col_types %in% names(type_letters), col_types, names(type_letters)[match(col_types, type_letters)])
  if (anyNA(full)) {
    abort_argument(sprintf("`col_types` must hold %s (or readr's letters %s), not %s.",
                           quoted_list(names(type_letters), '"'), quoted_list(stats::na.omit(type_letters), '"'),
                           quoted_list(col_types[is.na(full)], '"')), NULL)
  }
  types <- stats::setNames(rep("guess", length(columns)), columns)
  types[names(col_types)] <- full
  types
}

type_letters <- c(guess = "?", logical = "l", integer = "i", double = "d", character = "c", list = NA)

is_one_string <- function(x) is.character(x) && length(x) == 1

quoted_list <- function(x, quote = "`") paste0(quote, x, quote, collapse = ", ")

# The arguments jmespath_search() and jmespath_file() share, checked: the
# `expression`, `records`, `on_error`, `as`, `simplify`, `col_types`,
# `null`, and the `workers` count with the `mirai` profile, if any. `as`
# defaults to R values for named expressions.
check_query_arguments <- function(expression, on_error, as, simplify, null, workers, budget, as_given,
                                  records = NULL, col_types = NULL) {
  expression <- check_expressions(expression, call = NULL)
  records <- check_records(records, expression)
  on_error <- check_choice(on_error, c("stop", "na"), "on_error", call = NULL)
  as <- if (!as_given && !is.null(names(expression))) "R" else check_choice(as, c("string", "R"), "as", call = NULL)
  check_flag(simplify, "simplify", call = NULL)
  col_types <- check_col_types(col_types, names(expression), as)
  null <- check_choice(null, c("na", "text"), "null", call = NULL)
  workers <- check_workers(workers)
  if (!is.null(budget) && !is.null(workers$mirai)) {
    abort_argument(paste(
      "A budget stops its query by stopping the process that runs it, which vellomar can do only",
      "with its own workers: use `workers =` a number with `budget`, not mirai daemons."), NULL)
  }
  list(expression = expression, records = records, on_error = on_error, as = as, simplify = simplify,
       col_types = col_types, null = null, workers = workers$count, mirai = workers$mirai)
}
