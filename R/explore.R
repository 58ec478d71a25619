#' Explore a JSON document with JMESPath, as you type
#'
#' Opens a small Shiny app in the browser (or the RStudio viewer): the
#' document on one side, an expression box on the other, and the result
#' updated as the expression is typed.
#'
#' * The document and the result are laid out a member per line, each
#'   value as it was written, and each object or array can be folded by
#'   clicking its first line. Clicking a key or a value in the document
#'   puts its path in the expression. The result says what it is (`array
#'   of 12 items`).
#' * An incomplete or malformed expression shows its error with a mark
#'   under the fault, and the last good result stays, marked as stale. A
#'   document that does not parse shows its error on the document's side.
#' * Another document can be pasted, uploaded or read from a URL; for an
#'   NDJSON file (`ndjson = TRUE`), a box picks the line.
#' * Examples made from the document's records (its arrays of objects): a
#'   projection, a filter on one of their fields, and the R call of a data
#'   frame of a few fields with `records =`; and the 26 functions with their
#'   signatures (click one to insert it).
#' * Copy buttons for the expression and for the R call that gives the
#'   same result, which names the document as it was given: the variable,
#'   or the file or URL with [jmespath_file()].
#'
#' Every expression runs under `budget` (see [jmespath_budget()]), so
#' nothing typed into the box can hang the app: an expression that passes
#' the limit shows the budget's error and the next keystroke is evaluated as
#' usual; the app has a box to change the time limit. The document is sent
#' to the worker once, which keeps it for the keystrokes that follow.
#' Keystrokes typed within 150 milliseconds of each other are evaluated
#' once, for the last of them. This needs the shiny package; with `budget =
#' NULL` expressions run in the app's own process, without a limit.
#'
#' @param json One JSON document, a single string; or the path of a JSON
#'   file (compressed or not) or a URL, which is read whole.
#' @param expression The expression to start with.
#' @param budget The limit each evaluation runs under.
#' @param ndjson With a file or URL: it holds one JSON document per line
#'   (see [jmespath_file()]), and the app explores one line at a time.
#' @param host The address the app listens on when it is printed: by
#'   default this machine only, whatever the option `shiny.host` says. On
#'   another address, the app's URL box works only for a browser on the
#'   machine that runs it, since it fetches what is typed into it.
#' @return A Shiny app object; printing it (as happens at the console) runs
#'   the app. Pass it to [shiny::runApp()] to choose the port or the browser.
#' @export
#' @examples
#' if (interactive() && requireNamespace("shiny", quietly = TRUE)) {
#'   orders <- system.file("extdata", "orders.json", package = "vellomar")
#'   jmespath_explore(orders, "orders[].customer.name")
#'   events <- system.file("extdata", "events.ndjson.gz", package = "vellomar")
#'   jmespath_explore(events, "user", ndjson = TRUE)
#' }
jmespath_explore <- function(json, expression = "@", budget = jmespath_budget(seconds = 1),
                             ndjson = FALSE, host = "127.0.0.1") {
  check_string(json, "json", call = NULL)
  check_string(expression, "expression", call = NULL)
  check_budget(budget)
  check_flag(ndjson, "ndjson", call = NULL)
  check_string(host, "host", call = NULL)
  if (!requireNamespace("shiny", quietly = TRUE)) {
    abort_dependency("`jmespath_explore()`", "shiny")
  }
  name <- if (is.name(substitute(json))) deparse1(substitute(json)) else "json"
  document <- explorer_document(json, name, ndjson)
  # the app's own host wins over the option shiny.host when it is printed
  shiny::shinyApp(explorer_ui(document, expression, budget), explorer_server(document, budget),
                  options = list(host = host))
}

# The URL box fetches what a visitor types, from this machine: only a
# visitor on this machine may use it.
from_this_machine <- function(session) {
  address <- session$request$REMOTE_ADDR
  # a session without a request is a test's
  is.null(address) || grepl("^(::ffff:)?127\\.", address) || address %in% c("::1", "localhost")
}

