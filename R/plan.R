# The plan of a query: what each document is asked, in which forms, and what
# becomes of the answers. It is decided once per call, from the checked
# arguments (see check_query_arguments()), before any document is read.

# The plan for `arguments`: the error rule, the result's form (`as`,
# `simplify`, `null`, `col_types`), where the work runs (`workers`,
# `mirai`) and the `query`, whose expressions are compiled here, once. A
# named `expression` asks for a data frame, of R values unless `as` says
# otherwise. Under a budget, whose clock the caller has started, the
# compiling happens in a worker too. Records of `one_document` need no
# column saying which document they came from.
new_plan <- function(arguments, budget = NULL, one_document = FALSE) {
  a <- arguments
  json_results <- a$as == "R" || !is.null(names(a$expression))
  query <- known_query(list(a$expression, json_results, a$null, a$as == "R", a$simplify, a$records), budget)
  query$batches <- wants_batches(query)
  # text from JSON results is made where the results are (in the workers,
  # with several), which leaves the session only placing it
  query$as_text <- json_results && a$as != "R"
  list(on_error = a$on_error, as = a$as, simplify = a$simplify, null = a$null, col_types = a$col_types,
       workers = a$workers, mirai = a$mirai, one_document = one_document, query = query)
}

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
  for (j in seq_along(expressions)) check_expression_compiles(expressions[[j]], names(expressions)[j])
  if (!json_results) return(query)
  query$cell <- compiling(as_json_result(query$expressions))
  query$null_cell <- compiling(on_null_document(query$expressions))
  row <- if (length(expressions) == 1) query$cell else paste0("[", paste(query$cell, collapse = ", "), "]")
  query$row <- if (!anyNA(query$cell) && is.null(compile_error(row))) row
  if (!is.null(records)) query <- records_query(query, records)
  query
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

# --- the compile step ---------------------------------------------------------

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

# Compiled forms, NA where one does not compile.
compiling <- function(forms) ifelse(vapply(forms, function(e) is.null(compile_error(e)), logical(1)), forms, NA)
