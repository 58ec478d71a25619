# The shaper: turns the engine's cells into the result the user asked for
# (text, R values, a data frame), with the types of `col_types` and the
# failures record.

# The end of every query: the values that do not fit `col_types`, one
# warning for the failures, and the result's shape. `label(i)` names
# document i; in files, documents are known by their `line`. The budget
# is checked between the steps, which run here in the session.
finish_query <- function(results, plan, label, labels = NULL, index = "index", budget = NULL) {
  results$kinds <- kind_names(results$kinds)
  check_session(budget)
  if (!is.null(plan$col_types)) results <- type_misfits(results, plan, label, index)
  check_session(budget)
  warn_failures(results$failures, result_rows(results), label, plan$query)
  shape_results(results, plan, labels, index, budget)
}

# The parts of a query of `n` documents as one result, a row per document
# (with records, a row per record) in order.
place_parts <- function(parts, n, query) {
  # records: rows follow the records, not the documents; parts that answer
  # for every document in turn (no document missing) are bound as they are
  if (!is.null(query$records) || answer_in_turn(parts, n)) return(bind_results(parts, query))
  k <- length(query$expressions)
  results <- list(texts = if (!query$values) matrix(NA_character_, n, k),
                  kinds = if (has_kinds(query)) matrix(kind_codes("missing"), n, k),
                  cells = if (query$values) bind_cells(parts, k),
                  failures = new_failures())
  for (part in parts) {
    if (!query$values) results$texts[part$rows, ] <- part$texts
    if (has_kinds(query)) results$kinds[part$rows, ] <- part$kinds
    results$failures <- Map(c, results$failures, part$failures)
  }
  results
}

# Whether `parts` answer for documents 1 to `n`, each in turn; a part's
# rows ascend, so its first and last tell.
answer_in_turn <- function(parts, n) {
  done <- 0L
  for (part in parts) {
    rows <- part$rows
    m <- length(rows)
    if (m > 0L && (rows[[1L]] != done + 1L || rows[[m]] != done + m)) return(FALSE)
    done <- done + m
  }
  done == n
}

# The results of consecutive runs of documents, in order, as one.
bind_results <- function(parts, query) {
  k <- length(query$expressions)
  matrices <- function(field, empty) do.call(rbind, c(list(empty), lapply(parts, `[[`, field)))
  list(texts = if (!query$values) matrices("texts", matrix(NA_character_, 0, k)),
       kinds = if (has_kinds(query)) matrices("kinds", matrix(integer(), 0, k)),
       cells = if (query$values) bind_cells(parts, k),
       document = if (!is.null(query$records)) as.integer(unlist(lapply(parts, `[[`, "document"))),
       lines = unlist(lapply(parts, `[[`, "lines")),
       failures = Reduce(function(a, b) Map(c, a, b), lapply(parts, `[[`, "failures"), new_failures()))
}

# The converted cells of each of `k` columns over consecutive `parts`, as
# one: each field joined once.
bind_cells <- function(parts, k) {
  if (length(parts) == 0) return(vector("list", k))
  lapply(seq_len(k), function(j) {
    columns <- lapply(parts, function(part) part$cells[[j]])
    fields <- names(columns[[1]])
    stats::setNames(lapply(fields, function(f) do.call(c, lapply(columns, `[[`, f))), fields)
  })
}

result_rows <- function(results) nrow(results$kinds %||% results$texts)

# Whether the engine's parts say what each cell is: JSON results do, until
# they are made text.
has_kinds <- function(query) query$json_results && !isTRUE(query$as_text)

# Marks the cells that do not fit their column's type (`misfit`); the first
# is an error, or with on_error = "na" each is a failure.
type_misfits <- function(results, plan, label, index) {
  types <- plan$col_types
  rows <- result_rows(results)
  results$misfit <- vapply(seq_along(types), function(j) {
    !fits_type(results$kinds[, j], results$cells[[j]], types[[j]])
  }, logical(rows))
  dim(results$misfit) <- c(rows, length(types))
  bad <- which(results$misfit, arr.ind = TRUE)
  if (nrow(bad) == 0) return(results)
  bad <- bad[order(bad[, 1], bad[, 2]), , drop = FALSE]
  documents <- results$document %||% results$lines %||% seq_len(rows)
  records <- if (!is.null(plan$query$records)) stats::ave(seq_len(rows), documents, FUN = seq_along)
  record <- if (is.null(records)) rep(NA_integer_, nrow(bad)) else records[bad[, 1]]
  columns <- plan$query$columns[bad[, 2]]
  messages <- misfit_message(results$kinds[bad], types[bad[, 2]])
  i <- documents[bad[, 1]]
  if (plan$on_error == "stop") {
    where <- cell_label(record_label(label(i[[1]]), record[[1]]), columns[[1]])
    stop(query_error(messages[[1]], where, index = i[[1]], column = columns[[1]],
                     kind = "type", type = types[[bad[1, 2]]],
                     line = if (index == "line") i[[1]]))
  }
  failures <- results$failures
  failures <- list(index = c(failures$index, i), record = c(failures$record, record),
                   column = c(failures$column, columns), message = c(failures$message, messages))
  order <- order(failures$index, failures$record)
  results$failures <- lapply(failures, function(x) x[order])
  results
}

