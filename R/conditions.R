# Conditions signalled by the package, by kind: the classes of each, the
# most specific first. Every error also has class `vellomar_error` and every
# warning `vellomar_warning`; none has a call, as the message says what went
# wrong.
condition_classes <- list(
  argument = "vellomar_error_argument",
  budget = "vellomar_error_budget",
  dependency = "vellomar_error_dependency",
  expression = "vellomar_error_expression",
  file = "vellomar_error_file",
  query = "vellomar_error_query",
  release = "vellomar_error_release",
  type = "vellomar_error_type",
  worker = "vellomar_error_worker",
  damaged = "vellomar_warning_damaged",
  failures = "vellomar_warning_failures",
  quoted_name = "vellomar_warning_quoted_name",
  records = "vellomar_warning_records"
)

# The one constructor: a condition of `kind` (several kinds, the most
# specific first, for a condition of more than one), with the fields `...`.
new_condition <- function(kind, message, ..., call = NULL) {
  classes <- unlist(condition_classes[kind], use.names = FALSE)
  if (startsWith(classes[[1]], "vellomar_warning")) {
    warningCondition(message, ..., class = c(classes, "vellomar_warning"), call = call)
  } else {
    errorCondition(message, ..., class = c(classes, "vellomar_error"), call = call)
  }
}

abort_argument <- function(message, call) stop(new_condition("argument", message, call = call))

# A result R cannot hold as it is (an escaped NUL, nesting too deep): the
# engine's own failure of that result, which no other form of the question
# would mend. It never reaches the user as it is: it becomes the reason of a
# query error or of a failure.
result_limit <- function(message) errorCondition(message, class = "vellomar_result_limit")

# A package that a feature needs and that is not installed.
abort_dependency <- function(feature, package, purpose = "") {
  stop(new_condition("dependency", sprintf("%s needs the %s package%s; install it with `install.packages(\"%s\")`.",
                                           feature, package, purpose, package)))
}

# A failure of a query, at `where` (a document, a line, a column), with the
# module's `message` as its `reason`. `...` holds further fields, such as
# the `line` of a file. What the jsoncons release compiled in refuses to
# evaluate is also of kind "release".
query_error <- function(message, where = NULL, index = NULL, name = NULL, kind = "query", ...) {
  full <- if (is.null(where)) message else paste0(where, ": ", message)
  if (startsWith(message, "Not evaluated: jsoncons ")) kind <- c("release", kind)
  condition <- new_condition(kind, full, reason = message, index = index, name = name, ...)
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
  fault <- error_position(message, expression)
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
error_position <- function(message, expression) {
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
  fault <- error_position(message, expression)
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
    warning(new_condition("quoted_name", sprintf("%s The expression compares with the field; for the text: %s",
                                                 hint, meant), name = name))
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

failure_warning <- function(count, total, what, first_where, first_message) {
  first <- if (is.null(first_where)) first_message else paste0(first_where, ": ", first_message)
  if (total == 1) what <- sub("s$", "", what)
  new_condition("failures", sprintf("%d of %d %s failed and gave `NA`; the first: %s", count, total, what, first),
                count = count)
}
