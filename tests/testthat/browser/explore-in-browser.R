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

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "helpers.R"))

chrome <- args[[3]]
items <- sprintf('{"id": %d, "name": "user %d", "x": [1, 2, 3]}', 1:12000, 1:12000)
# about 1 MB
doc <- paste0('{"items": [', paste(items[1:2600], collapse = ","), '], "big": [', paste(items, collapse = ","),
              '], "notes": "', strrep("n", 330000), '"}')
port <- 19000L + Sys.getpid() %% 1000L
app <- start_explorer(doc, port)
# the panes say they are loading until the app fills them
check(any(grepl("Loading the document...", readLines(sprintf("http://127.0.0.1:%d/", port), warn = FALSE), fixed = TRUE)),
      "the page does not say it is loading")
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
  set_expression(page, expression)
  times[[substr(expression, 1, 30)]] <- expect_shown(page, "status-text", "passed its", substr(expression, 1, 40))
  type_expression(page, "items[0].id")
  expect_shown(page, "result", "1", "after a hostile expression")
}
type_expression(page, "items[?id == `3`].name | [0]")
expect_shown(page, "result", "user 3", "a filter")
expect_shown(page, "call", 'jmespath_search(json, "items[?id == `3`].name | [0]")', "the R call")

# the last good result stays, marked as stale, while the expression is incomplete
type_expression(page, "items[1].name")
expect_shown(page, "result", "user 2", "before the stale result")
type_expression(page, "items[1].")
expect_shown(page, "status-text", "Syntax error at line 1 and column 10", "an incomplete expression")
check(grepl("user 2", shown(page, "result")) && isTRUE(page_value(page, "document.getElementById('result').classList.contains('stale')")),
      "the last good result is not kept as stale")
expect_shown(page, "stale", "stale: the last result, of items[1].name", "the stale note")
# a multi-line expression, with the mark under the fault on its own line
set_expression(page, "items[2]\n  .name")
expect_shown(page, "result", "user 3", "a multi-line expression")
check(!isTRUE(page_value(page, "document.getElementById('result').classList.contains('stale')")),
      "a good result is still marked stale")
set_expression(page, "items[1]\n  .[")
expect_shown(page, "status-text", "at line 2 and column 5\n  .[\n    ^", "the mark on the second line")
# objects and arrays fold
set_expression(page, "items[0]")
expect_shown(page, "result", '"name": "user 1"', "an object")
page_value(page, "document.querySelector('#result .fold-open').click(); true")
check(!grepl("user 1", shown(page, "result")), "a click on the first line does not fold the object")
check(isTRUE(page_value(page, "document.querySelectorAll('#document .fold-open').length > 100")),
      "the document is not shown foldable")
# the function list and the examples fill the expression box
type_expression(page, "")
page_value(page, "document.getElementById('functions-list').open = true; document.querySelector('.insert-function[data-name=\"length\"]').click(); true")
check(identical(page_value(page, "document.getElementById('expression').value"), "length("),
      "a click on a function does not insert it")
page_value(page, "document.querySelector('.use-example[data-expression=\"keys(@)\"]').click(); true")
expect_shown(page, "result", '"notes"', "an example")
# the copy buttons
page$Browser$grantPermissions(permissions = list("clipboardReadWrite", "clipboardSanitizedWrite"),
                              origin = sprintf("http://127.0.0.1:%d", port))
page_value(page, "document.getElementById('copy-call').click(); true")
copied <- page$Runtime$evaluate("navigator.clipboard.readText()", awaitPromise = TRUE)$result$value
check(identical(copied, 'jmespath_search(json, "keys(@)")'), sprintf("the copied R call is %s", deparse1(copied)))
page_value(page, "document.getElementById('copy-expression').click(); true")
copied <- page$Runtime$evaluate("navigator.clipboard.readText()", awaitPromise = TRUE)$result$value
check(identical(copied, "keys(@)"), sprintf("the copied expression is %s", deparse1(copied)))
# a pasted document that does not parse: its error is on the document's side
page_value(page, paste0("document.getElementById('load').open = true; var p = document.getElementById('paste'); ",
                        "p.value = '{\"a\": [1, '; $(p).trigger('change'); true"))
page_value(page, "document.getElementById('use_paste').click(); true")
expect_shown(page, "document-error", "Unexpected end of file", "a pasted document's error")
expect_shown(page, "status-text", "The document does not parse", "the status beside a broken document")
page_value(page, paste0("var p = document.getElementById('paste'); p.value = '{\"a\": [1, 2]}'; ",
                        "$(p).trigger('change'); document.getElementById('use_paste').click(); true"))
set_expression(page, "a[1]")
expect_shown(page, "result", "2", "a pasted document")
# a document is shown as written; a click on a value puts its path in the
# expression; the result says what it is; examples come from the records
written <- '{"repos": [{"name": "a</b>", "user-id": 7, "big": 12345678901234567890, "language": "R"}, {"name": "b", "language": "R"}]}'
page_value(page, sprintf("var p = document.getElementById('paste'); p.value = %s; $(p).trigger('change'); true",
                         jsonlite::toJSON(written, auto_unbox = TRUE)))
page_value(page, "document.getElementById('use_paste').click(); true")
expect_shown(page, "document", '"name": "a</b>"', "a document as written")
expect_shown(page, "document", '"big": 12345678901234567890', "an integer as written")
page_value(page, sprintf(paste0("Array.from(document.querySelectorAll('#document [data-path]'))",
                                ".find(e => e.getAttribute('data-path') === %s).click(); true"),
                         jsonlite::toJSON('repos[0]."user-id"', auto_unbox = TRUE)))
check(identical(page_value(page, "document.getElementById('expression').value"), 'repos[0]."user-id"'),
      "a click on a value does not put its path in the expression")
expect_shown(page, "result", "7", "the clicked path's result")
expect_shown(page, "result_kind", "(number)", "the result's type")
set_expression(page, "repos")
expect_shown(page, "result_kind", "(array of 2 items)", "the result's type and count")
expect_shown(page, "examples", "repos[?language == 'R'].name", "an example filter from the records")
expect_shown(page, "frame_example", 'records = "repos"', "a data frame from the records")
# a long hint wraps inside its pane
set_expression(page, "repos[?language == \"R\"].name")
expect_shown(page, "status-hint", "double quotes", "the hint")
set_expression(page, "repos[0].name | abs(@)")
expect_shown(page, "status-text", "Hint:", "the hint of an error")
check(isTRUE(page_value(page, paste0("var e = document.getElementById('status-text'); ",
                                     "getComputedStyle(e).whiteSpace === 'pre-wrap' && e.scrollWidth <= e.clientWidth"))),
      "an error's hint does not wrap")
page$screenshot(args[[2]], show = FALSE)
check(file.exists(args[[2]]), "no screenshot written")
page$parent$close()
app$kill()
saveRDS(list(checks = checks, times = times), args[[1]])
