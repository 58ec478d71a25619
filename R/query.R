# The one path from the R functions to the module: every document reaches
# it through module_search(), one document per call.
module_search <- function(json, expression) {
  .Call(`_vellomar_cpp_jmespath`, json, expression)
}

# A compile error carries a position in the expression; evaluation errors,
# which depend on the document, do not. Probed on the document `null`.
compile_error <- function(expression) {
  probe <- tryCatch({
    module_search("null", expression)
    NULL
  }, error = identity)
  if (!is.null(probe) && grepl(" at line [0-9]+ and column [0-9]+$", conditionMessage(probe))) {
    probe
  }
}

check_expression_compiles <- function(expression, column = NULL,
                                      where = if (!is.null(column)) sprintf("Column `%s`", column)) {
  err <- compile_error(expression)
  if (is.null(err)) return(invisible())
  reason <- conditionMessage(err)
  err <- query_error(reason, where, column = column, kind = "expression")
  err$message <- paste0(err$message, expression_mark(reason, expression))
  stop(with_hint(err, expression_hint(expression, reason)))
}

# What a query asks of each document, and in which forms it is sent.
#
# With text results (one expression, as = "string") the expression goes as
# it is, and a string result comes back bare.
#
# With R values or several expressions the results must always be JSON, so
# that a string can be told from the JSON its text may look like. Each
# expression `e` is asked as `[(e)]`, a list of its one result: the answer
# is `[result]`, JSON whatever the result. A list is null only where the
# document is: there the cell is asked again as `map(&(e), `[null]`)`,
# which evaluates `e` on null. Several expressions go together as the list
# of those lists, `[[(e1)], [(e2)]]`, whose answer is split at "],[" (see
# split_rows()). Where a wrapped form does not compile (it is a few levels
# deeper, which counts toward the growth limit) the next smaller form
# is used; at the end of the line is the bare expression, whose text is
# then read by its look.
as_json_result <- function(expression) paste0("[(", expression, ")]")

on_null_document <- function(expression) paste0("map(&(", expression, "), `[null]`)")

# Compiled forms, NA where one does not compile.
compiling <- function(forms) ifelse(vapply(forms, function(e) is.null(compile_error(e)), logical(1)), forms, NA)

# The query for the arguments of new_query(), worked out once for the last
# few sets of arguments: working it out compiles the forms and tries them on
# the document null (in a worker, under a budget), and the same call is
# often made many times over (in a loop, in the explorer).
known_query <- function(args, budget) {
  for (entry in known_queries$entries) if (identical(entry$args, args)) return(entry$query)
  query <- run_jobs(list(job("new_query", args)), budget)[[1]]
  known_queries$entries <- c(list(list(args = args, query = query)), utils::head(known_queries$entries, 31L))
  query
}

known_queries <- new.env(parent = emptyenv())

new_query <- function(expressions, json_results, null = "na", values = FALSE, simplify = TRUE,
                      records = NULL) {
  query <- list(expressions = unname(expressions), columns = names(expressions),
                json_results = json_results, null = null, values = values, simplify = simplify)
  if (!json_results) return(query)
  for (j in seq_along(expressions)) check_expression_compiles(expressions[[j]], names(expressions)[j])
  query$cell <- compiling(as_json_result(query$expressions))
  query$null_cell <- compiling(on_null_document(query$expressions))
  row <- if (length(expressions) == 1) query$cell else paste0("[", paste(query$cell, collapse = ", "), "]")
  query$row <- if (!anyNA(query$cell) && is.null(compile_error(row))) row
  if (!is.null(records)) query <- records_query(query, records)
  query
}

# The JSON of one result, `[result]`: asked in its `cell` form, or on a
# null document (where that gives null) in its `null_cell` form. A form
# that did not compile is NA.
json_result <- function(document, cell, null_cell) {
  text <- module_search(document, cell)
  if (text != "null") return(text)
  if (is.na(null_cell)) stop("A result that could not be asked as JSON", call. = FALSE)
  module_search(document, null_cell)
}

# Rows that answer for a null document: a list asked of null is null.
null_rows <- function(rows) !is.na(rows) & rows == "null"

nul_message <- "String result contains an embedded NUL"

# jsonlite would end a string at an escaped NUL, as R strings must; such a
# result is an error, as a bare string one is in the module.
has_escaped_nul <- function(text) {
  grepl("(^|[^\\\\])(\\\\\\\\)*\\\\u0000", text, perl = TRUE)
}

check_no_nul <- function(text) {
  if (has_escaped_nul(text)) stop(nul_message, call. = FALSE)
  text
}

