# Every condition class the package signals, from every call form that can
# signal it: one row per class and form, with the fields it must carry.
test_that("each condition class comes from every call form, with its fields", {
  ndjson <- tempfile(fileext = ".ndjson")
  writeLines(c('{"a": 1}', "{"), ndjson)
  json <- tempfile(fileext = ".json")
  writeLines("{", json)
  cut <- tempfile(fileext = ".ndjson.gz")
  con <- gzfile(cut, "wb")
  writeLines(rep('{"a": 1}', 2000), con)
  close(con)
  bytes <- readBin(cut, "raw", file.size(cut))
  writeBin(bytes[seq_len(length(bytes) - 20)], cut)
  forms <- list(
    one = function(e, ...) jmespath_search("{", e, ...),
    several = function(e, ...) jmespath_search(c(x = '{"a": 1}', y = "{"), e, ...),
    values = function(e, ...) jmespath_search(c(x = '{"a": 1}', y = "{"), e, as = "R", ...),
    frame = function(e, ...) jmespath_search(c(x = '{"a": 1}', y = "{"), c(col = e), ...),
    file = function(e, ...) jmespath_file(json, e, ...),
    ndjson = function(e, ...) jmespath_file(ndjson, e, ndjson = TRUE, ...)
  )
  fields <- list(one = c("reason"), several = c("reason", "index", "name"),
                 values = c("reason", "index", "name"), frame = c("reason", "index", "column"),
                 file = c("reason"), ndjson = c("reason", "index", "line"))
  for (form in names(forms)) {
    call <- forms[[form]]
    expect_error(call("a", on_error = "skip"), class = "vellomar_error_argument", label = form)
    for (on_error in c("stop", "na")) {
      expect_error(call("a[", on_error = on_error), class = "vellomar_error_expression", label = form)
    }
    err <- expect_error(call("a"), class = "vellomar_error_query", label = form)
    for (field in fields[[form]]) expect_false(is.null(err[[field]]), label = paste(form, field))
    expect_warning(call("a", on_error = "na"), class = "vellomar_warning_failures", label = form)
    expect_true(all(c("vellomar_error", "error") %in% class(err)), label = form)
    expect_null(conditionCall(err), label = form)
  }
  expect_error(jmespath_file(tempfile(), "a"), class = "vellomar_error_file")
  err <- expect_error(jmespath_file(cut, "a", ndjson = TRUE), class = "vellomar_error_file")
  expect_identical(err$path, cut)
  expect_warning(suppressWarnings(jmespath_file(cut, "a", ndjson = TRUE, on_error = "na"),
                                  classes = "vellomar_warning_failures"),
                 class = "vellomar_warning_damaged")
  skip_on_os("windows")
  skip_if_not_installed("ps")
  slow <- jmespath_budget(seconds = 0.2)
  doc <- paste0("[", paste(rep('{"a": 1}', 20000), collapse = ","), "]")
  hostile <- paste0("map(&`\"", strrep("x", 60000), "\"`, @)")
  expect_error(jmespath_search(doc, hostile, budget = slow), class = "vellomar_error_budget")
  path <- tempfile(fileext = ".json")
  writeLines(doc, path)
  err <- expect_error(jmespath_file(path, hostile, budget = slow), class = "vellomar_error_budget")
  expect_identical(err$limit, "time")
})

