# Records inside documents: with `records`, the named expressions apply to
# each record that the records expression selects in a document, a row per
# record. Each document is asked once, in one form that maps the row over
# its records; only a document that fails, or a cell that needs a second
# look, is asked again, a record and a cell at a time.

# The cells of a record's row are joined with a separator that JSON text
# never holds raw (the writer escapes every control character).
cell_separator <- "\x1f"

# The forms a records query sends, added to `query`.
records_query <- function(query, records) {
  check_expression_compiles(records, where = "`records`")
  rows <- paste0("not_null((", records, "), `[]`)")
  cells <- paste0("to_string(", as_json_result(query$expressions), ")")
  row <- if (length(cells) == 1) cells else paste0("join(`\"\\u001f\"`, [", paste(cells, collapse = ", "), "])")
  # with the count of records: jsoncons's map() leaves out null items, so a
  # document with a null record is asked again, a record at a time
  form <- paste0("[length(", rows, "), ", rows, " | map(&(", row, "), @)]")
  query$records <- list(
    expression = records,
    form = if (is.null(compile_error(form))) form else NA_character_,
    type = paste0("type(", rows, ")"),
    length = paste0("length(", rows, ")"),
    rows = rows)
  query
}

# Runs a records query on `documents`, the elements `todo` of the call's
# documents: `texts` and `kinds` (a row per record), the `document` each
# row came from, and `failures`.
query_records <- function(documents, todo, query, context) {
  k <- length(query$expressions)
  texts <- list()
  from <- list()
  failures <- new_failures()
  for (at in seq_along(documents)) {
    one <- document_records(documents[[at]], query)
    if (!is.null(one$failure)) {
      failures <- note_failures(failures, todo[[at]], list(one$failure), query, context,
                                columns = NA_character_)
      next
    }
    for (r in seq_len(nrow(one$cells))) {
      failures <- note_failures(failures, todo[[at]], one$errors[[r]], query, context, record = r)
    }
    texts[[length(texts) + 1L]] <- one$cells
    from[[length(from) + 1L]] <- rep(todo[[at]], nrow(one$cells))
  }
  texts <- do.call(rbind, c(list(matrix(NA_character_, 0, k)), texts))
  list(texts = texts, kinds = matrix(value_kinds(as.vector(texts), rep(FALSE, length(texts))), nrow(texts), k),
       document = as.integer(unlist(from)), failures = failures)
}

# One document's records: `cells` (a row per record, the JSON of each
# value without its brackets, NA where it failed) and `errors` (a list per
# record), or the `failure` of the whole document.
document_records <- function(document, query) {
  k <- length(query$expressions)
  answer <- if (!is.na(query$records$form)) {
    tryCatch(module_search(document, query$records$form), error = identity)
  }
  if (is.character(answer)) answer <- jsonlite::parse_json(answer)
  if (is.list(answer) && length(answer[[2]]) == answer[[1]]) {
    rows <- as.character(unlist(answer[[2]]))
    cells <- if (k == 1 || length(rows) == 0) {
      matrix(rows, length(rows), k)
    } else {
      matrix(unlist(strsplit(rows, cell_separator, fixed = TRUE)), ncol = k, byrow = TRUE)
    }
    errors <- rep(list(vector("list", k)), nrow(cells))
    # a NUL or a value too deep: that cell on its own
    again <- has_escaped_nul(cells)
    if (query$values) again[] <- again | seq_along(cells) %in% may_be_too_deep(cells)
    cells[] <- strip_brackets(cells)
    for (cell in which(again)) {
      r <- row(cells)[cell]
      j <- col(cells)[cell]
      text <- tryCatch(record_cell(document, query, r, j), error = identity)
      if (inherits(text, "error")) {
        cells[cell] <- NA_character_
        errors[[r]][[j]] <- text
      } else {
        cells[cell] <- text
      }
    }
    return(list(cells = cells, errors = errors))
  }
  records_one_by_one(document, query)
}

# The slow path, after the document's one call failed: what the records
# are, then each cell, so that each failure is its own.
records_one_by_one <- function(document, query) {
  k <- length(query$expressions)
  type <- tryCatch(module_search(document, query$records$type), error = identity)
  if (inherits(type, "error")) return(list(failure = type))
  if (type != "array") {
    return(list(failure = simpleError(sprintf("`records` gave %s %s, not an array",
                                            if (type %in% c("array", "object")) "an" else "a", type))))
  }
  n <- as.integer(module_search(document, query$records$length))
  cells <- matrix(NA_character_, n, k)
  errors <- rep(list(vector("list", k)), n)
  for (r in seq_len(n)) {
    for (j in seq_len(k)) {
      text <- tryCatch(record_cell(document, query, r, j), error = identity)
      if (inherits(text, "error")) errors[[r]][[j]] <- text else cells[r, j] <- text
    }
  }
  list(cells = cells, errors = errors)
}

# Expression j on record r of a document, as JSON without its brackets.
record_cell <- function(document, query, r, j) {
  expression <- query$expressions[[j]]
  text <- module_search(document, sprintf("%s | [%d] | [(%s)]", query$records$rows, r - 1L, expression))
  # a list is null only where its record is: ask the expression on null
  if (text == "null") text <- module_search(document, on_null_document(expression))
  text <- check_no_nul(text)
  if (query$values) text <- check_value_depth(text)
  strip_brackets(text)
}
