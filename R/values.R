# Result text to R values (as = "R").

check_jsonlite <- function() {
  if (!requireNamespace("jsonlite", quietly = TRUE)) {
    stop(errorCondition(
      "`as = \"R\"` needs the jsonlite package; install it with `install.packages(\"jsonlite\")`.",
      class = c("vellomar_error_dependency", "vellomar_error"), call = NULL
    ))
  }
}

# The writer starts the JSON of every non-string value with one of these
# characters; a result text that starts otherwise can only be a bare string.
may_be_json <- function(texts) {
  grepl("^[-[{\"0-9tfn]", texts)
}

# One R value per text; `json` and `expression` are asked again, with the
# expression wrapped in type(), for texts that may be JSON or a string.
texts_to_values <- function(texts, json, expression, simplify) {
  values <- vector("list", length(texts))
  missing <- is.na(texts)
  values[missing] <- list(NA)
  ambiguous <- !missing & may_be_json(texts)
  values[!missing & !ambiguous] <- as.list(texts[!missing & !ambiguous])
  if (any(ambiguous)) {
    type_expression <- paste0("type((", expression, "))")
    for (i in which(ambiguous)) {
      type <- .Call(`_vellomar_cpp_jmespath`, json[[i]], type_expression)
      values[i] <- list(if (type == "string") {
        texts[[i]]
      } else {
        json_to_value(texts[[i]], simplify)
      })
    }
  }
  values
}

# jsonlite keeps integers of the int64 range beyond 2^53 as character with
# `bigint_as_char`, but reads longer ones as doubles, losing digits. Integers
# of 19 or more digits are quoted first so that they stay exact too.
json_to_value <- function(text, simplify) {
  if (grepl("[0-9]{19}", text)) {
    tokens <- gregexpr('"(?:[^"\\\\]|\\\\.)*"|(?<![.0-9])-?[0-9]{19,}(?![.0-9eE])', text, perl = TRUE)
    regmatches(text, tokens) <- lapply(regmatches(text, tokens), function(token) {
      ifelse(startsWith(token, "\""), token, paste0("\"", token, "\""))
    })
  }
  jsonlite::parse_json(text, simplifyVector = simplify, bigint_as_char = TRUE)
}
