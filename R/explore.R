#' Explore a JSON document with JMESPath, as you type
#'
#' Opens a small Shiny app in the browser (or the RStudio viewer): the
#' document on one side, an expression box on the other, and the result
#' updated as the expression is typed. An incomplete or malformed expression
#' shows its error in place, with a mark under the column of the fault; the
#' app also shows the R call that gives the same result, ready to paste into
#' a script.
#'
#' Every expression runs under `budget` (see [jmespath_budget()]), so
#' nothing typed into the box can hang the app: an expression that passes
#' the limit shows the budget's error and the next keystroke is evaluated as
#' usual. The document is sent to the worker once, which keeps it for the
#' keystrokes that follow. Keystrokes typed within 150 milliseconds of each
#' other are evaluated once, for the last of them. This needs the shiny
#' package; with `budget = NULL` expressions run in the app's own process,
#' without a limit.
#'
#' @param json One JSON document, a single string; or the path of a JSON
#'   file (compressed or not), which is read whole. The R call the app
#'   offers names the document as it was given: the variable, or the file
#'   with [jmespath_file()].
#' @param expression The expression to start with.
#' @param budget The limit each evaluation runs under; the app has a box to
#'   change its time.
#' @return A Shiny app object; printing it (as happens at the console) runs
#'   the app. Pass it to [shiny::runApp()] to choose the port or the browser.
#' @export
#' @examples
#' if (interactive() && requireNamespace("shiny", quietly = TRUE)) {
#'   orders <- system.file("extdata", "orders.json", package = "vellomar")
#'   jmespath_explore(orders, "orders[].customer.name")
#' }
jmespath_explore <- function(json, expression = "@", budget = jmespath_budget(seconds = 1)) {
  check_string(json, "json", call = NULL)
  check_string(expression, "expression", call = NULL)
  check_budget(budget)
  if (!requireNamespace("shiny", quietly = TRUE)) {
    stop(errorCondition(
      "`jmespath_explore()` needs the shiny package; install it with `install.packages(\"shiny\")`.",
      class = c("vellomar_error_dependency", "vellomar_error"), call = NULL))
  }
  document <- explorer_document(json, if (is.name(substitute(json))) deparse1(substitute(json)) else "json")
  shiny::shinyApp(explorer_ui(document$text, expression, budget), explorer_server(document, budget))
}

# The document is shown up to this many characters; results too.
explorer_shown <- 100000

explorer_ui <- function(json, expression, budget = NULL) {
  style <- "
    body { margin: 1em; font-family: sans-serif; }
    pre { white-space: pre-wrap; word-break: break-all; max-height: 75vh; overflow: auto; }
    #expression { font-family: monospace; font-size: 1.1em; }
    .explorer-error { color: #a40000; white-space: pre; font-family: monospace; }
    .explorer-ok { color: #2e7d32; }"
  shiny::fluidPage(
    shiny::tags$head(shiny::tags$style(style)),
    shiny::titlePanel("vellomar: JMESPath explorer"),
    shiny::fluidRow(
      shiny::column(5,
        shiny::tags$h4(sprintf("Document (%s characters)", format(nchar(json), big.mark = ","))),
        shiny::tags$pre(id = "document", shown_text(json))),
      shiny::column(7,
        shiny::textInput("expression", "Expression", value = expression, width = "100%"),
        if (!is.null(budget)) {
          shiny::numericInput("seconds", "Time limit (seconds)", value = budget$seconds, min = 0.1, step = 0.5)
        },
        shiny::uiOutput("status"),
        shiny::tags$h4("Result"),
        shiny::verbatimTextOutput("result"),
        shiny::tags$h4("In R"),
        shiny::verbatimTextOutput("call")))
  )
}

# The document as explore_outcome() takes it: its text, the name under
# which a worker keeps it (so that it is sent to a worker once rather than
# at every keystroke), and what the R call names it by: `name`, or for a
# file's path the file.
explorer_document <- function(json, name = "json") {
  path <- if (names_a_file(json)) json
  if (!is.null(path)) {
    reader <- open_source(check_source(path))
    json <- block_text(reader$read_all(2^30))
    reader$close()
  }
  list(text = json, path = path, name = name,
       key = paste0("explorer-", paste(sample(c(letters, 0:9), 16, TRUE), collapse = "")))
}

explorer_server <- function(document, budget) {
  function(input, output, session) {
    typed <- shiny::debounce(shiny::reactive(input$expression %||% ""), 150)
    limit <- shiny::reactive({
      seconds <- input$seconds
      if (is.null(budget) || !is.numeric(seconds) || is.na(seconds) || seconds <= 0) return(budget)
      jmespath_budget(seconds = seconds, memory = budget$memory)
    })
    outcome <- shiny::reactive(explore_outcome(document, typed(), limit()))
    output$result <- shiny::renderText(outcome()$result)
    output$status <- shiny::renderUI({
      error <- outcome()$error
      if (is.null(error)) {
        shiny::tags$div(class = "explorer-ok", id = "status-text", "OK")
      } else {
        shiny::tags$div(class = "explorer-error", id = "status-text", error)
      }
    })
    output$call <- shiny::renderText(explorer_call(typed(), document))
  }
}

# What the app shows for `expression`: the result text (pretty JSON where
# it is JSON), or the error.
explore_outcome <- function(document, expression, budget) {
  keep <- stats::setNames(list(document$text), document$key)
  search <- job("explore_search", list(kept(document$key), expression), keep = keep)
  text <- tryCatch(run_jobs(list(search), start_budget(budget))[[1]], vellomar_error = identity)
  # an expression error has its mark under the expression already
  if (inherits(text, "error")) return(list(result = "", error = conditionMessage(text)))
  if (grepl("^[[{]", text) && nchar(text) <= explorer_shown) {
    text <- tryCatch(as.character(jsonlite::prettify(text, indent = 2)), error = function(e) text)
  }
  list(result = shown_text(text), error = NULL)
}

explore_search <- function(json, expression) jmespath_search(json, expression, null = "text")

shown_text <- function(text) {
  if (nchar(text) <= explorer_shown) return(text)
  sprintf("%s\n... (%s more characters)", substr(text, 1, explorer_shown),
          format(nchar(text) - explorer_shown, big.mark = ","))
}

explorer_call <- function(expression, document = list(name = "json")) {
  if (!is.null(document$path)) return(sprintf("jmespath_file(%s, %s)", deparse1(document$path), deparse1(expression)))
  sprintf("jmespath_search(%s, %s)", document$name, deparse1(expression))
}
