#' Explore a JSON document with JMESPath, as you type
#'
#' Opens a small Shiny app in the browser (or the RStudio viewer): the
#' document on one side, an expression box on the other, and the result
#' updated as the expression is typed.
#'
#' * The document and the result are shown pretty, and each object or
#'   array can be folded by clicking its first line.
#' * An incomplete or malformed expression shows its error with a mark
#'   under the fault, and the last good result stays, marked as stale. A
#'   document that does not parse shows its error on the document's side.
#' * Another document can be pasted, uploaded or read from a URL; for an
#'   NDJSON file (`ndjson = TRUE`), a box picks the line.
#' * Examples made from the document, and the 26 functions with their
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
    stop(errorCondition(
      "`jmespath_explore()` needs the shiny package; install it with `install.packages(\"shiny\")`.",
      class = c("vellomar_error_dependency", "vellomar_error"), call = NULL))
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

# The document and results are shown up to this many characters; texts up
# to explorer_pretty_most are made pretty first.
explorer_shown <- 100000
explorer_pretty_most <- 64e6

# What the app shows for `expression`: the result text (pretty JSON where
# it is JSON), or the error, with its mark under the expression.
explore_outcome <- function(document, expression, budget) {
  text <- tryCatch(explorer_run(document, "explore_search", list(expression), budget),
                   vellomar_error = identity)
  if (inherits(text, "error")) return(list(result = "", error = conditionMessage(text)))
  list(result = pretty_text(text), error = NULL)
}

# Whether the document parses: its error, or NULL.
document_problem <- function(document, budget) {
  problem <- tryCatch(explorer_run(document, "explore_search", list("`null`"), budget),
                      vellomar_error = identity)
  if (inherits(problem, "error")) conditionMessage(problem)
}

# Runs `fun(document, ...)` in the worker that keeps the document.
explorer_run <- function(document, fun, args, budget) {
  keep <- stats::setNames(list(document$text), document$key)
  run_jobs(list(job(fun, c(list(kept(document$key)), args), keep = keep)), start_budget(budget))[[1]]
}

# The app shows its own hint for a quoted name compared with.
explore_search <- function(json, expression) {
  withCallingHandlers(jmespath_search(json, expression, null = "text"),
                      vellomar_warning_quoted_name = function(w) invokeRestart("muffleWarning"))
}

pretty_text <- function(text) {
  if (grepl("^\\s*[[{]", text) && nchar(text) <= explorer_pretty_most) {
    text <- tryCatch(as.character(jsonlite::prettify(text, indent = 2)), error = function(e) text)
  }
  shown_text(sub("\n$", "", text))
}

shown_text <- function(text) {
  if (nchar(text) <= explorer_shown) return(text)
  sprintf("%s\n... (%s more characters)", substr(text, 1, explorer_shown),
          format(nchar(text) - explorer_shown, big.mark = ","))
}

# Expressions to start from, made from the document's shape: its keys, and
# the first array of objects with one of their fields.
explorer_examples <- function(text) {
  value <- if (nchar(text) <= 5e6) tryCatch(jsonlite::parse_json(text), error = function(e) NULL)
  examples <- "@"
  path <- NULL
  if (is.list(value) && !is.null(names(value))) {
    examples <- c(examples, "keys(@)", utils::head(vapply(names(value), quote_name, ""), 2))
    arrays <- Filter(function(v) is.list(v) && is.null(names(v)) && length(v) > 0, value)
    if (length(arrays) > 0) {
      path <- quote_name(names(arrays)[[1]])
      value <- arrays[[1]]
    }
  } else if (is.list(value) && length(value) > 0) {
    path <- "@"
  }
  if (!is.null(path)) {
    examples <- c(examples, sprintf("length(%s)", path), sprintf("%s[0]", path))
    first <- value[[1]]
    if (is.list(first) && length(names(first)) > 0) {
      field <- quote_name(names(first)[[1]])
      examples <- c(examples, sprintf("%s[*].%s", path, field),
                    sprintf("%s[?%s != `null`] | length(@)", path, field),
                    sprintf("%s[*].{%s: %s}", path, field, field))
    }
  }
  unique(sub("^@\\[", "[", examples))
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
    shiny::textOutput("origin"),
    if (document$ndjson) {
      shiny::numericInput("line", "Line", value = document$line, min = 1, max = max(document$numbers, 1), step = 1)
    },
    shiny::uiOutput("document_status"),
    shiny::tags$pre(id = "document", class = "json-view shiny-text-output"),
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
    shiny::uiOutput("status"),
    shiny::tags$h4("Result", shiny::textOutput("stale", inline = TRUE)),
    shiny::tags$pre(id = "result", class = "json-view shiny-text-output"),
    shiny::tags$h4("In R"),
    shiny::verbatimTextOutput("call"),
    copy_button("call"),
    shiny::tags$details(id = "examples-list", open = NA,
      shiny::tags$summary("Examples"), shiny::uiOutput("examples")),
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
  output$document <- shiny::renderText(pretty_text(doc()$text))
  output$document_status <- shiny::renderUI({
    if (!is.null(problem())) shiny::tags$div(class = "explorer-error", id = "document-error", problem())
  })
  output$examples <- shiny::renderUI({
    shiny::tags$ul(lapply(explorer_examples(doc()$text), function(e) {
      shiny::tags$li(shiny::tags$a(href = "#", class = "use-example", `data-expression` = e, shiny::tags$code(e)))
    }))
  })
}

# The result, or while the expression fails the last good one, marked as
# stale; and the status: OK (with a hint where one fits) or the error.
render_outcome <- function(output, typed, problem, outcome, last_good) {
  output$result <- shiny::renderText({
    shown <- outcome()
    if (!is.null(shown) && is.null(shown$error)) shown$result else last_good()$result %||% ""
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
