# The explorer in a real browser: Debian's chromium, headless, driven by
# chromote, typing expressions a character at a time. Run by
# test-explorer.R in a process of its own, so that the processes this one
# starts (the app, the browser) leave the test session's child processes
# alone. Usage:
#   Rscript explore-in-browser.R CHECKS.rds SCREENSHOT.png CHROME
# CHECKS.rds gets a list of checks (`ok`, `message`) and the timings.
args <- commandArgs(trailingOnly = TRUE)
checks <- list()
check <- function(ok, message) {
  checks[[length(checks) + 1L]] <<- list(ok = isTRUE(ok), message = message)
}
has_variables <- function() package_version(vellomar::jsoncons_version()) >= "1.3.2"

start_explorer <- function(json, port) {
  app <- callr::r_bg(function(json, port) {
    shiny::runApp(vellomar::jmespath_explore(json), port = port, launch.browser = FALSE)
  }, args = list(json = json, port = port), supervise = TRUE)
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

chrome <- args[[3]]
items <- sprintf('{"id": %d, "name": "user %d", "x": [1, 2, 3]}', 1:12000, 1:12000)
# about 1 MB
doc <- paste0('{"items": [', paste(items[1:2600], collapse = ","), '], "big": [', paste(items, collapse = ","),
              '], "notes": "', strrep("n", 330000), '"}')
port <- 19000L + Sys.getpid() %% 1000L
app <- start_explorer(doc, port)
page <- open_page(chrome, sprintf("http://127.0.0.1:%d/", port))

times <- c()
type_expression(page, "items[1].name")
times[["items[1].name"]] <- expect_shown(page, "result", "user 2", "a field")
type_expression(page, "{a: ")
expect_shown(page, "status-text", "Syntax error at line 1 and column 5", "an open hash")
type_expression(page, "[@, @][]")
times[["[@, @][]"]] <- expect_shown(page, "status-text", "OK", "[@, @][]")
type_expression(page, "length([@, @][])")
expect_shown(page, "result", "2", "its length")
hostile <- c(if (has_variables()) c("let $d = big in map(&length(to_string($d)), big) | length(@)",
                                    "let $d = items in items[*].{r: $d}"),
             paste0("map(&`\"", strrep("x", 60000), "\"`, big)"))
for (expression in hostile) {
  # typed whole, so that the hostile expression itself is what runs
  page_value(page, sprintf("var e = document.getElementById('expression'); e.value = %s; $(e).trigger('change'); true",
                           jsonlite::toJSON(expression, auto_unbox = TRUE)))
  times[[substr(expression, 1, 30)]] <- expect_shown(page, "status-text", "passed its", substr(expression, 1, 40))
  type_expression(page, "items[0].id")
  expect_shown(page, "result", "1", "after a hostile expression")
}
type_expression(page, "items[?id == `3`].name | [0]")
expect_shown(page, "result", "user 3", "a filter")
expect_shown(page, "call", 'jmespath_search(json, "items[?id == `3`].name | [0]")', "the R call")
page$screenshot(args[[2]], show = FALSE)
check(file.exists(args[[2]]), "no screenshot written")
page$parent$close()
app$kill()
saveRDS(list(checks = checks, times = times), args[[1]])
