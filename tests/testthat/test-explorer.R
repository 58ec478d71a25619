test_that("the explorer shows results, pointed errors and the R call", {
  skip_if_not_installed("shiny")
  outcome <- explore_outcome(explorer_document('{"a": [1, 2]}'), "a[1]", budget = NULL)
  expect_identical(outcome, list(result = "2", kind = "number", error = NULL))
  # results are JSON as written, strings too, with what they are; the page
  # lays them out
  kinds <- lapply(c("a", "s", "o", "x", "length(s)", "a[0] == `1`"), function(e) {
    unlist(explore_outcome(explorer_document('{"a": [1, 2], "s": "</b>", "o": {"k": 1}}'), e, NULL)[1:2])
  })
  expect_identical(kinds, list(c(result = "[1,2]", kind = "array of 2 items"),
                               c(result = '"</b>"', kind = "string"),
                               c(result = '{"k":1}', kind = "object of 1 member"),
                               c(result = "null", kind = "null"), c(result = "4", kind = "number"),
                               c(result = "true", kind = "boolean")))
  # an escaped NUL: JSON inside an array, an error as a string
  nul <- explorer_document('{"a": ["x\\u0000y"], "s": "x\\u0000y"}')
  expect_identical(explore_outcome(nul, "a", NULL)[1:2], list(result = '["x\\u0000y"]', kind = "array of 1 item"))
  expect_identical(explore_outcome(nul, "s", NULL)$error, "String result contains an embedded NUL")
  expect_identical(explore_outcome(explorer_document("{}"), "a[?b > `1`", NULL)$error,
                   paste0("Syntax error at line 1 and column 11\na[?b > `1`\n          ^\n",
                          "Hint: `]` is missing: the `[` at column 2 is not closed."))
  # a document's error is not marked under the expression
  expect_identical(explore_outcome(explorer_document("{"), "a", NULL)$error,
                   "Unexpected end of file at line 1 and column 2")
  expect_identical(explorer_call('a["x"]'), 'jmespath_search(json, "a[\\"x\\"]")')
  long <- paste0(strrep("a.", 100), "[")
  expect_identical(explore_outcome(explorer_document("{}"), long, NULL)$error, paste0(
    "Expected index expression at line 1 and column 202\n...",
    substr(long, 162, 201), "\n", strrep(" ", 43), "^"))
  # columns count bytes; the mark counts characters
  expect_identical(explore_outcome(explorer_document("{}"), "'\u00e9\u00e9' | ]", NULL)$error,
                   "Expected identifier at line 1 and column 10\n'\u00e9\u00e9' | ]\n       ^")
  expect_error(jmespath_explore(1), class = "vellomar_error_argument")
  # the hint for a name in double quotes sets raw strings and literals aside
  hints <- vapply(c('[?language == "R"]', '[?"R" != language]', "[?language == 'R']", '[?a == `"x"`]',
                    '"a b".c', "[?a == 'x == \"y\"']", '[?"order id" == `1`]', "[?'x' != \"user-id\"]",
                    '[?a.b=="R"]'), function(e) quoted_name_hint(e) %||% NA_character_, "")
  expect_identical(unname(hints), c(rep("\"R\" in double quotes is a field's name; for the text R, write 'R'.", 2),
                                    NA, NA, NA, NA, NA, NA,
                                    "\"R\" in double quotes is a field's name; for the text R, write 'R'."))
})