# Text results, a column of R values, or with named expressions a data
# frame, a row per document. Failures are kept in the attribute "failures".
shape_results <- function(results, plan, labels, index = "index", budget = NULL) {
  query <- plan$query
  column <- function(j) {
    check_session(budget)
    if (!is.null(plan$col_types)) {
      values <- typed_values(results$cells[[j]], results$kinds[, j], plan$col_types[[j]], plan$simplify)
      values[results$misfit[, j]] <- NA
      values
    } else if (plan$as == "R") {
      cells_to_values(results$cells[[j]], results$kinds[, j], plan$simplify)
    } else {
      results$texts[, j]
    }
  }
  if (is.null(query$columns)) {
    out <- column(1)
    names(out) <- labels
  } else {
    out <- lapply(seq_along(query$columns), column)
    names(out) <- query$columns
    # rows from the records of one document need no column saying which
    if (!is.null(query$records) && !plan$one_document) {
      out <- c(stats::setNames(list(results$document), if (index == "line") "line" else "document"), out)
    }
    out <- structure(out, class = "data.frame", row.names = .set_row_names(result_rows(results)))
  }
  check_session(budget)
  with_failures(out, results$failures, query, index, results$lines)
}

# --- cells to R values --------------------------------------------------------

# The writer starts the JSON of every non-string value with one of these
# characters; a result text that starts otherwise can only be a bare string.
may_be_json <- function(texts) {
  grepl("^[-[{\"0-9tfn]", texts)
}

# What each JSON text is: "missing" (NA: a missing or failed document),
# "null", "logical", "number", "big" (an integer beyond 2^53), "string" or
# "nested".
# A cell of the bare expression (`bare`) is a string unless it reads as JSON.
# `texts` are the cells of a matrix with a row for each of `documents`,
# which were asked `expressions`.
value_kinds <- function(texts, bare, documents = NULL, expressions = character()) {
  kinds <- unname(kind_by_first[substr(texts, 1L, 1L)])
  kinds[is.na(kinds)] <- "missing"
  # only 16 characters or more can be an integer beyond 2^53
  numbers <- which(kinds == "number")
  long <- numbers[nchar(texts[numbers], "bytes") >= 16L]
  long <- long[grepl("^-?[0-9]+$", texts[long])]
  kinds[long[is_big_integer(texts[long])]] <- "big"
  if (writer_quotes_big_integers()) {
    strings <- which(kinds == "string")
    quoted <- strings[grepl("^\"-?[0-9]{20,}\"$", texts[strings])]
    kinds[quoted[may_be_quoted_integer(quoted, documents, expressions)]] <- "big"
  }
  if (any(bare)) {
    text <- bare & !is.na(texts) & !(may_be_json(texts) & validate_json(texts))
    kinds[text] <- "text"
  }
  kinds
}

# The kind of a JSON text by its first character; JSON that starts with
# "-" can only be a number.
kind_by_first <- c(n = "null", t = "logical", f = "logical", "\"" = "string", "[" = "nested",
                   "{" = "nested", "-" = "number", stats::setNames(rep("number", 10), 0:9))

# Kinds go from the engine to the shaper (from workers too) as integer
# codes, which cost a tenth of their names to send (bench/README.md).
kind_levels <- c("missing", "null", "logical", "number", "big", "string", "nested", "text")

kind_codes <- function(kinds) {
  codes <- match(kinds, kind_levels)
  dim(codes) <- dim(kinds)
  codes
}

kind_names <- function(codes) {
  if (is.null(codes)) return(NULL)
  kinds <- kind_levels[codes]
  dim(kinds) <- dim(codes)
  kinds
}

validate_json <- function(texts) {
  vapply(texts, function(t) isTRUE(jsonlite::validate(t)), logical(1), USE.NAMES = FALSE)
}

