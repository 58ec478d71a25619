test_that("vectors of documents keep length, names and NA", {
  docs <- c(a = '{"x": 1}', b = NA, c = '{"x": "caf\u00e9"}', d = '{"y": 2}')
  expect_identical(jmespath_search(docs, "x"), c(a = "1", b = NA, c = "caf\u00e9", d = NA))
  expect_identical(jmespath_search(unname(docs), "x"), c("1", NA, "caf\u00e9", NA))
  expect_identical(jmespath_search(character(0), "x"), character(0))
  expect_identical(jmespath_search(NA_character_, "x"), NA_character_)
  # jsonlite's json class is character underneath and comes back plain
  expect_identical(jmespath_search(structure('{"x": [1]}', class = "json"), "x"), "[1]")
})

test_that("one document's error is the library's text, classed, without a call", {
  for (call in list(quote(jmespath_search("{", "@")),
                    quote(jmespath_search("{", "@", on_error = "stop")),
                    quote(jmespath_search(c(doc = "{"), "@")))) {
    err <- expect_error(eval(call), class = "vellomar_error_query")
    expect_identical(conditionMessage(err), "Unexpected end of file at line 1 and column 2")
    expect_null(conditionCall(err))
  }
  err <- expect_error(jmespath_search("{}", "foo(@)"), class = "vellomar_error_expression")
  # the expression follows the library's text, with a mark under the fault
  expect_identical(conditionMessage(err), paste0("Unknown function at line 1 and column 4\nfoo(@)\n   ^\nHint: ", err$hint))
  expect_identical(err$reason, "Unknown function at line 1 and column 4")
})

test_that("every call form classes a malformed expression and a broken document alike", {
  ndjson <- tempfile(fileext = ".ndjson")
  json <- tempfile(fileext = ".json")
  writeLines(c('{"a": 1}', "{"), ndjson)
  writeLines("{", json)
  forms <- list(
    one = function(docs, e, ...) jmespath_search(docs[[1]], e, ...),
    named = function(docs, e, ...) jmespath_search(c(x = docs[[1]]), e, ...),
    several = function(docs, e, ...) jmespath_search(docs, e, ...),
    values = function(docs, e, ...) jmespath_search(docs, e, as = "R", ...)
  )
  for (name in names(forms)) {
    for (on_error in c("stop", "na")) {
      expect_error(forms[[name]](c("[1]", "{"), "[0", on_error = on_error),
                   class = "vellomar_error_expression", label = paste(name, on_error))
    }
    expect_error(forms[[name]](c("{", "[1]"), "[0]"), class = "vellomar_error_query", label = name)
  }
  for (on_error in c("stop", "na")) {
    expect_error(jmespath_file(ndjson, "[0", ndjson = TRUE, on_error = on_error),
                 class = "vellomar_error_expression")
    expect_error(jmespath_file(json, "[0", on_error = on_error), class = "vellomar_error_expression")
  }
  expect_error(jmespath_file(json, "a"), class = "vellomar_error_query")
  # with nothing to query, the expression is still checked
  expect_error(jmespath_search(NA_character_, "[0"), class = "vellomar_error_expression")
  expect_error(jmespath_search(character(0), "[0"), class = "vellomar_error_expression")
})

test_that("with several documents the error names the element", {
  docs <- c(ok = "[1]", bad = "[1,", "[2")
  err <- expect_error(jmespath_search(docs, "[0]"), class = "vellomar_error_query")
  expect_identical(conditionMessage(err),
                   'Element 2 of `json` ("bad"): Unexpected end of file at line 1 and column 4')
  expect_identical(err$index, 2L)
  expect_identical(err$name, "bad")
  expect_identical(err$reason, "Unexpected end of file at line 1 and column 4")
  err <- expect_error(jmespath_search(unname(docs[c(1, 3)]), "[0]"))
  expect_match(conditionMessage(err), "^Element 2 of `json`: Unexpected end of file")
})

test_that("on_error = 'na' gives NA for failures and one warning", {
  docs <- c("[1]", "[1,", "x", NA, "[4]")
  expect_warning(res <- jmespath_search(docs, "[0]", on_error = "na"),
                 class = "vellomar_warning_failures")
  expect_identical(without_failures(res), c("1", NA, NA, NA, "4"))
  w <- tryCatch(jmespath_search(docs, "[0]", on_error = "na"), warning = identity)
  expect_identical(w$count, 2L)
  expect_identical(conditionMessage(w), paste(
    "2 of 5 documents failed and gave `NA`; the first: Element 2 of `json`:",
    "Unexpected end of file at line 1 and column 4"))
  # evaluation errors are per document too
  expect_warning(res <- jmespath_search(c('"a"', "-1"), "abs(@)", on_error = "na"), "Invalid type")
  expect_identical(without_failures(res), c(NA, "1"))
})

test_that("an expression that does not compile is one error, whatever the documents", {
  docs <- rep(c("[1]", "{"), 500)
  for (on_error in c("stop", "na")) {
    err <- expect_error(
      expect_no_warning(jmespath_search(docs, "[0", on_error = on_error)),
      class = "vellomar_error_expression"
    )
    expect_identical(err$reason, "Syntax error at line 1 and column 3")
  }
})

test_that("arguments are checked before any document is read", {
  expect_snapshot(error = TRUE, {
    jmespath_search(list('{"a": 1}'), "a")
    jmespath_search(1, "a")
    jmespath_search(factor("{}"), "a")
    jmespath_search("{}", c("a", "b"))
    jmespath_search("{}", NA_character_)
    jmespath_search("{}", 1L)
    jmespath_search("{}", "a", on_error = "skip")
    jmespath_search("{}", "a", as = "list")
    jmespath_search("{}", "a", simplify = NA)
  })
  expect_error(jmespath_search(NULL, "a"), class = "vellomar_error_argument")
})

test_that("an R error while reading an element is reported for that element", {
  bytes <- "\xff"
  Encoding(bytes) <- "bytes"
  err <- expect_error(jmespath_search(c("[1]", bytes), "@"), class = "vellomar_error_query")
  expect_match(conditionMessage(err), "^Element 2 of `json`: .*bytes")
})