test_that("the explorer's server evaluates the last expression typed, and keeps the last good result", {
  skip_if_not_installed("shiny")
  skip_on_os("windows")
  app <- jmespath_explore('{"user": {"name": "Ada"}}', "user")
  shiny::testServer(app, {
    for (typed in c("u", "us", "user", "user.", "user.na", "user.name")) {
      session$setInputs(expression = typed)
    }
    session$elapse(200)
    expect_identical(output$result, '"Ada"')
    expect_identical(output$result_kind, "(string)")
    expect_identical(output$stale, "")
    expect_identical(output$call, 'jmespath_search(json, "user.name")')
    # a name in double quotes compared with runs, with a hint
    session$setInputs(expression = 'user[?name == "Ada"]')
    session$elapse(200)
    expect_match(output$status$html, "OK", fixed = TRUE)
    expect_match(output$status$html, "\"Ada\" in double quotes is a field's name; for the text Ada, write 'Ada'.", fixed = TRUE)
    session$setInputs(expression = "user.name")
    session$elapse(200)
    expect_no_match(output$status$html, "double quotes", fixed = TRUE)
    session$setInputs(expression = "{a: ")
    session$elapse(200)
    expect_match(output$status$html, "Syntax error at line 1 and column 5", fixed = TRUE)
    # the last good result stays, marked as stale
    expect_identical(output$result, '"Ada"')
    expect_identical(output$stale, "(stale: the last result, of user.name)")
    # a pasted document that does not parse shows its error on its own side
    session$setInputs(paste = '{"a": ', use_paste = 1)
    expect_match(output$document_status$html, "Unexpected end of file", fixed = TRUE)
    expect_match(output$status$html, "The document does not parse", fixed = TRUE)
    session$setInputs(paste = '{"a": [1, 2]}', use_paste = 2, expression = "a[1]")
    session$elapse(200)
    expect_identical(output$result, "2")
    expect_null(output$document_status$html)
  })
})

test_that("the explorer explores an NDJSON file a line at a time, and makes examples from the document", {
  skip_if_not_installed("shiny")
  skip_on_os("windows")
  path <- tempfile(fileext = ".ndjson")
  writeLines(c('{"id": 1}', "", '{"id": 3, "tags": ["x"]}'), path)
  document <- explorer_document(path, ndjson = TRUE)
  expect_identical(document[c("text", "line", "numbers")], list(text = '{"id": 1}', line = 1L, numbers = c(1L, 3L)))
  # a blank line gives the nearest line that holds a document
  expect_identical(explorer_line(document, 2)$line, 1L)
  expect_identical(explorer_line(document, 3)$text, '{"id": 3, "tags": ["x"]}')
  expect_identical(explorer_call("id", document), sprintf('jmespath_file("%s", "id", ndjson = TRUE)', path))
  app <- jmespath_explore(path, "id", ndjson = TRUE)
  shiny::testServer(app, {
    session$setInputs(expression = "tags")
    session$elapse(200)
    expect_identical(output$result, "null")
    session$setInputs(line = 3)
    session$elapse(200)
    expect_identical(output$result, '["x"]')
    expect_match(output$origin, "line 3 (2 lines hold documents)", fixed = TRUE)
    # an uploaded file is named by the name it had
    upload <- tempfile(fileext = ".json")
    writeLines('{"tags": ["up"]}', upload)
    session$setInputs(upload = data.frame(name = "mine.json", size = 17, type = "", datapath = upload))
    session$elapse(200)
    expect_identical(output$result, '["up"]')
    expect_identical(output$call, 'jmespath_file("mine.json", "tags")')
  })
})