# --- the document -------------------------------------------------------------

# The document as the app holds it: its `text`, where it came from (the
# variable `name`, or the file or URL `path`), for NDJSON every line and the
# one explored, and the `key` under which a worker keeps it.
explorer_document <- function(json, name = "json", ndjson = FALSE) {
  # a path to a file that is not there is an error, not a broken document
  if (looks_like_path(json) || is_url(json)) {
    return(document_from_text(read_whole(json), path = json, ndjson = ndjson))
  }
  document_from_text(json, name = name)
}

read_whole <- function(path) {
  source <- check_source(path)
  # read first: block_text() looks at its argument again after an error
  block <- read_whole_source(source, 2^30)
  block_text(block)
}

document_from_text <- function(text, name = NULL, path = NULL, ndjson = FALSE) {
  document <- list(text = text, name = name, path = path, ndjson = ndjson,
                   slot = paste0("explorer-", paste(sample(c(letters, 0:9), 16, TRUE), collapse = "")))
  if (ndjson) {
    lines <- strsplit(text, "\r?\n")[[1]]
    document$numbers <- which(grepl("[^ \t]", lines))
    document$lines <- lines[document$numbers]
    return(explorer_line(document, 1L))
  }
  with_key(document)
}

# The NDJSON line numbered `line` in the file (the nearest one that is not
# blank).
explorer_line <- function(document, line) {
  at <- if (length(document$numbers) == 0) 0L else which.min(abs(document$numbers - line))
  document$line <- if (at > 0) document$numbers[[at]] else NA_integer_
  document$text <- if (at > 0) document$lines[[at]] else ""
  with_key(document)
}

with_key <- function(document) {
  document$key <- paste0(document$slot, "@", sample.int(.Machine$integer.max, 1))
  document
}

# What the app says of where the document came from.
document_origin <- function(document) {
  size <- sprintf("%s characters", format(nchar(document$text), big.mark = ","))
  if (is.null(document$path)) return(sprintf("%s, %s", document$name, size))
  if (document$ndjson) {
    return(sprintf("%s, line %s (%d lines hold documents), %s", document$path, document$line,
                   length(document$numbers), size))
  }
  sprintf("%s, %s", document$path, size)
}

# The R call that gives the result shown.
explorer_call <- function(expression, document = list(name = "json")) {
  if (!is.null(document$path)) {
    return(sprintf("jmespath_file(%s, %s%s)", deparse1(document$path), deparse1(expression),
                   if (isTRUE(document$ndjson)) ", ndjson = TRUE" else ""))
  }
  sprintf("jmespath_search(%s, %s)", document$name, deparse1(expression))
}

# --- what the app shows -------------------------------------------------------

# The document and results are shown up to this many characters; the page
# lays them out itself, keeping every token as it was written.
explorer_shown <- 100000

# What the app shows for `expression`: the result's JSON (a string result
# too, so that the page can tell it from text that looks like JSON) and
# what it is, or the error, with its mark under the expression.
explore_outcome <- function(document, expression, budget) {
  shown <- tryCatch(explorer_run(document, "explore_search", list(expression), budget),
                    vellomar_error = identity)
  if (inherits(shown, "error")) return(list(result = "", kind = "", error = conditionMessage(shown)))
  list(result = shown_text(shown$json), kind = shown$kind, error = NULL)
}

# Whether the document parses: its error, or NULL.
document_problem <- function(document, budget) {
  problem <- tryCatch(explorer_run(document, "jmespath_search", list("`null`"), budget),
                      vellomar_error = identity)
  if (inherits(problem, "error")) conditionMessage(problem)
}

# Runs `fun(document, ...)` in the worker that keeps the document.
explorer_run <- function(document, fun, args, budget) {
  keep <- stats::setNames(list(document$text), document$key)
  run_jobs(list(job(fun, c(list(kept(document$key)), args), keep = keep)), start_budget(budget))[[1]]
}

