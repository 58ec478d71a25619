column_docs <- c(
  '{"id": 1, "user": {"name": "Ada", "age": 36}, "tags": ["a", "b"]}',
  '{"id": 2, "user": {"name": "null", "age": 41.5}, "tags": []}',
  '{"id": 3, "user": {"age": "unknown"}}',
  '{"id": ',
  '{"id": 12345678901234567890123, "user": {"name": null, "age": null}, "tags": ["c"]}'
)
fields <- c(id = "id", name = "user.name", age = "abs(user.age)", tags = "tags")

test_that("a null result is NA, and the string \"null\" stays a string", {
  docs <- c('{"a": "null"}', '{"a": null}', "{}")
  expect_identical(jmespath_search(docs, "a"), c("null", NA, NA))
  expect_identical(jmespath_search(docs, "a", null = "text"), c("null", "null", "null"))
  expect_identical(jmespath_search(docs[[2]], "a"), NA_character_)
  expect_identical(jmespath_search(docs, c(a = "a"), as = "string")$a, c("null", NA, NA))
  # where no row is whole: each document null
  expect_identical(jmespath_search(c("null", "null"), c(a = "a", b = "b")),
                   data.frame(a = c(NA, NA), b = c(NA, NA)))
  expect_identical(jmespath_search(docs, "a", as = "R"), c("null", NA, NA))
})

test_that("named expressions give a typed data frame, columns in the order asked", {
  expect_warning(df <- jmespath_search(column_docs, fields, on_error = "na"),
                 "6 of 20 values failed and gave `NA`; the first: Element 3 of `json`, column `age`: Invalid type")
  expect_s3_class(df, "data.frame")
  expect_named(df, names(fields))
  # a big integer makes the column character, every digit kept
  expect_identical(df$id, c("1", "2", "3", NA, "12345678901234567890123"))
  expect_identical(df$name, c("Ada", "null", NA, NA, NA))
  expect_identical(df$age, c(36, 41.5, NA, NA, NA))
  # an empty array is an empty vector of the column's type
  expect_identical(df$tags, list(c("a", "b"), character(), NULL, NULL, "c"))
  # a column of nothing but null stays logical: vctrs combines its NA with
  # any type (dplyr::bind_rows() of such chunks)
  expect_identical(jmespath_search(c("{}", '{"a": null}'), c(a = "a"))$a, c(NA, NA))
  # a failed cell is NA in that cell only; its failure is kept
  failures <- jmespath_failures(df)
  expect_identical(failures$index, c(3L, 4L, 5L))
  # a row per failed document: the broken one failed every column alike
  expect_identical(failures$column, c("age", "id, name, age, tags", "age"))
  # one document still gives one row
  expect_identical(jmespath_search(column_docs[[1]], fields)$id, 1L)
})

test_that("col_types sets each column's type; values that do not fit are errors or failures", {
  docs <- c('{"id": 7, "n": "a", "ok": true, "x": null}', '{"id": 2.5, "n": 3, "ok": null, "x": null}',
            '{"id": "8", "n": [1], "ok": 1, "x": null}', '{"id": 3000000000, "n": false, "ok": false}')
  fields <- c(id = "id", n = "n", ok = "ok", x = "x")
  cases <- list(
    # in order, by name or as readr's letters; a column of nulls takes its type
    list(c("double", "list", "logical", "character"), list(
      id = c(7, 2.5, NA, 3e9), n = list("a", 3L, 1L, FALSE), ok = c(TRUE, NA, NA, FALSE), x = rep(NA_character_, 4))),
    list("d?ld", list(id = c(7, 2.5, NA, 3e9), n = list("a", 3L, 1L, FALSE), ok = c(TRUE, NA, NA, FALSE),
                      x = rep(NA_real_, 4))),
    # every scalar fits character, as its JSON text
    list(c(n = "c", id = "i"), list(id = c(7L, NA, NA, NA), n = c("a", "3", NA, "false"),
                                    ok = list(TRUE, NULL, 1L, FALSE), x = rep(NA, 4)))
  )
  for (case in cases) {
    df <- suppressWarnings(jmespath_search(docs, fields, on_error = "na", col_types = case[[1]]))
    expect_identical(as.list(without_failures(df)), case[[2]], label = paste(case[[1]], collapse = " "))
  }
  df <- suppressWarnings(jmespath_search(docs, fields, on_error = "na", col_types = c(n = "c", id = "i")))
  expect_identical(jmespath_failures(df)[c("index", "column")],
                   data.frame(index = c(2L, 3L, 3L, 4L), column = c("id", "id", "n", "id")))
  skip_on_os("windows")
  expect_identical(suppressWarnings(jmespath_search(docs, fields, on_error = "na", col_types = c(n = "c", id = "i"),
                                                    workers = 2)), df)
  expect_identical(jmespath_failures(df)$message[1:2], c(
    "a number that is no integer within R's range where `col_types` asks for \"integer\"",
    "a string where `col_types` asks for \"integer\""))
  err <- expect_error(jmespath_search(docs, fields, col_types = c(ok = "logical")), class = "vellomar_error_type")
  expect_identical(conditionMessage(err), "Element 3 of `json`, column `ok`: a number where `col_types` asks for \"logical\"")
  expect_identical(list(err$index, err$column, err$type), list(3L, "ok", "logical"))
  # files, with records: the line and the record are named
  path <- tempfile(fileext = ".ndjson")
  writeLines(c('[{"a": 1}, {"a": "b"}]', "", '[{"a": 2}]'), path)
  err <- expect_error(jmespath_file(path, c(a = "a"), ndjson = TRUE, records = "@", col_types = "i"),
                      class = "vellomar_error_type")
  expect_match(conditionMessage(err), "^Line 1 of .*, record 2, column `a`: a string")
  expect_identical(err$line, 1L)
  df <- suppressWarnings(jmespath_file(path, c(a = "a"), ndjson = TRUE, records = "@", col_types = "i", on_error = "na"))
  expect_identical(df$a, c(1L, NA, 2L))
  expect_identical(jmespath_failures(df)[c("line", "record")], data.frame(line = 1L, record = 2L))
})

