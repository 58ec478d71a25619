# Documents that must not fool a batch: each would shift, swallow or change
# its neighbours' answers if it went into one as it stands, or its own
# answer or failure differs when asked inside an array.
batch_foolers <- c(
  two_values = "1, 2", open = "[3", close = "4]", line_comment = '{"a": 1} // c',
  open_comment = '{"a": 2} /* c', bom = '\ufeff{"a": 3}',
  big_integer = '{"a": 123456789012345678901234567890}', lone_surrogate = '{"a": "\\ud800"}',
  invalid_utf8 = '{"a": "caf\xe9"}', at_nesting_limit = nest("[", 1024, "", "]"),
  # results that hold the separator, or that read "null"
  separator = '{"a": "x\\u001fy", "b": "\\u001f"}', row_text = '{"a": "],[", "b": [["],["]]}',
  string_null = '{"a": "null"}',
  null = '{"a": null}', null_document = "null",
  # a result nested past what the module writes, from a document it reads
  deep_result = paste0('{"a": ', nest("[", 1020, "", "]"), "}"),
  # an evaluation error (abs() of a string) and a NUL in a string result
  string = '{"a": "s", "b": 1}', nul = '{"a": "x\\u0000y"}'
)

batch_documents <- function(n = 600) {
  docs <- sprintf('{"a": %d, "b": "s%d", "c": [%d, {"d": true}]}', seq_len(n), seq_len(n), seq_len(n))
  docs[seq(5, n, length.out = length(batch_foolers))] <- batch_foolers
  docs
}

# Each fooler among ordinary documents, in a batch of its own; "1, 2",
# "[3" and "4]" go together, as they join into three whole values.
fooler_columns <- function() {
  ordinary <- sprintf('{"a": %d, "b": "s%d", "c": [%d, {"d": true}]}', 1:4, 1:4, 1:4)
  alone <- setdiff(names(batch_foolers), c("two_values", "open", "close"))
  columns <- lapply(batch_foolers[alone], function(f) c(ordinary, f, ordinary))
  c(columns, list(shifting = c(ordinary, batch_foolers[c("two_values", "open", "close")], ordinary)))
}

with_batches <- function(on, call) {
  old <- options(vellomar.batches = on)
  on.exit(options(old))
  call_outcome(call)
}

test_that("a batch answers only for documents it cannot be fooled by, as they are answered alone", {
  skip_if_not_installed("RcppSimdJson")
  docs <- batch_documents()
  rows <- vellomar:::batch_rows(docs, "[(a)]")
  answered <- which(!is.na(rows))
  expect_identical(rows[answered], vapply(docs[answered], outcome, "", "[(a)]", USE.NAMES = FALSE))
  # the foolers that are not strict JSON never go in a batch
  strict <- c("separator", "row_text", "string_null", "null", "null_document", "deep_result", "string", "nul")
  expect_false(any(match(batch_foolers[setdiff(names(batch_foolers), strict)], docs) %in% answered))
  # a batch that fails leaves all its documents to be asked alone, but most
  # documents here are answered in batches
  expect_gt(length(answered), length(docs) / 2)
})

test_that("with batches, every form gives exactly what one call per document gives", {
  skip_if_not_installed("RcppSimdJson")
  forms <- list(
    text = function(docs) jmespath_search(docs, "a", on_error = "na"),
    text_nulls = function(docs) jmespath_search(docs, "a", null = "text", on_error = "na"),
    separator = function(docs) jmespath_search(docs, "b", on_error = "na"),
    values = function(docs) jmespath_search(docs, "a", as = "R", on_error = "na"),
    list = function(docs) jmespath_search(docs, "c", as = "R", simplify = FALSE, on_error = "na"),
    frame = function(docs) jmespath_search(docs, c(a = "a", b = "b", n = "abs(a)"), on_error = "na"),
    frame_values = function(docs) jmespath_search(docs, c(a = "a", b = "b"), on_error = "na"),
    json_frame = function(docs) jmespath_search(docs, c(a = "a", c = "c"), as = "string", on_error = "na"),
    deep = function(docs) jmespath_search(docs, "[[[[[[a]]]]]]", on_error = "na"),
    records = function(docs) jmespath_search(docs, c(d = "d"), records = "c", on_error = "na"),
    stop = function(docs) jmespath_search(docs, "abs(a)", on_error = "stop")
  )
  for (column in names(fooler_columns())) {
    docs <- fooler_columns()[[column]]
    for (form in names(forms)) {
      call <- function() forms[[form]](docs)
      expect_identical(with_batches(TRUE, call), with_batches(FALSE, call), label = paste(column, form))
    }
  }
  # all of them in one column, in workers, and as the lines of a file
  docs <- batch_documents()
  call <- function() jmespath_search(docs, c(a = "a", n = "abs(a)"), on_error = "na", workers = 2)
  expect_identical(with_batches(TRUE, call), with_batches(FALSE, call), label = "workers")
  path <- tempfile(fileext = ".ndjson")
  on.exit(unlink(path))
  writeLines(enc2utf8(docs[!grepl("\n", docs)]), path, useBytes = TRUE)
  ndjson <- function() jmespath_file(path, c(a = "a", n = "abs(a)"), ndjson = TRUE, on_error = "na")
  expect_identical(with_batches(TRUE, ndjson), with_batches(FALSE, ndjson), label = "ndjson")
})

test_that("in a locale that is not UTF-8, a batch holds the documents' own bytes", {
  skip_if_not_installed("RcppSimdJson")
  docs <- enc2utf8(sprintf('{"a": "\u00e9t\u00e9 %d", "b": [%d]}', 1:40, 1:40))
  old <- Sys.getlocale("LC_CTYPE")
  on.exit(Sys.setlocale("LC_CTYPE", old))
  Sys.setlocale("LC_CTYPE", "C")
  skip_if(l10n_info()[["UTF-8"]], "the C locale is UTF-8 here")
  # translated, each document would grow, and the batch read past the
  # commas put where its bytes ended
  rows <- vellomar:::batch_rows(docs, "[(a)]")
  expect_identical(rows, vapply(docs, outcome, "", "[(a)]", USE.NAMES = FALSE))
  call <- function() jmespath_search(docs, c(a = "a", b = "b[0]"))
  expect_identical(with_batches(TRUE, call), with_batches(FALSE, call))
})