# The result as JSON, asked once in the form that is always JSON. A failure
# is asked again as the expression itself, so that the app shows the error
# (and hint) a call of it gives; what only the JSON form refuses (an
# escaped NUL inside an array) is then JSON as the call gives it. The app
# shows its own hint for a quoted name compared with.
explore_search <- function(json, expression) {
  query <- new_query(expression, json_results = TRUE, null = "text")
  text <- run_plan(query, json, 1L, new_context("na"))$texts[[1]]
  if (is.na(text)) {
    text <- withCallingHandlers(jmespath_search(json, expression, null = "text"),
                                vellomar_warning_quoted_name = function(w) invokeRestart("muffleWarning"))
  }
  list(json = text, kind = result_kind(text))
}

# What a result is, for the line above it: "array of 12 items".
result_kind <- function(json) {
  kind <- switch(substr(json, 1, 1), n = "null", t = , f = "boolean", "\"" = "string",
                 "[" = "array", "{" = "object", "number")
  if (!kind %in% c("array", "object")) return(kind)
  n <- as.numeric(answer_at_once(json, "length(@)"))
  unit <- if (kind == "array") "item" else "member"
  sprintf("%s of %s %s%s", kind, format(n, big.mark = ","), unit, if (n == 1) "" else "s")
}

shown_text <- function(text) {
  if (nchar(text) <= explorer_shown) return(text)
  sprintf("%s\n... (%s more characters)", substr(text, 1, explorer_shown),
          format(nchar(text) - explorer_shown, big.mark = ","))
}

# Examples made from the document's shape: for its first arrays of records
# (objects), their fields, a filter on a field's first value, and a data
# frame of a few fields with `records =`.
explorer_examples <- function(text) {
  value <- if (nchar(text) <= 5e6) tryCatch(jsonlite::parse_json(text), error = function(e) NULL)
  examples <- "@"
  if (is_object(value)) examples <- c(examples, "keys(@)")
  found <- record_arrays(value)
  for (k in seq_along(found)) {
    path <- names(found)[[k]]
    fields <- record_fields(found[[k]])
    examples <- c(examples, sprintf("length(%s)", path))
    if (length(fields) == 0) next
    examples <- c(examples, on_records(path, sprintf("[*].%s", fields[[1]])))
    if (k > 1) next
    hash <- paste(sprintf("%s: %s", fields, fields)[seq_len(min(3, length(fields)))], collapse = ", ")
    examples <- c(examples, on_records(path, record_filter(found[[k]], fields)),
                  on_records(path, sprintf("[*].{%s}", hash)))
  }
  if (length(found) == 0 && is_object(value)) examples <- c(examples, utils::head(record_fields(value), 2))
  if (length(found) == 0 && is.list(value) && length(value) > 0 && !is_object(value)) {
    examples <- c(examples, "length(@)", "[0]")
  }
  list(expressions = unique(examples), records = names(found)[1],
       fields = if (length(found) > 0) record_fields(found[[1]], nested = TRUE) else record_fields(value))
}

is_object <- function(value) is.list(value) && !is.null(names(value))
is_scalar <- function(value) is.atomic(value) && length(value) == 1

# `tail` (a projection or filter) on the records at `path`. The records of
# an array of arrays are its flattened items, taken apart by a pipe:
# `[][?f]` would filter each item.
on_records <- function(path, tail) {
  if (length(tail) == 0) return(character())
  switch(path, "@" = tail, "[]" = paste("[] |", tail), paste0(path, tail))
}

is_records <- function(value) is.list(value) && is.null(names(value)) && length(value) > 0 && is_object(value[[1]])

# The arrays of objects in `value` (itself, its flattened items, or members
# at most three deep), named by their path; at most three.
record_arrays <- function(value, path = "@", depth = 0) {
  if (is_records(value)) return(stats::setNames(list(value), path))
  if (path == "@" && is.list(value) && is.null(names(value)) && length(value) > 0 && is_records(value[[1]])) {
    return(list("[]" = unlist(value, recursive = FALSE)))
  }
  if (!is_object(value) || depth >= 3) return(list())
  found <- list()
  for (name in names(value)) {
    inner <- if (path == "@") quote_name(name) else paste0(path, ".", quote_name(name))
    found <- c(found, record_arrays(value[[name]], inner, depth + 1))
    if (length(found) >= 3) break
  }
  utils::head(found, 3)
}

