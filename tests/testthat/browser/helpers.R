# Driving the explorer in headless chromium with chromote: used by the
# browser test and by tools/explorer-screenshot.

start_explorer <- function(json, port, expression = "@") {
  app <- callr::r_bg(function(json, port, expression) {
    shiny::runApp(vellomar::jmespath_explore(json, expression), port = port, launch.browser = FALSE)
  }, args = list(json = json, port = port, expression = expression), supervise = TRUE)
  for (i in 1:100) {
    up <- tryCatch({
      con <- socketConnection("127.0.0.1", port, open = "r+", timeout = 1)
      close(con)
      TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
    if (up || !app$is_alive()) break
    Sys.sleep(0.1)
  }
  app
}

open_page <- function(chrome, url) {
  Sys.setenv(CHROMOTE_CHROME = chrome)
  args <- chromote::default_chrome_args()
  # chromium refuses to start as root inside its sandbox
  if (Sys.info()[["user"]] == "root") args <- c(args, "--no-sandbox")
  chromote::set_chrome_args(args)
  page <- chromote::ChromoteSession$new(width = 1200, height = 800)
  page$Page$navigate(url)
  wait_for(page, "window.Shiny && Shiny.shinyapp && Shiny.shinyapp.isConnected()")
  page
}

page_value <- function(page, js) page$Runtime$evaluate(js)$result$value

# Polls `js` until it is true; the value of `js` after at most `seconds`.
wait_for <- function(page, js, seconds = 10) {
  deadline <- Sys.time() + seconds
  repeat {
    value <- isTRUE(page_value(page, js))
    if (value || Sys.time() > deadline) return(value)
    Sys.sleep(0.05)
  }
}

# Clears the expression box and types `text` a character at a time.
type_expression <- function(page, text) {
  page_value(page, "var e = document.getElementById('expression'); e.focus(); e.select(); true")
  page$Input$dispatchKeyEvent(type = "keyDown", key = "Backspace", code = "Backspace",
                              windowsVirtualKeyCode = 8)
  page$Input$dispatchKeyEvent(type = "keyUp", key = "Backspace", code = "Backspace",
                              windowsVirtualKeyCode = 8)
  for (ch in strsplit(text, "")[[1]]) page$Input$insertText(text = ch)
}

# Sets the whole expression at once.
set_expression <- function(page, text) {
  page_value(page, sprintf("var e = document.getElementById('expression'); e.value = %s; $(e).trigger('change'); true",
                           jsonlite::toJSON(text, auto_unbox = TRUE)))
}

shown <- function(page, id) {
  page_value(page, sprintf("(document.getElementById('%s') || {}).innerText || ''", id))
}

# Waits until the status or result shown holds `expected`, and returns the
# time it took after the last keystroke, in seconds.
expect_shown <- function(page, id, expected, label) {
  started <- Sys.time()
  ok <- wait_for(page, sprintf("((document.getElementById('%s') || {}).innerText || '').indexOf(%s) >= 0",
                               id, jsonlite::toJSON(expected, auto_unbox = TRUE)))
  check(ok, sprintf("%s: the page shows %s, not %s", label,
                    encodeString(substr(shown(page, id), 1, 300), quote = '"'),
                    encodeString(expected, quote = '"')))
  check(!isTRUE(page_value(page, "!!document.getElementById('shiny-disconnected-overlay')")),
        sprintf("%s: the app disconnected", label))
  as.numeric(Sys.time() - started, units = "secs")
}