test_that("common mistakes get a hint after the message, which keeps its class and fields", {
  hint_of <- function(call) {
    err <- tryCatch(eval(call), vellomar_error = identity)
    c(class(err)[[1]], err$reason, err$hint %||% NA)
  }
  `%||%` <- function(x, y) if (is.null(x)) y else x
  path <- tempfile(fileext = ".json")
  writeLines(c('{"a": 1}', '{"a": 2}'), path)
  cases <- list(
    list(quote(jmespath_search('{"a": 1}', '{"a": 1}')), "vellomar_error_expression", "Expected identifier at line 1 and column 7",
         "`expression` holds JSON text: the document comes first, as in `jmespath_search(json, expression)`."),
    list(quote(jmespath_search("[]", "[?stars > 50]")), "vellomar_error_expression", "Expected identifier at line 1 and column 11",
         "A number in an expression is a JSON literal, written in backquotes: `50`."),
    list(quote(jmespath_search(path, "a")), "vellomar_error_query", "JSON syntax_error at line 1 and column 2",
         "`json` is JSON text; to read a file or a URL, use `jmespath_file()`."),
    list(quote(jmespath_file(path, "a")), "vellomar_error_query",
         "Unexpected non-whitespace character after JSON text at line 1 and column 9",
         "The file holds more than one JSON value: for one document per line, use `ndjson = TRUE`."),
    list(quote(jmespath_search("[]", "[].lenght(@)")), "vellomar_error_expression", "Unknown function at line 1 and column 10",
         "`lenght()` is not a JMESPath function; did you mean `length()`? See `?jmespath_expressions` for the 26 functions."),
    list(quote(jmespath_search("[]", "frobnicate(@)")), "vellomar_error_expression", "Unknown function at line 1 and column 11",
         "`frobnicate()` is not a JMESPath function. See `?jmespath_expressions` for the 26 functions."),
    # what is still open, and names that need quotes
    list(quote(jmespath_search("[]", "[0][?language == 'R'.name")), "vellomar_error_expression",
         "Syntax error at line 1 and column 26", "`]` is missing: the `[` at column 4 is not closed."),
    list(quote(jmespath_search("[]", "{a: b, c: '}'")), "vellomar_error_expression",
         "Syntax error at line 1 and column 14", "`}` is missing: the `{` at column 1 is not closed."),
    list(quote(jmespath_search("{}", "items[0].user-name")), "vellomar_error_expression",
         "Syntax error at line 1 and column 14", "A name with `-` in it is written in double quotes: `\"user-name\"`."),
    list(quote(jmespath_search("{}", "years.2024")), "vellomar_error_expression",
         "Expected identifier at line 1 and column 7", "A name that starts with a digit is written in double quotes: `\"2024\"`."),
    # no hint where none fits
    list(quote(jmespath_search("{}", "{}")), "vellomar_error_expression", "Expected key at line 1 and column 2", NA)
  )
  for (case in cases) {
    expect_identical(hint_of(case[[1]]), unlist(case[-1]))
  }
  err <- tryCatch(jmespath_search("[]", "[?stars > 50]"), error = identity)
  # the library's text, the expression with a mark under the fault, the hint
  expect_identical(conditionMessage(err), paste0(err$reason, "\n[?stars > 50]\n          ^\nHint: ", err$hint))
})

test_that("misused budgets, limits and paths say what is wrong and what to do", {
  message_of <- function(call) {
    tryCatch({
      eval(call)
      NA_character_
    }, warning = function(w) paste("warning:", conditionMessage(w)), error = conditionMessage)
  }
  deep <- function(n) paste0(strrep("[", n), strrep("]", n))
  with_budget_option <- function(expr) {
    old <- options(vellomar.budget = 5)
    on.exit(options(old))
    expr
  }
  cases <- list(
    list(quote(jmespath_search("{}", "a", budget = "1s")),
         "`budget` must be `NULL` or made by `jmespath_budget()`, such as `jmespath_budget(seconds = 1)`; not a string."),
    list(quote(with_budget_option(jmespath_search("{}", "a"))),
         "The option `vellomar.budget` must be `NULL` or made by `jmespath_budget()`, such as `jmespath_budget(seconds = 1)`; not a number."),
    list(quote(with_budget_option(jmespath_file(path, "a"))),
         "The option `vellomar.budget` must be `NULL` or made by `jmespath_budget()`, such as `jmespath_budget(seconds = 1)`; not a number."),
    list(quote(jmespath_budget(seconds = -1)), "`seconds` must be a positive number, not -1."),
    list(quote(jmespath_search(deep(1024), "[@]")), paste(
      "Data item nesting exceeds limit in options",
      "Hint: A result may nest at most 1024 levels deep, the most jsoncons writes: select a part of it.", sep = "\n")),
    # the column differs by release
    list(quote(jmespath_search(deep(1030), "@")), paste(
      "Data item nesting exceeds limit in options at line 1 and column N",
      "Hint: Documents and expressions may nest at most 1024 levels deep (arrays, objects, brackets), the most jsoncons reads.",
      sep = "\n")),
    list(quote(jmespath_search("data/missing.json", "a")), paste(
      "JSON syntax_error at line 1 and column N",
      sprintf("Hint: `json` reads as a path, but there is no file `data/missing.json` (the working directory is `%s`); to read a file, use `jmespath_file()`.", getwd()),
      sep = "\n"))
  )
  path <- tempfile(fileext = ".json")
  writeLines("{}", path)
  for (case in cases) {
    expect_identical(sub("column [0-9]+", "column N", message_of(case[[1]])), case[[2]], label = deparse1(case[[1]]))
  }
})