test_that("the explorer's examples come from the document's shape", {
  skip_if_not_installed("shiny")
  repos <- '[{"id": 1, "name": "a", "language": "R", "owner": {"login": "ada"}},
             {"id": 2, "name": "b", "language": "R", "owner": {"login": "bo"}}]'
  response <- '{"data": {"items": [{"order id": 1, "state": "it\'s", "total": 2.5}]}, "n": 2}'
  cases <- list(
    list(repos, c("@", "length(@)", "[*].id", "[?language == 'R'].id", "[*].{id: id, name: name, language: language}"),
         'jmespath_search(json, c(id = "id", name = "name", language = "language", owner_login = "owner.login"), records = "@")'),
    # a string that needs escapes is left out of the filter; a name that
    # needs quotes gets them, in the expression and in R
    list(response, c("@", "keys(@)", "length(data.items)", 'data.items[*]."order id"',
                     'data.items[?"order id" == `1`].state',
                     'data.items[*].{"order id": "order id", state: state, total: total}'),
         'jmespath_search(json, c(order_id = "\\"order id\\"", state = "state", total = "total"), records = "data.items")'),
    list('{"id": 1, "type": "view"}', c("@", "keys(@)", "id", "type"),
         'jmespath_search(json, c(id = "id", type = "type"))'),
    # the records of an array of arrays are flattened, then filtered
    list('[[{"id": 1, "lang": "R"}, {"id": 2, "lang": "R"}], [{"id": 3, "lang": "C"}]]',
         c("@", "length([])", "[] | [*].id", "[] | [?lang == 'R'].id", "[] | [*].{id: id, lang: lang}"),
         'jmespath_search(json, c(id = "id", lang = "lang"), records = "[]")'),
    list("[1, 2]", c("@", "length(@)", "[0]"), NULL),
    list("{", "@", NULL))
  for (case in cases) {
    examples <- explorer_examples(case[[1]])
    expect_identical(examples$expressions, case[[2]])
    expect_identical(explorer_frame_call(examples), case[[3]])
  }
  # every example runs, and the filter keeps what it says
  for (case in cases[1:4]) {
    for (e in explorer_examples(case[[1]])$expressions) expect_no_error(jmespath_search(case[[1]], e))
  }
  expect_identical(jmespath_search(cases[[4]][[1]], "[] | [?lang == 'R'].id"), "[1,2]")
  expect_identical(explorer_frame_call(explorer_examples('{"id": 1, "type": "view"}'), list(path = "x.ndjson", ndjson = TRUE)),
                   'jmespath_file("x.ndjson", c(id = "id", type = "type"), ndjson = TRUE)')
  # the page says it is loading until the app fills it
  page <- as.character(explorer_ui(explorer_document(repos), "@"))
  expect_match(page, "Loading the document...", fixed = TRUE)
  expect_match(page, "Starting...", fixed = TRUE)
})

test_that("the explorer reads a URL, given or typed in the app", {
  skip_if_not_installed("shiny")
  skip_on_os("windows")
  skip_if_not(nzchar(Sys.which("python3")), "needs python3 for a local HTTP server")
  dir <- tempfile("served")
  dir.create(dir)
  writeLines('{"shop": {"name": "Tea"}}', file.path(dir, "shop.json"))
  port <- 18500L + Sys.getpid() %% 400L
  server <- start_http_server(dir, port)
  on.exit(tools::pskill(server), add = TRUE)
  url <- sprintf("http://127.0.0.1:%d/shop.json", port)
  document <- explorer_document(url)
  expect_identical(explore_outcome(document, "shop.name", NULL)$result, '"Tea"')
  expect_identical(explorer_call("shop.name", document), sprintf('jmespath_file("%s", "shop.name")', url))
  app <- jmespath_explore("{}", "shop.name")
  # the mock session warns that its request is not a real one
  withCallingHandlers(shiny::testServer(app, {
    session$setInputs(expression = "shop.name", url = url, use_url = 1)
    session$elapse(200)
    expect_identical(output$result, '"Tea"')
    expect_identical(output$call, sprintf('jmespath_file("%s", "shop.name")', url))
  }), warning = function(w) if (grepl("MockShinySession", conditionMessage(w))) invokeRestart("muffleWarning"))
})

test_that("the explorer listens on this machine only, whatever shiny.host says, unless told otherwise", {
  skip_if_not_installed("shiny")
  skip_if_not_installed("callr")
  skip_if_not(file.exists("/proc/net/tcp"), "reads the listening address from /proc")
  port <- 18900L + Sys.getpid() %% 400L
  app_process <- callr::r_bg(function(port) {
    options(shiny.host = "0.0.0.0", shiny.port = port, shiny.launch.browser = FALSE)
    print(vellomar::jmespath_explore("{}"))
  }, list(port))
  on.exit(app_process$kill(), add = TRUE)
  # the local address of the socket listening on the port (state 0A)
  listening <- function() {
    fields <- strsplit(trimws(readLines("/proc/net/tcp")[-1]), "\\s+")
    local <- vapply(fields, `[[`, "", 2)[vapply(fields, `[[`, "", 4) == "0A"]
    local[endsWith(local, sprintf(":%04X", port))]
  }
  for (i in 1:100) if (length(listening()) == 0) Sys.sleep(0.1)
  expect_identical(listening(), sprintf("0100007F:%04X", port))
  # another host is the caller's choice; the URL box then serves only this machine
  app <- jmespath_explore("{}", host = "0.0.0.0")
  expect_identical(app$options$host, "0.0.0.0")
  from <- function(address) from_this_machine(list(request = list(REMOTE_ADDR = address)))
  expect_identical(vapply(c("127.0.0.1", "::1", "::ffff:127.0.0.1", "10.1.2.3", "192.168.0.9"), from, logical(1)),
                   c(`127.0.0.1` = TRUE, `::1` = TRUE, `::ffff:127.0.0.1` = TRUE, `10.1.2.3` = FALSE, `192.168.0.9` = FALSE))
})