# Up to four fields of the first record whose values are scalars; with
# `nested`, a scalar of the first object member too (`owner.login`).
record_fields <- function(records, nested = FALSE) {
  first <- if (is_object(records)) records else if (is.list(records) && length(records) > 0) records[[1]]
  if (!is_object(first)) return(character())
  scalars <- names(first)[vapply(first, is_scalar, logical(1))]
  fields <- vapply(utils::head(scalars, if (nested) 3 else 4), quote_name, "")
  objects <- names(first)[vapply(first, is_object, logical(1))]
  if (nested && length(objects) > 0) {
    inner <- first[[objects[[1]]]]
    inner <- names(inner)[vapply(inner, is_scalar, logical(1))]
    if (length(inner) > 0) fields <- c(fields, paste0(quote_name(objects[[1]]), ".", quote_name(inner[[1]])))
  }
  unname(fields)
}

# A filter that keeps some records: on a field whose string (or else
# number) in the first record comes back in others, by preference.
record_filter <- function(records, fields) {
  first <- records[[1]]
  literal <- function(value) {
    # a raw string without quotes or backslashes reads as written
    if (is.character(value) && is_scalar(value) && nchar(value) <= 30 && !grepl("['\\\\]", value)) {
      paste0("'", value, "'")
    } else if (is.numeric(value) && is_scalar(value)) {
      paste0("`", jsonlite::toJSON(value, auto_unbox = TRUE, digits = NA), "`")
    }
  }
  literals <- Filter(Negate(is.null), lapply(first, literal))
  if (length(literals) == 0) return(character())
  sample <- utils::head(records, 100)
  repeats <- vapply(names(literals), function(field) {
    sum(vapply(sample, function(r) is_object(r) && identical(r[[field]], first[[field]]), logical(1)))
  }, numeric(1))
  strings <- startsWith(unlist(literals), "'")
  field <- names(literals)[order(-(repeats > 1), -strings)][[1]]
  shown <- if (fields[[1]] == quote_name(field) && length(fields) > 1) fields[[2]] else fields[[1]]
  sprintf("[?%s == %s].%s", quote_name(field), literals[[field]], shown)
}

# The R call of a data frame of the records' fields.
explorer_frame_call <- function(examples, document = list(name = "json")) {
  fields <- examples$fields
  if (length(fields) < 2) return(NULL)
  columns <- stats::setNames(fields, gsub(".", "_", make.names(gsub("\"", "", fields), unique = TRUE), fixed = TRUE))
  records <- if (!is.null(examples$records)) sprintf(", records = %s", deparse1(examples$records)) else ""
  if (!is.null(document$path)) {
    return(sprintf("jmespath_file(%s, %s%s%s)", deparse1(document$path), deparse1(columns),
                   if (isTRUE(document$ndjson)) ", ndjson = TRUE" else "", records))
  }
  sprintf("jmespath_search(%s, %s%s)", document$name, deparse1(columns), records)
}

# A field name as an identifier, in double quotes where it needs them.
quote_name <- function(name) {
  if (grepl("^[A-Za-z_][A-Za-z0-9_]*$", name)) name else encodeString(name, quote = "\"")
}

# --- the page -----------------------------------------------------------------

explorer_ui <- function(document, expression, budget = NULL) {
  assets <- system.file("explorer", package = "vellomar")
  shiny::fluidPage(
    shiny::tags$head(shiny::includeCSS(file.path(assets, "explorer.css")),
                     shiny::includeScript(file.path(assets, "explorer.js"))),
    shiny::titlePanel("vellomar: JMESPath explorer"),
    shiny::fluidRow(
      shiny::column(5, document_panel(document)),
      shiny::column(7, expression_panel(expression, budget)))
  )
}

