# as = "R": each row is a document, the R value of its `a`.
write_json <- function(text) {
  path <- tempfile(fileext = ".json")
  writeLines(text, path)
  path
}
`%||%` <- function(x, y) if (is.null(x)) y else x

value_cases <- list(
  list('{"a": 1}', 1L),
  list('{"a": 2.5}', 2.5),
  list('{"a": true}', TRUE),
  list('{"a": null}', NULL),
  list('{"a": "text"}', "text"),
  list('{"a": "caf\u00e9 \u65e5"}', "caf\u00e9 \u65e5"),
  list('{"a": [1, 2, 3]}', 1:3),
  list('{"a": ["x", null]}', c("x", NA)),
  list('{"a": {"b": 1, "c": [true]}}', list(b = 1L, c = TRUE)),
  list('{"a": [{"b": 1}, {"b": 2}]}', data.frame(b = 1:2)),
  list('{"a": [[1, 2], [3, 4]]}', matrix(1:4, 2, byrow = TRUE)),
  list('{"a": {}}', structure(list(), names = character(0))),
  list('{"a": []}', list()),
  # strings whose text is JSON stay strings
  list('{"a": "1"}', "1"),
  list('{"a": "null"}', "null"),
  list('{"a": "[1]"}', "[1]"),
  list('{"a": "{}"}', "{}"),
  list('{"a": "true"}', "true"),
  list('{"a": "\\"q\\""}', '"q"'),
  list('{"a": "-5"}', "-5"),
  # integers beyond 2^53 keep their digits
  list('{"a": 9007199254740993}', "9007199254740993"),
  list('{"a": 123456789012345678901234567890}', "123456789012345678901234567890"),
  list('{"a": [123456789012345678901234567890, 1]}', c("123456789012345678901234567890", "1")),
  list('{"a": {"big": -98765432109876543210, "s": "12345678901234567890"}}',
       list(big = "-98765432109876543210", s = "12345678901234567890"))
)

test_that("each document's value is the one jsonlite gives it", {
  for (case in value_cases) {
    # one element per document, whatever the length: [[1]] is the value
    expect_identical(jmespath_search(case[[1]], "a", as = "R")[[1]], case[[2]] %||% NA,
                     label = case[[1]])
    # ... and a file, one document, gives the same
    expect_identical(jmespath_file(write_json(case[[1]]), "a", as = "R"),
                     jmespath_search(case[[1]], "a", as = "R"), label = case[[1]])
  }
})

test_that("quoted digits are a string unless a number beyond 64 bits is written as such", {
  big <- "123456789012345678901234"
  digits_cases <- list(
    list(c(sprintf('{"a": "%s"}', big), '{"a": 1}'), "a", list(big, 1L)),
    list(c(sprintf('{"a": %s}', big), '{"a": 1}'), "a", c(big, "1")),
    list(c("1", "2"), sprintf("[`%s`, @][0]", big), c(big, big)),
    # a document that writes such a number leaves the reading open there
    list(c(sprintf('{"a": "%s", "n": -%s}', big, big), '{"a": 1}'), "a",
         if (release_at_least("1.0.0")) list(big, 1L) else c(big, "1"))
  )
  for (case in digits_cases) {
    expect_identical(jmespath_search(case[[1]], case[[2]], as = "R"), case[[3]], label = case[[2]])
  }
  records <- sprintf('{"r": [{"a": "%s"}, {"a": 1}]}', big)
  expect_identical(jmespath_search(records, c(a = "a"), records = "r", as = "R")$a, list(big, 1L))
})

test_that("simplify = FALSE keeps arrays as lists", {
  expect_identical(jmespath_search('{"a": [1, "x"]}', "a", as = "R", simplify = FALSE),
                   list(list(1L, "x")))
  expect_identical(jmespath_search('{"a": [{"b": 1}]}', "a", as = "R", simplify = FALSE),
                   list(list(list(b = 1L))))
  expect_identical(jmespath_search(c('{"a": 1}', '{"a": 2}'), "a", as = "R", simplify = FALSE),
                   list(1L, 2L))
})

