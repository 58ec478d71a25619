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