# Before jsoncons 1.0 the writer quotes an integer beyond 64 bits inside
# arrays and objects, as R values are asked, so quoted digits may be a
# string or such a number. Only a number written in the document or a
# literal of the expression can be one, so the cells (by index) whose
# document and expressions hold no unquoted run of 20 digits are strings.
# Digits after other text inside a string look unquoted here, and leave the
# cell read as a number.
may_be_quoted_integer <- function(cells, documents, expressions) {
  if (length(cells) == 0 || is.null(documents) || any(has_unquoted_digits(expressions))) {
    return(rep(TRUE, length(cells)))
  }
  rows <- (cells - 1L) %% length(documents) + 1L
  vapply(rows, function(r) has_unquoted_digits(documents[[r]]), logical(1))
}

has_unquoted_digits <- function(text) grepl("(^|[^\"0-9-])-?[0-9]{20}", text, useBytes = TRUE)

is_big_integer <- function(digits) {
  digits <- sub("^-", "", digits)
  nchar(digits) > 16 | (nchar(digits) == 16 & digits > "9007199254740992")
}

# JSON string texts to R strings; only those with escapes need a parser.
decode_strings <- function(texts) {
  out <- substr(texts, 2L, nchar(texts) - 1L)
  escaped <- grepl("\\", texts, fixed = TRUE)
  if (any(escaped)) {
    out[escaped] <- unlist(jsonlite::parse_json(paste0("[", paste(texts[escaped], collapse = ","), "]")))
  }
  Encoding(out) <- "UTF-8"
  out
}

# Result texts as the user sees them with as = "string": strings bare,
# everything else JSON, and null as NA unless `null = "text"`.
cells_to_text <- function(texts, kinds, null) {
  out <- texts
  strings <- kinds %in% c("string", "big") & startsWith(texts, "\"")
  out[strings] <- decode_strings(texts[strings])
  if (null == "na") out[kinds == "null"] <- NA
  out
}

# A column of cells made ready for R where the results are made (in the
# workers, with several): the scalars of each kind converted, and nested
# values read. Numbers are read too, and their texts kept as one string
# (a number's text holds no space), which is cheap to send: whether a
# number keeps its digits depends on the whole column (see
# cells_to_values()) and on `col_types`.
convert_cells <- function(texts, kinds, simplify) {
  nested <- kinds == "nested"
  numbers <- texts[kinds %in% c("number", "big")]
  list(logical = texts[kinds == "logical"] == "true",
       numbers = if (length(numbers) > 0) paste(numbers, collapse = " ") else character(),
       values = as_number(texts[kinds == "number"]),
       string = decode_strings(texts[kinds == "string"]),
       text = texts[kinds == "text"],
       nested = if (any(nested)) json_to_values(texts[nested], simplify) else list())
}

# One R value per cell, from the column's `kinds` and its converted
# `cells`. Where every value is a scalar of one type, an atomic vector with
# NA for null, missing and failed ones (integers with doubles make doubles;
# big integers make the vector character, keeping every digit); otherwise a
# list with NULL for those, each element converted as jsonlite converts the
# document's own value.
cells_to_values <- function(cells, kinds, atomic) {
  present <- setdiff(unique(kinds), c("missing", "null"))
  if (atomic && "big" %in% present && all(present %in% c("number", "big"))) {
    # numbers beside a big integer keep the text they were written with
    kinds[kinds == "number"] <- "big"
    present <- "big"
  }
  scalars <- function(kind) {
    switch(kind,
      logical = cells$logical,
      number = cells$values,
      string = cells$string,
      text = cells$text,
      big = number_digits(number_texts(cells)[kinds[kinds %in% c("number", "big")] == "big"])
    )
  }
  atomic <- atomic && !"nested" %in% present &&
    (length(present) <= 1 || all(present %in% c("string", "text", "big")))
  if (atomic) {
    # cells of one kind throughout are their values as they stand
    if (length(present) == 1) {
      values <- scalars(present)
      if (length(values) == length(kinds)) return(as.vector(values))
    }
    out <- rep(NA, length(kinds))
    for (kind in present) {
      if (kind %in% c("string", "text", "big")) out <- as.character(out)
      values <- scalars(kind)
      if (is.double(values)) out <- as.double(out)
      out[kinds == kind] <- values
    }
    return(out)
  }
  out <- vector("list", length(kinds))
  for (kind in setdiff(present, "nested")) out[kinds == kind] <- as.list(scalars(kind))
  out[kinds == "nested"] <- cells$nested
  typed_empty_arrays(out)
}

