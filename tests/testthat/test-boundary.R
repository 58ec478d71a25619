test_that("arguments that are not one string are refused without a call", {
  not_strings <- list(1, factor("a"), character(0), c("a", "b"), NULL, list("{}"), TRUE)
  for (bad in not_strings) {
    for (args in list(list(bad, "@"), list("{}", bad))) {
      err <- expect_error(.Call(`_vellomar_cpp_jmespath`, args[[1]], args[[2]]))
      expect_identical(conditionMessage(err), "Expected string vector of length 1")
      expect_null(conditionCall(err))
    }
  }
})

test_that("errors from the library carry no call and keep percent signs", {
  err <- expect_error(.Call(`_vellomar_cpp_jmespath`, "{", "@"))
  expect_null(conditionCall(err))
  # A key with directives in it travels through as plain text
  expect_identical(outcome('{"%s%d": "%s%n"}', '"%s%d"'), "%s%n")
})

test_that("an NA element reaches the module as the text NA", {
  expect_identical(outcome('{"NA": 5}', NA_character_), "5")
  expect_identical(outcome(NA_character_, "@"), "error: JSON syntax_error at line 1 and column 1")
})

test_that("results are marked UTF-8 and non-ASCII input arrives as UTF-8", {
  res <- .Call(`_vellomar_cpp_jmespath`, '{"k": "caf\u00e9 \u65e5\u672c"}', "k")
  expect_identical(res, "caf\u00e9 \u65e5\u672c")
  expect_identical(Encoding(res), "UTF-8")
  latin1 <- iconv('{"k": "na\u00efve"}', "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  expect_identical(.Call(`_vellomar_cpp_jmespath`, latin1, "k"), "na\u00efve")
})

test_that("an R error while translating an argument continues as itself", {
  bytes <- "\xff"
  Encoding(bytes) <- "bytes"
  err <- expect_error(.Call(`_vellomar_cpp_jmespath`, bytes, "@"), "bytes")
  expect_false(identical(conditionMessage(err), "Expected string vector of length 1"))
  # the next call works normally
  expect_identical(outcome("[1]", "[0]"), "1")
})

test_that("the unwind-protect option is forced on at the first conversion", {
  seen <- in_child_r(quote({
    options(cpp11_should_unwind_protect = FALSE)
    # refused by the kind check alone: no conversion has run
    try(.Call(vellomar:::`_vellomar_cpp_jmespath`, 1, 1), silent = TRUE)
    after_refusal <- getOption("cpp11_should_unwind_protect")
    .Call(vellomar:::`_vellomar_cpp_jmespath`, "[1]", "@")
    after_call <- getOption("cpp11_should_unwind_protect")
    options(cpp11_should_unwind_protect = FALSE)
    bytes <- "\xff"
    Encoding(bytes) <- "bytes"
    err <- tryCatch(.Call(vellomar:::`_vellomar_cpp_jmespath`, bytes, "@"), error = conditionMessage)
    list(after_refusal = after_refusal, after_call = after_call, err = err,
         next_call = .Call(vellomar:::`_vellomar_cpp_jmespath`, "[2]", "[0]"))
  }))
  expect_null(seen$child_failed)
  # newer cpp11 releases dropped the option and never set it
  skip_if(identical(seen$after_call, FALSE), "this cpp11 release has no cpp11_should_unwind_protect option")
  expect_identical(seen$after_refusal, FALSE)
  expect_identical(seen$after_call, TRUE)
  expect_match(seen$err, "bytes")
  expect_identical(seen$next_call, "2")
})

test_that("the version routine reports major.minor.patch, the same each time", {
  v <- .Call(`_vellomar_cpp_version`)
  expect_type(v, "character")
  expect_length(v, 1)
  expect_match(v, "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  expect_identical(.Call(`_vellomar_cpp_version`), v)
  expect_identical(jsoncons_version(), v)
})