test_that("\"Invalid type\" names the functions of the expression and what they take", {
  repos <- '[{"name": "a", "stargazers_count": 3}, {"name": "b", "stargazers_count": 5}]'
  cases <- list(
    # one call: where it is
    list("[].length(stargazers_count)", "`length(string, array or object)` at column 4"),
    list("sum([][].name)", "`sum(array of numbers)` at column 1"),
    list("join(', ', [].stargazers_count)", "`join(string, array of strings)` at column 1"),
    list("[abs(name), abs(stargazers_count)]", "`abs(number)`"),
    # a name inside a raw string or literal is no call
    list("sort_by(@, &name)[?name != 'abs(x)'].avg(name)", "`sort_by(array, &expr)`, `avg(array of numbers)`")
  )
  for (case in cases) {
    err <- expect_error(jmespath_search(repos, case[[1]]), class = "vellomar_error_query", label = case[[1]])
    expect_identical(err$reason, "Invalid type", label = case[[1]])
    expect_identical(err$hint, paste0("A function was given an argument of a type it does not take. The expression calls ",
                                      case[[2]], "."), label = case[[1]])
  }
})

write_json_file <- function(text) {
  path <- tempfile(fileext = ".json")
  writeLines(text, path)
  path
}

test_that("traps are warned once per call: a quoted name compared with, and arrays without records", {
  repos <- '[{"name": "a", "language": "R"}, {"name": "b", "language": null}]'
  cases <- list(
    list('[] | [?language == "R"].name', "[] | [?language == 'R'].name"),
    list('[?"R" != language].name', "[?'R' != language].name"),
    list('length([?language == "R"])', "length([?language == 'R'])")
  )
  for (case in cases) {
    w <- expect_warning(jmespath_search(repos, case[[1]]), class = "vellomar_warning_quoted_name", label = case[[1]])
    expect_true(endsWith(conditionMessage(w), paste("for the text:", case[[2]])), label = case[[1]])
  }
  w <- expect_warning(jmespath_file(write_json_file(repos), '[?language == "R"]'), class = "vellomar_warning_quoted_name")
  # no warning where the quotes are right, or the name is not compared with
  expect_no_warning(jmespath_search(repos, "[?language == 'R'].name"))
  expect_no_warning(jmespath_search(repos, '[]."name"'))
  # a quoted name compared with a string or a literal is plainly a field
  expect_no_warning(jmespath_search(repos, "[?\"language\" == 'R'].name"))
  expect_no_warning(jmespath_search(repos, '[?"name" != `null`].name'))
  # named expressions on documents that are arrays, without records
  w <- expect_warning(res <- jmespath_search(repos, c(name = "name", language = "language")),
                      class = "vellomar_warning_records")
  expect_match(conditionMessage(w), 'records = "@"', fixed = TRUE)
  expect_no_warning(jmespath_search(repos, c(name = "name"), records = "@"))
  expect_no_warning(jmespath_search('{"name": null}', c(name = "name")))
})

test_that("jmespath_failures() reads a result's record, or the last call's", {
  res <- suppressWarnings(jmespath_search(c("[1]", "{"), "[0]", on_error = "na"))
  expect_identical(jmespath_failures(), jmespath_failures(res))
  expect_identical(nrow(jmespath_failures(res)), 1L)
  expect_identical(class(jmespath_failures(res)), "data.frame")
  # printing the result shows where the record is, not the record
  expect_identical(utils::tail(capture.output(print(res)), 2),
                   c('attr(,"failures")', "<1 failure: read with `jmespath_failures()`>"))
  jmespath_search("[1]", "[0]")
  expect_identical(nrow(jmespath_failures()), 0L)
  expect_error(jmespath_failures(mean), class = "vellomar_error_argument")
})

test_that("every class of condition the package signals is documented", {
  rd <- tools::Rd_db("vellomar")[["jmespath_failures.Rd"]]
  help <- paste(utils::capture.output(tools::Rd2txt(rd)), collapse = " ")
  for (class in unlist(vellomar:::condition_classes)) {
    expect_true(grepl(class, help, fixed = TRUE), label = class)
  }
})