# jsonlite builds R values by recursion on R's C stack, which a result
# nested a few hundred levels deep overflows: R values hold results up to
# this depth, and deeper ones fail.
max_value_depth <- 128L

# Results that may be nested deeper, as asked in JSON (one level inside
# `[]`) or else as they are: they hold more opening brackets than that,
# strings included.
may_be_too_deep <- function(texts, wrapped = TRUE) {
  most <- max_value_depth + wrapped
  long <- which(!is.na(texts) & nchar(texts, "bytes") > 2L * most)
  long[nchar(gsub("[^[{]", "", texts[long], useBytes = TRUE), "bytes") > most]
}

json_depth <- function(text) {
  bare <- gsub('"(?:[^"\\\\]|\\\\.)*"', '""', text, perl = TRUE)
  marks <- regmatches(bare, gregexpr("[][{}]", bare))[[1]]
  max(0L, cumsum(ifelse(marks %in% c("[", "{"), 1L, -1L)))
}

# `text` is a result as asked in JSON, or (`wrapped = FALSE`) as it is.
check_value_depth <- function(text, wrapped = TRUE) {
  depth <- if (length(may_be_too_deep(text, wrapped)) > 0) json_depth(text) - wrapped else 0L
  if (depth > max_value_depth) {
    stop(sprintf("Result nested %d levels deep: R values hold at most %d levels", depth, max_value_depth),
         call. = FALSE)
  }
  text
}

# Runs the query on `documents`, the elements `todo` of the call's
# documents. One handler covers the loop,
# so a document costs little more than its `.Call`; a failure is handled
# behind it and the loop resumes at the next document.
#
# Returns, for those documents, `texts` (a matrix, a row per document and a
# column per expression: bare text, or with JSON results the JSON of each
# value), with JSON results their `kinds`, and `failures`. With on_error =
# "stop" the first failure is signalled, naming the document as `context`
# says.
query_documents <- function(documents, todo, query, context) {
  k <- length(query$expressions)
  texts <- matrix(NA_character_, length(todo), k)
  bare <- matrix(FALSE, length(todo), k)
  rows <- rep(NA_character_, length(todo))
  failures <- new_failures()
  form <- if (query$json_results) query$row else query$expressions
  # document `at` an expression at a time, after the error `err` of its row
  by_cells <- function(at, err = NULL) {
    one <- query_cells(documents[[at]], query, err)
    texts[at, ] <<- one$texts
    bare[at, ] <<- one$bare
    failures <<- note_failures(failures, todo[[at]], one$errors, query, context)
  }
  if (is.null(form)) {
    # the expressions cannot go together: each goes on its own
    for (at in seq_along(documents)) by_cells(at)
    return(list(texts = texts, kinds = result_kinds(texts, bare, query), failures = failures))
  }
  start <- 1L
  while (start <= length(documents)) {
    # module_search() written out: a function call per document costs more
    # than the module's own work on a small one (bench/README.md)
    err <- tryCatch({
      for (at in seq.int(start, length(documents))) {
        rows[[at]] <- .Call(`_vellomar_cpp_jmespath`, documents[[at]], form)
      }
      NULL
    }, error = identity)
    end <- if (is.null(err)) length(documents) else at - 1L
    # JSON results are looked at for an escaped NUL once per run of
    # documents, in order, before the failure that ended the run
    if (query$json_results && end >= start) {
      for (i in start - 1L + which(grepl("\\u0000", rows[start:end], fixed = TRUE))) {
        if (has_escaped_nul(rows[[i]])) {
          rows[[i]] <- NA_character_
          by_cells(i)
        }
      }
    }
    # ... for null documents, whose cells are asked again on null ...
    if (query$json_results && end >= start) {
      for (i in start - 1L + which(null_rows(rows[start:end]))) {
        rows[[i]] <- NA_character_
        by_cells(i)
      }
    }
    # ... and with R values, for results nested too deeply to become one
    if (query$values && end >= start) {
      for (i in start - 1L + may_be_too_deep(rows[start:end])) {
        rows[[i]] <- NA_character_
        by_cells(i)
      }
    }
    if (is.null(err)) break
    by_cells(at, err)
    start <- at + 1L
  }
  split <- split_rows(texts, rows, query)
  texts <- split$texts
  for (i in split$unsplit) by_cells(i)
  if (!query$json_results && query$null == "na") {
    texts[, 1] <- look_again_at_nulls(texts[, 1], documents, query$expressions[[1]])
  }
  list(texts = texts, kinds = result_kinds(texts, bare, query), failures = failures)
}