document_panel <- function(document) {
  shiny::tagList(
    shiny::tags$h4("Document"),
    shiny::tags$div(id = "origin", class = "shiny-text-output", "Loading the document..."),
    if (document$ndjson) {
      shiny::numericInput("line", "Line", value = document$line, min = 1, max = max(document$numbers, 1), step = 1)
    },
    shiny::uiOutput("document_status"),
    shiny::tags$p(class = "explorer-tip", "Click a value or a key to put its path in the expression."),
    shiny::tags$pre(id = "document", class = "json-view shiny-text-output", "Loading..."),
    shiny::tags$details(id = "load",
      shiny::tags$summary("Another document"),
      shiny::textAreaInput("paste", "Paste JSON", rows = 4, width = "100%"),
      shiny::actionButton("use_paste", "Use the pasted JSON"),
      shiny::textInput("url", "Or a URL", width = "100%"),
      shiny::actionButton("use_url", "Read the URL"),
      shiny::fileInput("upload", "Or a file"),
      shiny::checkboxInput("load_ndjson", "One document per line (NDJSON)")))
}

expression_panel <- function(expression, budget) {
  functions <- shiny::tags$table(class = "functions",
    lapply(seq_len(nrow(standard_functions)), function(i) {
      shiny::tags$tr(
        shiny::tags$td(shiny::tags$a(href = "#", class = "insert-function", `data-name` = standard_functions$name[[i]],
                                     standard_functions$signature[[i]])),
        shiny::tags$td(standard_functions$returns[[i]]))
    }))
  shiny::tagList(
    shiny::textAreaInput("expression", "Expression", value = expression, width = "100%", rows = 3,
                         resize = "vertical"),
    copy_button("expression"),
    if (!is.null(budget)) {
      shiny::numericInput("seconds", "Time limit (seconds)", value = budget$seconds, min = 0.1, step = 0.5)
    },
    shiny::tags$div(id = "status", class = "shiny-html-output",
                    shiny::tags$div(class = "explorer-wait", "Starting...")),
    shiny::tags$h4("Result", shiny::textOutput("result_kind", inline = TRUE),
                   shiny::textOutput("stale", inline = TRUE)),
    shiny::tags$pre(id = "result", class = "json-view shiny-text-output", "Loading..."),
    shiny::tags$h4("In R"),
    shiny::verbatimTextOutput("call"),
    copy_button("call"),
    shiny::tags$details(id = "examples-list", open = NA,
      shiny::tags$summary("Examples"), shiny::uiOutput("examples"),
      shiny::uiOutput("frame_example")),
    shiny::tags$details(id = "functions-list",
      shiny::tags$summary("Functions"), functions,
      shiny::tags$p("Quoting and the functions: ", shiny::tags$code("?jmespath_expressions"))))
}

copy_button <- function(target) {
  shiny::tags$button(type = "button", class = "btn btn-default btn-sm copy", id = paste0("copy-", target),
                     `data-target` = target, "Copy")
}

# --- the server ---------------------------------------------------------------

explorer_server <- function(document, budget) {
  function(input, output, session) {
    doc <- shiny::reactiveVal(document)
    watch_document_inputs(input, doc, session)
    typed <- shiny::debounce(shiny::reactive(input$expression %||% ""), 150)
    limit <- shiny::reactive({
      seconds <- input$seconds
      if (is.null(budget) || !is.numeric(seconds) || is.na(seconds) || seconds <= 0) return(budget)
      jmespath_budget(seconds = seconds, memory = budget$memory)
    })
    problem <- shiny::reactive(document_problem(doc(), limit()))
    outcome <- shiny::reactive({
      if (is.null(problem())) explore_outcome(doc(), typed(), limit())
    })
    last_good <- shiny::reactiveVal(NULL)
    shiny::observe({
      shown <- outcome()
      if (!is.null(shown) && is.null(shown$error)) {
        last_good(list(result = shown$result, expression = shiny::isolate(typed())))
      }
    })
    render_document(output, doc, problem)
    render_outcome(output, typed, problem, outcome, last_good)
    output$call <- shiny::renderText(explorer_call(typed(), doc()))
  }
}