test_that("a path to a missing file is an error, not a document", {
  expect_error(jmespath_explore("/nonexistent.json"), "does not exist", class = "vellomar_error_file")
  expect_error(explorer_document("data/gh.json"), "does not exist", class = "vellomar_error_file")
})

test_that("a worker keeps one explorer document at a time", {
  document <- explorer_document('{"a": 1}')
  budget <- jmespath_budget(seconds = 5)
  expect_identical(explore_outcome(document, "a", budget)$result, "1")
  other <- with_key(document)
  other$text <- '{"a": 2}'
  expect_identical(explore_outcome(other, "a", budget)$result, "2")
  held <- unlist(lapply(vellomar:::the_pool$workers, function(w) w$kept))
  expect_identical(sum(startsWith(held, document$slot)), 1L)
  expect_identical(explore_outcome(other, "a", budget)$result, "2")
})

test_that("in a browser, the explorer keeps up with typing and survives hostile expressions", {
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "browser tests run with NOT_CRAN=true")
  skip_on_os("windows")
  for (package in c("shiny", "chromote", "callr", "ps")) skip_if_not_installed(package)
  chrome <- Sys.getenv("CHROMOTE_CHROME", Sys.which("chromium"))
  skip_if_not(nzchar(chrome) && file.exists(chrome), "no chromium")
  results <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  screenshot <- Sys.getenv("VELLOMAR_SCREENSHOT", file.path(tempdir(), "explorer.png"))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    shQuote(c(test_path("browser", "explore-in-browser.R"), results, screenshot, chrome)),
                    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
                    stdout = log, stderr = log)
  expect(status == 0 && file.exists(results),
         paste(c("the browser run failed:", tail(readLines(log), 30)), collapse = "\n"))
  skip_if_not(file.exists(results))
  run <- readRDS(results)
  for (check in run$checks) expect(check$ok, check$message)
  message("explorer screenshot: ", screenshot)
  message("explorer, seconds from the last keystroke to what it shows: ",
          paste(names(run$times), sprintf("%.2f", run$times), collapse = ", "))
})

test_that("under a budget, the explorer's document goes to its worker once", {
  document <- explorer_document('{"a": [1, 2]}')
  budget <- jmespath_budget(seconds = 5)
  holders <- function() Filter(function(w) document$key %in% w$kept, vellomar:::the_pool$workers)
  expect_identical(explore_outcome(document, "a[0]", budget)$result, "1")
  first <- holders()
  expect_length(first, 1)
  expect_identical(explore_outcome(document, "a[1]", budget)$result, "2")
  expect_identical(holders(), first)
  # a stopped worker's replacement is sent the document again
  expect_match(explore_outcome(document, "a[?`1`]", jmespath_budget(memory = 1))$error, "memory limit")
  expect_identical(explore_outcome(document, "a[1]", budget)$result, "2")
})

test_that("the explorer reads a file's path, and its R call names the document as given", {
  orders <- system.file("extdata", "orders.json", package = "vellomar")
  document <- explorer_document(orders)
  expect_identical(explore_outcome(document, "length(orders)", NULL)$result, "4")
  expect_identical(explorer_call("orders[0].id", document),
                   sprintf('jmespath_file("%s", "orders[0].id")', orders))
  expect_identical(explorer_call("a", explorer_document("{}", "responses")), 'jmespath_search(responses, "a")')
})