# What each JSON result is (see value_kinds()), worked out where the results
# are made, so that workers share that work too.
result_kinds <- function(texts, bare, query) {
  if (query$json_results) matrix(value_kinds(as.vector(texts), as.vector(bare)), nrow(texts), ncol(texts))
}

# A bare result "null" is JSON null or the string "null": each is asked
# again in a form whose result is always JSON.
look_again_at_nulls <- function(texts, json, expression) {
  nulls <- which(texts == "null")
  if (length(nulls) == 0) return(texts)
  cell <- as_json_result(expression)
  null_cell <- on_null_document(expression)
  for (i in nulls) {
    again <- tryCatch(json_result(json[[i]], cell, null_cell), error = function(e) "[null]")
    if (again != "[\"null\"]") texts[[i]] <- NA_character_
  }
  texts
}

# The cells of the documents queried in one call each, and the documents
# whose row is `unsplit`. A row of several cells is `[[v1],[v2]]`, split
# where "],[" stands: a value that holds that text itself splits into more
# pieces than there are cells, and its row is then asked a cell at a time.
split_rows <- function(texts, rows, query) {
  done <- which(!is.na(rows))
  k <- ncol(texts)
  if (k == 1) {
    texts[done, 1] <- if (query$json_results) strip_brackets(rows[done]) else rows[done]
    return(list(texts = texts, unsplit = integer()))
  }
  pieces <- strsplit(substr(rows[done], 3L, nchar(rows[done]) - 2L), "],[", fixed = TRUE)
  exact <- lengths(pieces) == k
  texts[done[exact], ] <- matrix(as.character(unlist(pieces[exact])), ncol = k, byrow = TRUE)
  list(texts = texts, unsplit = done[!exact])
}

strip_brackets <- function(cells) {
  cells[] <- substr(cells, 2L, nchar(cells) - 1L)
  cells
}

# One document, an expression at a time: after its row failed (`failed`, the
# error of the one call per document with text results), or when the
# expressions cannot be sent together. Each expression is tried in its
# wrapped form, then bare; the bare expression's error is the one reported,
# as it is what a call of that expression alone gives.
query_cells <- function(document, query, failed = NULL) {
  k <- length(query$expressions)
  out <- list(texts = rep(NA_character_, k), bare = rep(FALSE, k), errors = vector("list", k))
  if (!query$json_results) {
    out$errors[[1]] <- failed
    return(out)
  }
  for (j in seq_len(k)) {
    if (!is.na(query$cell[[j]])) {
      text <- tryCatch(check_no_nul(json_result(document, query$cell[[j]], query$null_cell[[j]])),
                       error = identity)
      if (query$values && !inherits(text, "error")) text <- tryCatch(check_value_depth(text), error = identity)
      if (!inherits(text, "error")) {
        out$texts[[j]] <- strip_brackets(text)
        next
      }
      if (conditionMessage(text) == nul_message || startsWith(conditionMessage(text), "Result nested")) {
        out$errors[[j]] <- text
        next
      }
    }
    text <- tryCatch(module_search(document, query$expressions[[j]]), error = identity)
    if (query$values && !inherits(text, "error")) {
      text <- tryCatch(check_value_depth(text, wrapped = FALSE), error = identity)
    }
    if (inherits(text, "error")) {
      out$errors[[j]] <- text
    } else if (identical(bare_kind(document, query$expressions[[j]], text), "string")) {
      out$texts[[j]] <- as.character(jsonlite::toJSON(text, auto_unbox = TRUE))
    } else {
      out$texts[[j]] <- text
      out$bare[[j]] <- TRUE
    }
  }
  out
}

# Whether a bare result that reads as JSON is a string: asked of the module,
# where a wrapped form could not be.
bare_kind <- function(document, expression, text) {
  if (!may_be_json(text) || !isTRUE(jsonlite::validate(text))) return("string")
  tryCatch(module_search(document, paste0("type((", expression, "))")), error = function(e) NA)
}

# How failures are reported: `on_error`, and how messages name document
# i: not at all (`"none"`, a single document), as an element of `json`
# with its `names`, or as a line of the file `source` with the `lines` the
# documents stand on. Plain data, so that it travels to workers.
new_context <- function(on_error, label = c("none", "element", "line"), names = NULL,
                        lines = NULL, source = NULL) {
  list(on_error = on_error, label = match.arg(label), names = names, lines = lines, source = source)
}

document_label <- function(context, i) {
  switch(context$label,
    none = NULL,
    element = element_label(i, context$names),
    line = line_label(context$lines[[i]], context$source)
  )
}