test_that("documents give a vector where every value is a scalar of one type, else a list", {
  shape_cases <- list(
    list(c("1", "2", "null"), c(1L, 2L, NA)),
    list(c("1", "2.5"), c(1, 2.5)),
    list(c("true", "null"), c(TRUE, NA)),
    list(c('"a"', '"1"', "null"), c("a", "1", NA)),
    # a big integer keeps its digits, so the vector is character
    list(c("1", "123456789012345678901"), c("1", "123456789012345678901")),
    list(c("null", "null"), c(NA, NA)),
    list(c("1", '"a"'), list(1L, "a")),
    # a string of digits stays a string beside a number, though before
    # jsoncons 1.0 the writer quotes a number beyond 64 bits alike
    list(c('"12345678901234567890"', "1"), list("12345678901234567890", 1L)),
    list(c("[1]", "null", "2"), list(1L, NULL, 2L)),
    # an empty array is an empty vector of the type of the others
    list(c("[1, 2]", "[]"), list(1:2, integer())),
    # ... and stays list() beside arrays of several types
    list(c("[1, 2]", "[\"a\"]", "[]"), list(1:2, "a", list()))
  )
  for (case in shape_cases) {
    expect_identical(jmespath_search(case[[1]], "@", as = "R"), case[[2]],
                     label = paste(case[[1]], collapse = " "))
  }
  # missing and failed documents follow the same rule
  docs <- c(one = '{"a": "1"}', two = '{"a": 1}', missing = NA, null = '{"b": 1}', bad = "{")
  expect_warning(res <- jmespath_search(docs, "a", as = "R", on_error = "na"), "1 of 5")
  expect_identical(without_failures(res),
                   list(one = "1", two = 1L, missing = NULL, null = NULL, bad = NULL))
  expect_warning(res <- jmespath_search(docs[c(2, 3, 5)], "a", as = "R", on_error = "na"))
  expect_identical(without_failures(res), c(two = 1L, missing = NA, bad = NA))
  expect_identical(jmespath_failures(res), data.frame(index = 3L, message = "Unexpected end of file at line 1 and column 2"))
  expect_identical(jmespath_search(character(0), "a", as = "R"), logical(0))
})

test_that("strings stay strings whatever the form of the expression", {
  doc <- '{"a": {"b": "[2]"}, "c": [1], "n": "null"}'
  expressions <- c("a.b", "a || c", "n | @", "[a.b, n][0]", "c[0]")
  expected <- list("[2]", list(list(b = "[2]")), "null", "[2]", 1L)
  if (has_variables()) {
    expressions <- c(expressions, "let $x = a in $x.b")
    expected <- c(expected, list("[2]"))
  }
  for (i in seq_along(expressions)) {
    expect_identical(jmespath_search(doc, expressions[[i]], as = "R"), expected[[i]],
                     label = expressions[[i]])
  }
})

test_that("R values work at the nesting limits of one plain call, and fail past their own", {
  deep <- paste0(strrep("(", 1024), "a", strrep(")", 1024))
  expect_identical(jmespath_search('{"a": "[1]"}', deep), "[1]")
  expect_identical(jmespath_search('{"a": 5}', deep, as = "R"), 5L)
  deep_result <- nest("[", 1023, "1", "]")
  expect_identical(jmespath_search(paste0('{"a": ', deep_result, "}"), "a"), deep_result)
  # R values hold 128 levels; deeper results fail as their document does
  expect_identical(jmespath_search(nest("[", 128, "1", "]"), "@", as = "R", simplify = FALSE)[[1]],
                   Reduce(function(x, i) list(x), 1:127, list(1L)))
  too_deep <- c(nest('{"a":', 500, "1", "}"), "[1]", nest("[", 1024, "1", "]"))
  err <- expect_error(jmespath_search(too_deep, "@", as = "R"), class = "vellomar_error_query")
  expect_identical(conditionMessage(err),
                   "Element 1 of `json`: Result nested 500 levels deep: R values hold at most 128 levels")
  expect_warning(res <- jmespath_search(too_deep, c(v = "@", n = "length(@)"), on_error = "na"), "2 of 6 values")
  expect_identical(res$n, c(1L, 1L, 1L))
  expect_identical(jmespath_failures(res)$index, c(1L, 3L))
  expect_identical(jmespath_failures(res)$column, c("v", "v"))
})

test_that("a NUL inside an array or object is an error, as in a bare string", {
  nul <- '{"a": ["x\\u0000y"]}'
  err <- expect_error(jmespath_search(nul, "a", as = "R"), class = "vellomar_error_query")
  expect_identical(conditionMessage(err), "String result contains an embedded NUL")
  expect_identical(outcome(nul, "a[0]"), "error: String result contains an embedded NUL")
  # an escaped backslash before u0000 is text
  expect_identical(jmespath_search('{"a": ["x\\\\u0000y"]}', "a", as = "R"), list("x\\u0000y"))
  expect_warning(res <- jmespath_search(c(nul, '{"a": [1]}'), "a", as = "R", on_error = "na"),
                 "1 of 2 documents failed and gave `NA`; the first: Element 1 of `json`: String result")
  expect_identical(without_failures(res), list(NULL, 1L))
})

test_that("a query's forms are worked out once for the same arguments, for the last 32", {
  known_queries$entries <- NULL
  expect_identical(jmespath_search('{"a": 1}', "a", as = "R"), 1L)
  expect_length(known_queries$entries, 1)
  expect_identical(jmespath_search('{"a": "x"}', "a", as = "R"), "x")
  expect_identical(jmespath_search('{"a": "x"}', "a", as = "R", simplify = FALSE), list("x"))
  expect_length(known_queries$entries, 2)
  for (i in 1:40) jmespath_search("{}", sprintf("a%d", i), as = "R")
  expect_length(known_queries$entries, 32)
  # an expression that does not compile is not kept
  expect_error(jmespath_search("{}", "a[", as = "R"), class = "vellomar_error_expression")
  expect_false(any(vapply(known_queries$entries, function(e) identical(e$args[[1]], "a["), logical(1))))
})