# The inputs that replace the document: the NDJSON line, a paste, a URL
# and an upload. A document that cannot be read leaves the last one.
watch_document_inputs <- function(input, doc, session) {
  load_document <- function(make) {
    loaded <- tryCatch(make(), error = function(e) e)
    if (inherits(loaded, "error")) {
      shiny::showNotification(conditionMessage(loaded), type = "error", duration = 10)
    } else {
      doc(loaded)
    }
  }
  shiny::observeEvent(input$line, {
    line <- input$line
    if (isTRUE(doc()$ndjson) && is.numeric(line) && !is.na(line)) doc(explorer_line(doc(), line))
  }, ignoreInit = TRUE)
  shiny::observeEvent(input$use_paste, load_document(function() {
    document_from_text(input$paste %||% "", name = "json", ndjson = isTRUE(input$load_ndjson))
  }))
  shiny::observeEvent(input$use_url, load_document(function() {
    if (!from_this_machine(session)) {
      stop("Reading a URL works only in a browser on the machine that runs the app.")
    }
    url <- trimws(input$url %||% "")
    if (!is_url(url)) stop("A URL starts with https://, http:// or ftp://.")
    document_from_text(read_whole(url), path = url, ndjson = isTRUE(input$load_ndjson))
  }))
  shiny::observeEvent(input$upload, load_document(function() {
    document_from_text(read_whole(input$upload$datapath), path = input$upload$name,
                       ndjson = isTRUE(input$load_ndjson))
  }))
}

render_document <- function(output, doc, problem) {
  output$origin <- shiny::renderText(document_origin(doc()))
  output$document <- shiny::renderText(shown_text(doc()$text))
  output$document_status <- shiny::renderUI({
    if (!is.null(problem())) shiny::tags$div(class = "explorer-error", id = "document-error", problem())
  })
  examples <- shiny::reactive(explorer_examples(doc()$text))
  output$examples <- shiny::renderUI({
    shiny::tags$ul(lapply(examples()$expressions, function(e) {
      shiny::tags$li(shiny::tags$a(href = "#", class = "use-example", `data-expression` = e, shiny::tags$code(e)))
    }))
  })
  output$frame_example <- shiny::renderUI({
    call <- explorer_frame_call(examples(), doc())
    if (!is.null(call)) {
      shiny::tagList(shiny::tags$p("A data frame of these records, in R:"),
                     shiny::tags$pre(id = "frame-call", call), copy_button("frame-call"))
    }
  })
}

# The result, or while the expression fails the last good one, marked as
# stale; and the status: OK (with a hint where one fits) or the error.
render_outcome <- function(output, typed, problem, outcome, last_good) {
  output$result <- shiny::renderText({
    shown <- outcome()
    if (!is.null(shown) && is.null(shown$error)) shown$result else last_good()$result %||% ""
  })
  output$result_kind <- shiny::renderText({
    shown <- outcome()
    if (!is.null(shown) && is.null(shown$error)) paste0("(", shown$kind, ")") else ""
  })
  output$stale <- shiny::renderText({
    if (!is.null(outcome()$error) && !is.null(last_good())) {
      sprintf("(stale: the last result, of %s)", last_good()$expression)
    } else {
      ""
    }
  })
  output$status <- shiny::renderUI({
    if (!is.null(problem())) {
      return(shiny::tags$div(class = "explorer-error", id = "status-text",
                             "The document does not parse: its error is beside it."))
    }
    error <- outcome()$error
    if (!is.null(error)) return(shiny::tags$div(class = "explorer-error", id = "status-text", error))
    hint <- quoted_name_hint(typed())
    shiny::tagList(shiny::tags$div(class = "explorer-ok", id = "status-text", "OK"),
                   if (!is.null(hint)) shiny::tags$div(class = "explorer-hint", id = "status-hint", hint))
  })
}
