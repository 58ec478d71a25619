# Records inside documents: a row per record, with the document it came from.

repos <- '[{"name": "vellomar", "owner": {"login": "ada"}, "stars": 12},
           {"name": "jsoncons", "owner": {"login": "bo"}, "stars": null},
           null]'
repo_fields <- c(name = "name", owner = "owner.login", stars = "stars")

test_that("an API response of records gives a row per record, null records kept as rows", {
  df <- jmespath_search(repos, repo_fields, records = "@")
  # one document: no column to say which
  expect_identical(df, data.frame(name = c("vellomar", "jsoncons", NA),
                                  owner = c("ada", "bo", NA), stars = c(12L, NA, NA)))
  # a projection leaves null records out, as the language does
  expect_identical(jmespath_search(repos, repo_fields, records = "[]")$name, c("vellomar", "jsoncons"))
  nested <- c('{"data": {"items": [{"t": [1, 2]}, {"t": []}]}}', '{"other": 1}',
              '{"data": {"items": [{"t": null}]}}')
  df <- jmespath_search(nested, c(t = "t", kind = "type(@)"), records = "data.items")
  expect_identical(df$document, c(1L, 1L, 3L))
  expect_identical(df$t, list(1:2, integer(), NULL))
  expect_identical(df$kind, rep("object", 3))
})

test_that("each document is asked once", {
  calls <- new.env()
  calls$n <- 0
  suppressMessages(trace("module_search", print = FALSE, where = asNamespace("vellomar"),
    tracer = bquote(assign("n", get("n", envir = .(calls)) + 1, envir = .(calls)))))
  on.exit(suppressMessages(untrace("module_search", where = asNamespace("vellomar"))))
  # jsoncons's map() leaves out null records: their documents are asked
  # again, so these have none
  docs <- rep('[{"name": "a", "stars": 1}, {"name": "b", "owner": {"login": "c"}}]', 20)
  jmespath_search(docs, repo_fields, records = "@")
  # the probes that compile the query, then one call per document
  probes <- calls$n - 20
  calls$n <- 0
  jmespath_search(docs[1:10], repo_fields, records = "@")
  expect_identical(calls$n - probes, 10)
})

test_that("failures name the document and the record; the rest of the rows stand", {
  docs <- c(first = repos, object = '{"items": 1}', broken = "{",
            bad = '[{"name": "x", "stars": "many"}]', empty = "[]")
  fields <- c(name = "name", stars = "abs(stars)")
  expect_warning(df <- jmespath_search(docs, fields, records = "@", on_error = "na"),
                 "^5 of 10 values failed and gave `NA`; the first: Element 1 of `json` \\(\"first\"\\), record 2, column `stars`: Invalid type$",
                 class = "vellomar_warning_failures")
  expect_identical(df$document, c(1L, 1L, 1L, 4L))
  expect_identical(df$stars, c(12L, NA, NA, NA))
  failures <- jmespath_failures(df)
  expect_identical(failures$index, c(1L, 1L, 2L, 3L, 4L))
  expect_identical(failures$record, c(2L, 3L, NA, NA, 1L))
  expect_identical(failures$column, c("stars", "stars", NA, NA, "stars"))
  expect_identical(failures$message[[3]], "`records` gave an object, not an array")
  err <- expect_error(jmespath_search(docs, fields, records = "@"), class = "vellomar_error_query")
  expect_identical(conditionMessage(err), paste0(
    "Element 1 of `json` (\"first\"), record 2, column `stars`: Invalid type\n",
    "Hint: A function was given an argument of a type it does not take. The expression calls `abs(number)` at column 1."))
})

test_that("records are checked, and work in files and across workers", {
  expect_error(jmespath_search(repos, "name", records = "@"), "named expressions",
               class = "vellomar_error_argument")
  expect_error(jmespath_search(repos, c(document = "name"), records = "@"), class = "vellomar_error_argument")
  expect_error(jmespath_search(repos, repo_fields, records = 1), class = "vellomar_error_argument")
  err <- expect_error(jmespath_search(repos, repo_fields, records = "[?"), class = "vellomar_error_expression")
  expect_identical(conditionMessage(err), paste0("`records`: Syntax error at line 1 and column 3\n[?\n  ^\n",
                                                "Hint: `]` is missing: the `[` at column 1 is not closed."))
  docs <- rep(c(repos, "[]", '[{"name": "z"}]'), 30)
  expect_identical(jmespath_search(docs, repo_fields, records = "@", workers = 3),
                   jmespath_search(docs, repo_fields, records = "@"))
  path <- tempfile(fileext = ".ndjson")
  writeLines(c(gsub("\n", "", repos), "", '[{"name": "z"}]'), path)
  df <- jmespath_file(path, c(name = "name"), ndjson = TRUE, records = "@")
  expect_identical(df, data.frame(line = c(1L, 1L, 1L, 3L), name = c("vellomar", "jsoncons", NA, "z")))
  whole <- tempfile(fileext = ".json")
  writeLines(repos, whole)
  expect_identical(jmespath_file(whole, repo_fields, records = "@"),
                   jmespath_search(repos, repo_fields, records = "@"))
})
