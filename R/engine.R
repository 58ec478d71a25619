# The engine: runs a plan's query on a run of documents, here or in a
# worker, and hands the cells to the shaper. Every call of the module goes
# through module_search() (the plan's compile step too), the share loop's
# own inlined `.Call`, one document per call, or batch_rows(), one array of
# documents per call.

module_search <- function(json, expression) {
  .Call(`_vellomar_cpp_jmespath`, json, expression)
}

# The engine's short answer for one document and one expression: the
# module's text, or NULL where the full path must answer (a failure, or a
# null that may be the string "null").
answer_at_once <- function(json, expression) {
  text <- tryCatch(module_search(json, expression), error = function(e) NULL)
  if (!is.null(text) && text != "null") text
}

# Runs the plan's `query` on `documents`, the elements `index`
# of the call's documents (a share of a column, or the lines of a block of
# a file), here or in a worker; `rejects` (by the same numbers) fail
# unqueried. With on_error = "stop" only the documents before the first
# reject are queried, so that the first failure is reported, whichever kind
# it is. Returns the `rows` it answers for with their results, made ready
# for R where the query asks for R values, or as the text the user sees
# where it asks for text from JSON results.
run_plan <- function(query, documents, index, context, rejects = NULL) {
  rejects <- if (is.null(rejects)) invalid_text(documents, index) else rejects_within(rejects, index)
  todo <- seq_along(index)
  if (length(rejects$index) > 0) {
    if (context$on_error == "stop") todo <- todo[index < min(rejects$index)]
    todo <- todo[!index[todo] %in% rejects$index]
  }
  part <- if (is.null(query$records)) {
    query_documents(documents[todo], index[todo], query, context)
  } else {
    query_records(documents[todo], index[todo], query, context)
  }
  # every document answered: its numbers as they came (a range stays one)
  part$rows <- if (length(todo) == length(index)) index else index[todo]
  if (length(rejects$index) > 0) part$failures <- add_rejects(part$failures, rejects, query, context)
  if (query$values) {
    part$cells <- lapply(seq_along(query$expressions), function(j) {
      convert_cells(part$texts[, j], part$kinds[, j], query$simplify)
    })
    part$texts <- NULL
  }
  if (isTRUE(query$as_text)) {
    part$texts[] <- cells_to_text(as.vector(part$texts), as.vector(part$kinds), query$null)
    part$kinds <- NULL
  }
  if (!is.null(part$kinds)) part$kinds <- kind_codes(part$kinds)
  part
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

element_label <- function(i, names) {
  if (!is.null(names) && !is.na(names[[i]]) && nzchar(names[[i]])) {
    sprintf("Element %d of `json` (\"%s\")", i, names[[i]])
  } else {
    sprintf("Element %d of `json`", i)
  }
}

line_label <- function(line, label) sprintf("Line %d of %s", line, label)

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
    return(list(texts = texts, kinds = result_kinds(texts, bare, query, documents), failures = failures))
  }
  # batches answer what they can; the rows they give have the second looks
  # below, as those of one call per document do
  if (isTRUE(query$batches)) rows <- batch_rows(documents, form)
  alone <- which(is.na(rows))
  start <- 1L
  while (start <= length(documents)) {
    # module_search() written out: a function call per document costs more
    # than the module's own work on a small one (bench/README.md)
    err <- tryCatch({
      for (at in alone[alone >= start]) {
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
  list(texts = texts, kinds = result_kinds(texts, bare, query, documents), failures = failures)
}

# --- batches -----------------------------------------------------------------
# Strict JSON documents joined with "," between "[" and "]" are exactly the
# array of those documents, so `form` mapped over that array answers for
# each of them in one call: the expression is compiled once per batch, not
# once per document. Strictness is what makes the join sound: a document
# that is not one whole JSON value ("1, 2", "[3", a comment) would shift or
# swallow its neighbours, so only what RcppSimdJson validates goes in a
# batch. Each answer is made a string by to_string(), which writes what the
# module writes, and the strings are joined with U+001F, which JSON text
# always escapes; a string result may still hold one, and then the count of
# pieces tells. A batch that fails in any way, or whose count is wrong,
# leaves its documents to be asked one at a time, so every answer and
# every failure is what one call per document gives. Nothing in the
# language reads past the current document (`$` names only what `let`
# binds inside the expression), so a form means inside map() what it
# means alone.

batch_separator <- "\037"
# larger batches gain nothing measurable (bench/README.md)
batch_count <- 256L
batch_bytes <- 262144L

# Whether `query` is asked in batches: only its plain forms (records are
# asked one document at a time), and only where RcppSimdJson can validate.
# options(vellomar.batches = FALSE) asks every document alone.
wants_batches <- function(query) {
  is.null(query$records) && isTRUE(getOption("vellomar.batches", TRUE)) &&
    requireNamespace("RcppSimdJson", quietly = TRUE)
}

# The answers to `form` of `documents` that batches give, NA for the
# documents left to be asked alone.
batch_rows <- function(documents, form) {
  rows <- rep(NA_character_, length(documents))
  if (length(documents) < 2L || !requireNamespace("RcppSimdJson", quietly = TRUE)) return(rows)
  sizes <- nchar(documents, "bytes")
  fit <- which(sizes <= batch_bytes %/% 4L & utf8_bytes(documents))
  # RcppSimdJson passes a byte-order mark, which a batch cannot hold
  fit <- fit[!startsWith(documents[fit], "\ufeff")]
  fit <- fit[RcppSimdJson::is_valid_json(documents[fit])]
  if (length(fit) < 2L) return(rows)
  runs <- batch_runs(cumsum(as.numeric(sizes[fit]) + 1))
  texts <- batch_texts(documents[fit], runs)
  mapped <- paste0("join(`\"\\u001f\"`, map(&to_string(", form, "), @))")
  for (r in which(runs$last > runs$first)) {
    batch <- runs$first[[r]]:runs$last[[r]]
    answer <- tryCatch(.Call(`_vellomar_cpp_jmespath`, texts[[r]], mapped), error = function(e) NULL)
    if (is.null(answer)) next
    pieces <- strsplit(paste0(answer, batch_separator), batch_separator, fixed = TRUE)[[1]]
    if (length(pieces) == length(batch)) rows[fit[batch]] <- pieces
  }
  # a result nested deeper than the module writes fails alone; the
  # releases measured fail inside to_string() too, but answers must not
  # rest on that, so such a result is asked alone
  rows[may_be_too_deep(rows, wrapped = FALSE, depth = max_result_depth)] <- NA_character_
  rows
}

# The module writes results up to this depth.
max_result_depth <- 1024L

# Documents whose bytes reach the module as they stand, read as UTF-8 (as a
# batch's text must be): marked UTF-8, or native in a UTF-8 locale.
utf8_bytes <- function(documents) {
  encoding <- Encoding(documents)
  encoding == "UTF-8" | (encoding == "unknown" & l10n_info()[["UTF-8"]])
}

# Documents ending at byte `ends` in runs (`first`, `last`) of at most
# batch_count documents and about batch_bytes bytes, which cover them all;
# a run of one is not a batch.
batch_runs <- function(ends) {
  n <- length(ends)
  by_count <- (seq_len(n) - 1L) %/% batch_count
  by_bytes <- ends %/% batch_bytes
  first <- which(c(TRUE, diff(by_count) != 0 | diff(by_bytes) != 0))
  list(first = first, last = c(first[-1] - 1L, n))
}

# The text of each run of `documents`: its documents joined with "," between
# "[" and "] ". They are written as their own bytes (without `useBytes`,
# writeBin() would translate them to a locale that is not UTF-8), each
# followed by a comma where writeBin() ends it with a NUL, or by a space
# after a run's last one, and the runs are read back in one readChar(),
# which copies each run's bytes once, where `[` and c() go byte by byte.
batch_texts <- function(documents, runs) {
  documents[runs$first] <- paste0("[", documents[runs$first])
  documents[runs$last] <- paste0(documents[runs$last], "]")
  ends <- cumsum(as.numeric(nchar(documents, "bytes")) + 1)
  bytes <- writeBin(documents, raw(), useBytes = TRUE)
  bytes[ends] <- as.raw(0x2cL)
  bytes[ends[runs$last]] <- as.raw(0x20L)
  texts <- readChar(bytes, diff(c(0, ends[runs$last])), useBytes = TRUE)
  # the module takes a string of unknown encoding as UTF-8 in a UTF-8 locale,
  # where marking each text would copy it again
  if (!l10n_info()[["UTF-8"]]) Encoding(texts) <- "UTF-8"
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
      if (inherits(text, "vellomar_result_limit")) {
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

# The JSON of one result, `[result]`: asked in its `cell` form, or on a
# null document (where that gives null) in its `null_cell` form. A form
# that did not compile is NA.
json_result <- function(document, cell, null_cell) {
  text <- module_search(document, cell)
  if (text != "null") return(text)
  if (is.na(null_cell)) stop("A result that could not be asked as JSON", call. = FALSE)
  module_search(document, null_cell)
}

# Whether a bare result that reads as JSON is a string: asked of the module,
# where a wrapped form could not be.
bare_kind <- function(document, expression, text) {
  if (!may_be_json(text) || !isTRUE(jsonlite::validate(text))) return("string")
  tryCatch(module_search(document, paste0("type((", expression, "))")), error = function(e) NA)
}

# What each JSON result is (see value_kinds()), worked out where the results
# are made, so that workers share that work too; `documents` are those of
# the rows.
result_kinds <- function(texts, bare, query, documents) {
  if (!query$json_results) return(NULL)
  kinds <- value_kinds(as.vector(texts), as.vector(bare), documents, query$expressions)
  matrix(kinds, nrow(texts), ncol(texts))
}

# --- results that need a second look -----------------------------------------

# Rows that answer for a null document: a list asked of null is null.
null_rows <- function(rows) !is.na(rows) & rows == "null"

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

# jsonlite would end a string at an escaped NUL, as R strings must; such a
# result is an error, as a bare string one is in the module.
has_escaped_nul <- function(text) {
  grepl("(^|[^\\\\])(\\\\\\\\)*\\\\u0000", text, perl = TRUE)
}

check_no_nul <- function(text) {
  if (has_escaped_nul(text)) stop(result_limit("String result contains an embedded NUL"))
  text
}

# jsonlite builds R values by recursion on R's C stack, which a result
# nested a few hundred levels deep overflows: R values hold results up to
# this depth, and deeper ones fail.
max_value_depth <- 128L

# Results that may be nested deeper, as asked in JSON (one level inside
# `[]`) or else as they are: they hold more opening brackets than that,
# strings included.
may_be_too_deep <- function(texts, wrapped = TRUE, depth = max_value_depth) {
  most <- depth + wrapped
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
    stop(result_limit(sprintf("Result nested %d levels deep: R values hold at most %d levels",
                              depth, max_value_depth)))
  }
  text
}

# --- records inside documents ------------------------------------------------
# With `records`, the named expressions apply to each record that the
# records expression selects in a document, a row per record. Each document
# is asked once, in one form that maps the row over its records; only a
# document that fails, or a cell that needs a second look, is asked again,
# a record and a cell at a time.

# The cells of a record's row are joined with a separator that JSON text
# never holds raw (the writer escapes every control character).
cell_separator <- "\x1f"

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
    from[[length(from) + 1L]] <- rep(at, nrow(one$cells))
  }
  texts <- do.call(rbind, c(list(matrix(NA_character_, 0, k)), texts))
  from <- as.integer(unlist(from))
  kinds <- value_kinds(as.vector(texts), rep(FALSE, length(texts)), documents[from],
                       c(query$records$expression, query$expressions))
  list(texts = texts, kinds = matrix(kinds, nrow(texts), k), document = todo[from], failures = failures)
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

# --- the lines of an NDJSON block --------------------------------------------
# A block of a file arrives as bytes, read in the session; here (in a
# worker, with several) it becomes lines, and the lines documents.

# Queries the `count` lines of `pending` followed by the first `end` bytes
# of `bytes`, the lines after `lines_before`: in a worker or here, which
# splits them too.
query_block <- function(pending, bytes, end, count, lines_before, query, on_error, source, chunk_size) {
  split <- split_lines(pending, bytes, end, count)
  query_lines(split, lines_before, query, on_error, source, chunk_size)
}

# The lines as UTF-8 strings, the `rejects` of those that hold a NUL byte,
# and whether every line is known to be valid UTF-8. Only a line feed ends
# a line: a carriage return is white space in JSON.
split_lines <- function(pending, bytes, end, count) {
  head <- if (!ends_in_nul(pending)) tryCatch(rawToChar(pending), error = function(e) NULL)
  body <- if (!ends_in_nul(bytes)) tryCatch(rawToChar(bytes), error = function(e) NULL)
  if (is.null(head) || is.null(body)) return(split_lines_with_nuls(join_bytes(pending, bytes, end)))
  Encoding(head) <- "UTF-8"
  if (end == 0) return(lines_split(head, validUTF8(head)))
  # Split as UTF-8 (marked so, or native in a UTF-8 locale, where marking
  # would copy the block), the pieces come out as UTF-8 with no pass of
  # their own; a text that is not valid UTF-8 gives NA, and is split as
  # bytes instead.
  if (!l10n_info()[["UTF-8"]]) Encoding(body) <- "UTF-8"
  pieces <- suppressWarnings(strsplit(body, "\n", fixed = TRUE))[[1]]
  valid <- !anyNA(pieces)
  if (!valid) pieces <- split_bytes(body)
  lines <- if (length(pieces) == count) pieces else pieces[seq_len(count)]
  if (nzchar(head)) lines[[1]] <- paste0(head, lines[[1]])
  lines_split(lines, valid && validUTF8(head))
}

# The pieces of `text` between line feeds, split byte by byte and marked
# UTF-8, valid or not: invalid lines are reported one by one, later.
split_bytes <- function(text) {
  pieces <- strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1]]
  Encoding(pieces) <- "UTF-8"
  pieces
}

lines_split <- function(lines, valid, rejects = list(index = integer(), message = character())) {
  list(lines = lines, rejects = rejects, valid = valid)
}

# R strings cannot hold NUL bytes: they are left out of the lines, and each
# line that held one fails.
split_lines_with_nuls <- function(block) {
  lines <- split_bytes(block_text(block))
  # strsplit() drops the empty piece after a final line feed, and gives none
  # for a block that held only NUL bytes
  if (length(lines) == 0) lines <- ""
  lines_split(lines, valid = FALSE, rejects = nul_rejects(block))
}

# A raw connection joins the bytes in a few copies, where c() and `[` go
# byte by byte.
join_bytes <- function(pending, bytes, end) {
  con <- rawConnection(raw(), "r+")
  on.exit(close(con))
  writeBin(pending, con)
  writeBin(bytes, con)
  seek(con, 0, rw = "read")
  readBin(con, "raw", length(pending) + end)
}

# Queries the `split$lines` that are not blank, numbered from
# `lines_before + 1`, `chunk_size` at a time; `split$rejects` (by number
# within the lines) fail without being queried.
query_lines <- function(split, lines_before, query, on_error, source, chunk_size) {
  lines <- split$lines
  rejects <- split$rejects
  numbers <- lines_before + seq_along(lines)
  rejects$index <- lines_before + rejects$index
  keep <- grepl("[^ \t\r]", lines, useBytes = TRUE) | numbers %in% rejects$index
  lines <- lines[keep]
  numbers <- numbers[keep]
  rejects$index <- match(rejects$index, numbers)
  parts <- list()
  for (first in seq.int(1L, by = chunk_size, length.out = ceiling(length(lines) / chunk_size))) {
    at <- first:min(first + chunk_size - 1L, length(lines))
    chunk_rejects <- list(index = rejects$index[rejects$index %in% at] - first + 1L,
                          message = rejects$message[rejects$index %in% at])
    # where every line is known to be valid UTF-8, none needs a look of its own
    if (!split$valid) chunk_rejects <- c_rejects(chunk_rejects, invalid_text(lines[at], seq_along(at)))
    context <- new_context(on_error, "line", lines = numbers[at], source = source)
    results <- place_parts(list(run_plan(query, lines[at], seq_along(at), context, chunk_rejects)),
                           length(at), query)
    results$failures <- within_lines(results$failures, numbers[at])
    if (!is.null(query$records)) results$document <- numbers[at][results$document]
    parts[[length(parts) + 1L]] <- results
  }
  results <- bind_results(parts, query)
  results$lines <- numbers
  results
}

within_lines <- function(failures, numbers) {
  failures$index <- numbers[failures$index]
  failures
}

# Bytes as one UTF-8 string; NUL bytes, which R strings cannot hold, are
# left out, and the text then has the attribute "nul".
block_text <- function(block) {
  without_nuls <- function(e) {
    # only then is the block searched for them: the search costs as much as
    # reading the block
    structure(rawToChar(block[block != as.raw(0L)]), nul = TRUE)
  }
  text <- if (ends_in_nul(block)) without_nuls() else tryCatch(rawToChar(block), error = without_nuls)
  Encoding(text) <- "UTF-8"
  text
}

# rawToChar() drops NUL bytes at the end without a word; only those within
# are an error.
ends_in_nul <- function(bytes) length(bytes) > 0 && bytes[[length(bytes)]] == as.raw(0L)

# The lines of `block` (numbered from 1) that hold a NUL byte, as failures
# of those documents.
nul_rejects <- function(block) {
  nul <- which(block == as.raw(0L))
  starts <- c(0L, which(block == as.raw(10L)))
  line <- findInterval(nul - 1L, starts)
  first <- !duplicated(line)
  list(index = line[first],
       message = sprintf("NUL byte at byte %d of the line", nul[first] - starts[line[first]]))
}

# --- documents that fail before the module -----------------------------------

# Strings that reach the module as they are must be UTF-8; latin1 strings
# are translated, and "bytes" ones refused, on the way.
valid_text <- function(json) !utf8_bytes(json) | validUTF8(json)

# Of `documents`, the elements `index` of the call's, the rejects: those that fail
# before they reach the module: `index` and `message`.
invalid_text <- function(documents, index) {
  invalid <- !valid_text(documents)
  list(index = index[invalid],
       message = sprintf("Invalid UTF-8 at byte %d", vapply(documents[invalid], first_invalid_byte, integer(1))))
}

rejects_within <- function(rejects, index) {
  inside <- rejects$index %in% index
  list(index = rejects$index[inside], message = rejects$message[inside])
}

# Both lists of rejects in document order; a document with rejects in both
# (a line with a NUL byte and invalid UTF-8) keeps the first list's.
c_rejects <- function(a, b) {
  if (is.null(a)) return(b)
  all <- Map(c, a, b)
  order <- order(all$index)
  order <- order[!duplicated(all$index[order])]
  lapply(all, function(x) x[order])
}

add_rejects <- function(failures, rejects, query, context) {
  for (f in seq_along(rejects$index)) {
    errors <- rep(list(simpleError(rejects$message[[f]])), length(query$expressions))
    failures <- note_failures(failures, rejects$index[[f]], errors, query, context)
  }
  order <- order(failures$index)
  lapply(failures, function(x) x[order])
}

# Where a string stops being UTF-8. Walks the bytes, so only for strings
# already known to be invalid.
first_invalid_byte <- function(x) {
  bytes <- as.integer(charToRaw(x))
  i <- 1L
  while (i <= length(bytes)) {
    lead <- bytes[[i]]
    size <- if (lead < 0x80) 1L else if (lead >= 0xC2 && lead < 0xE0) 2L
            else if (lead >= 0xE0 && lead < 0xF0) 3L else if (lead >= 0xF0 && lead < 0xF5) 4L else 0L
    if (size == 0L || i + size - 1L > length(bytes) ||
        !validUTF8(rawToChar(as.raw(bytes[i:(i + size - 1L)])))) {
      return(i)
    }
    i <- i + size
  }
  NA_integer_
}