# A column of the type `col_types` asks for. Cells that do not fit it (see
# fits_type()) come out NA here; the caller has made them failures.
typed_values <- function(cells, kinds, type, simplify) {
  if (type %in% c("guess", "list")) return(cells_to_values(cells, kinds, simplify && type == "guess"))
  numbers <- kinds %in% c("number", "big")
  digits <- number_digits(number_texts(cells))
  out <- switch(type, logical = NA, integer = NA_integer_, double = NA_real_, character = NA_character_)
  out <- rep(out, length(kinds))
  switch(type,
    logical = out[kinds == "logical"] <- cells$logical,
    integer = out[numbers] <- suppressWarnings(as.integer(ifelse(fits_integer(digits), digits, NA))),
    double = out[numbers] <- as.numeric(digits),
    character = {
      out[kinds == "string"] <- cells$string
      out[kinds == "text"] <- cells$text
      out[numbers] <- digits
      out[kinds == "logical"] <- ifelse(cells$logical, "true", "false")
    })
  out
}

# Which cells fit `type`: null and missing ones fit any; a character column
# takes every scalar, as its JSON text.
fits_type <- function(kinds, cells, type) {
  fits <- kinds %in% c("missing", "null")
  switch(type,
    guess = , list = fits[] <- TRUE,
    logical = fits[kinds == "logical"] <- TRUE,
    double = fits[kinds %in% c("number", "big")] <- TRUE,
    character = fits[kinds != "nested"] <- TRUE,
    integer = fits[kinds %in% c("number", "big")] <- fits_integer(number_digits(number_texts(cells))))
  fits
}

# The texts of a column's numbers, in order.
number_texts <- function(cells) unlist(strsplit(cells$numbers, " ", fixed = TRUE))

# A number's text without the quotes 0.168's writer puts around a big one.
number_digits <- function(numbers) gsub("\"", "", numbers, fixed = TRUE)

fits_integer <- function(digits) {
  grepl("^-?[0-9]{1,10}$", digits) & suppressWarnings(abs(as.numeric(digits))) <= .Machine$integer.max
}

# What a cell that does not fit is, for the failure's message.
misfit_message <- function(kinds, types) {
  what <- c(logical = "a boolean", number = "a number", big = "a number", string = "a string",
            text = "a string", nested = "an array or object")[kinds]
  what[types == "integer" & kinds %in% c("number", "big")] <- "a number that is no integer within R's range"
  sprintf("%s where `col_types` asks for \"%s\"", what, types)
}

# In a list whose arrays are all vectors of one type, an empty array is an
# empty vector of that type rather than `list()`, so that the list unnests
# as one type (tidyr::unnest_longer()).
typed_empty_arrays <- function(values) {
  empty <- vapply(values, function(v) is.list(v) && !is.data.frame(v) && length(v) == 0, logical(1))
  if (!any(empty)) return(values)
  others <- values[!empty & !vapply(values, is.null, logical(1))]
  if (length(others) == 0 || !all(vapply(others, is.atomic, logical(1)))) return(values)
  types <- unique(vapply(others, typeof, character(1)))
  if (length(types) == 1) values[empty] <- list(vector(types, 0))
  values
}

# jsonlite's reading of a number on its own: integers in R's range as
# integer, every other number as double.
as_number <- function(texts) {
  # a JSON number is written as an integer when it has no fraction or
  # exponent; beyond R's integers it is a double
  if (!any(grepl("[.eE]", texts, perl = TRUE))) {
    values <- suppressWarnings(as.integer(texts))
    if (!anyNA(values)) return(values)
  }
  as.numeric(texts)
}

# The R values of JSON texts, each as jsonlite reads it on its own: they
# are read in one pass as the members of one object, which jsonlite
# simplifies one by one. jsonlite keeps integers of the int64 range beyond
# 2^53 as character with `bigint_as_char`, but reads longer ones as doubles,
# losing digits: integers of 19 or more digits are quoted first so that
# they stay exact too.
json_to_values <- function(texts, simplify) {
  text <- paste0("{", paste0("\"", seq_along(texts), "\":", texts, collapse = ","), "}")
  if (grepl("[0-9]{19}", text)) {
    tokens <- gregexpr('"(?:[^"\\\\]|\\\\.)*"|(?<![.0-9])-?[0-9]{19,}(?![.0-9eE])', text, perl = TRUE)
    regmatches(text, tokens) <- lapply(regmatches(text, tokens), function(token) {
      ifelse(startsWith(token, "\""), token, paste0("\"", token, "\""))
    })
  }
  unname(jsonlite::parse_json(text, simplifyVector = simplify, bigint_as_char = TRUE))
}