test_that("col_types is checked against the columns", {
  for (bad in list(quote(jmespath_search("{}", "a", col_types = "i")),
                   quote(jmespath_search("{}", c(a = "a"), as = "string", col_types = "i")),
                   quote(jmespath_search("{}", c(a = "a", b = "b"), col_types = "icd")),
                   quote(jmespath_search("{}", c(a = "a"), col_types = c(z = "i"))),
                   quote(jmespath_search("{}", c(a = "a"), col_types = "number")),
                   quote(jmespath_search("{}", c(a = "a"), col_types = 1)))) {
    expect_error(eval(bad), class = "vellomar_error_argument")
  }
  expect_error(jmespath_search("{}", c(a = "a"), col_types = c(z = "i")),
               "`col_types` names `z`, which is no column: the columns are `a`.", fixed = TRUE)
})

test_that("a column's failure and compile error name the column", {
  err <- expect_error(jmespath_search(column_docs, fields), class = "vellomar_error_query")
  expect_identical(conditionMessage(err), paste0(
    "Element 3 of `json`, column `age`: Invalid type\n",
    "Hint: A function was given an argument of a type it does not take. The expression calls `abs(number)` at column 1."))
  expect_identical(list(err$index, err$column), list(3L, "age"))
  for (on_error in c("stop", "na")) {
    err <- expect_error(jmespath_search(column_docs, c(id = "id", bad = "user.[name"), on_error = on_error),
                        class = "vellomar_error_expression")
    # the expression follows, with a mark under the fault
    expect_identical(conditionMessage(err), paste0(
      "Column `bad`: Syntax error at line 1 and column 11\nuser.[name\n          ^\n",
      "Hint: `]` is missing: the `[` at column 6 is not closed."))
    expect_identical(err$reason, "Syntax error at line 1 and column 11")
  }
  expect_error(jmespath_search("{}", c(a = "a", "b")), "names of `expression`", class = "vellomar_error_argument")
  expect_error(jmespath_search("{}", c(a = "a", a = "b")), "unique", class = "vellomar_error_argument")
})

test_that("a multi-select hash written by the user stays ordered by key", {
  expect_identical(jmespath_search('{"b": 1, "a": 2}', "{y: b, x: a}"), '{"x":2,"y":1}')
})

test_that("expressions that cannot go together are sent one by one, with the same answers", {
  # `heavy` repeats its input as often as the growth limit allows, so the
  # pair together would pass it: each goes on its own
  copies <- paste0("[", paste(rep("@", 256), collapse = ", "), "][]")
  heavy <- paste(copies, copies, sep = " | ")
  df <- jmespath_search(c("1", "2"), c(a = "@", n = heavy))
  expect_identical(df$a, 1:2)
  expect_identical(df$n, list(rep(1L, 65536), rep(2L, 65536)))
})

test_that("a value that holds the text between two cells of a row keeps its row whole", {
  # "],[" inside a string or between nested arrays
  docs <- c('{"a": "],[", "b": [[1], [2]]}', '{"a": "x", "b": {"c": "],["}}', '{"a": [[]], "b": 1}')
  df <- jmespath_search(docs, c(a = "a", b = "b"), as = "string")
  expect_identical(df$a, c("],[", "x", "[[]]"))
  expect_identical(df$b, c("[[1],[2]]", '{"c":"],["}', "1"))
  expect_identical(jmespath_search(docs, c(a = "a", b = "b"))$b,
                   list(matrix(1:2, 2), list(c = "],["), 1L))
})

test_that("NDJSON files give the same data frame", {
  path <- tempfile(fileext = ".ndjson")
  writeLines(column_docs, path)
  expect_warning(from_file <- jmespath_file(path, fields, ndjson = TRUE, on_error = "na"))
  expect_warning(from_column <- jmespath_search(column_docs, fields, on_error = "na"))
  expect_identical(without_failures(from_file), without_failures(from_column))
  expect_identical(jmespath_failures(from_file)$line, jmespath_failures(from_column)$index)
})

test_that("results fit dplyr and tidyr, for one row, groups and list columns", {
  skip_if_not_installed("dplyr")
  skip_if_not_installed("tidyr")
  table <- data.frame(group = c("x", "x", "y"), json = column_docs[c(1, 2, 5)])
  typed <- dplyr::mutate(table, age = jmespath_search(json, "user.age", as = "R"))
  expect_identical(typed$age, c(36, 41.5, NA))
  one <- dplyr::mutate(table[1, ], tags = jmespath_search(json, "tags", as = "R"))
  expect_identical(one$tags, list(c("a", "b")))
  grouped <- dplyr::mutate(dplyr::group_by(table, group), n = jmespath_search(json, "length(tags)", as = "R"))
  expect_identical(grouped$n, c(2L, 0L, 1L))
  some <- c(id = "id", name = "user.name", tags = "tags")
  frames <- dplyr::bind_rows(jmespath_search(column_docs[1:2], some), jmespath_search(column_docs[3], some))
  expect_identical(nrow(frames), 3L)
  wide <- tidyr::unnest_wider(
    dplyr::tibble(user = suppressWarnings(
      jmespath_search(column_docs[c(1, 2, 4)], "user", as = "R", on_error = "na"))),
    user)
  expect_identical(wide$name, c("Ada", "null", NA))
})
