# What the search routine answers, case by case. `expected` holds the result,
# or "error: " and the message, on jsoncons 0.168.1; `since_1` and
# `since_1_4` where releases from 1.0 and from 1.4 answer differently.
search_case <- function(json, expression, expected, since_1 = NA_character_,
                        since_1_4 = NA_character_) {
  data.frame(json = json, expression = expression, expected = expected, since_1 = since_1,
             since_1_4 = since_1_4)
}
search_cases <- rbind(
  search_case('{"b":1,"a":2}', "@", '{"a":2,"b":1}'),
  search_case('{"b":1,"a":2}', "{y: b, x: a}", '{"x":2,"y":1}'),
  search_case('{"a":1,"a":2}', "a", "1"),
  search_case('{"a":"x\\"y"}', "a", 'x"y'),
  search_case('{"a":1}', "b.c", "null"),
  search_case("[1, 2, 3]", "[1]", "2"),
  search_case("[1.0, 0.1, 1e300, 0.00001, -0.0, 1e400]", "@", "[1.0,0.1,1e+300,1e-05,0.0,null]",
              since_1_4 = "[1.0,0.1,1e+300,1e-05,0.0,1e400]"),
  search_case("[1e16, 1e17, 0.0001, 123.456, -5, 18446744073709551615]", "@",
              "[10000000000000000.0,1e+17,0.0001,123.456,-5,18446744073709551615]"),
  search_case("[123456789012345678901234567890]", "@",
              '["123456789012345678901234567890"]', "[123456789012345678901234567890]"),
  search_case("[123456789012345678901234567890]", "[0]", "123456789012345678901234567890"),
  search_case('["a/b", "\u00e9", "\\u001f", "tab\\there", "\\u007f"]', "@",
              '["a/b","\u00e9","\\u001F","tab\\there","\\u007F"]'),
  search_case('/* c */ {"a": /* x */ 1 // y\n}', "a", "1"),
  search_case("1/* note */", "@", "error: Unexpected non-whitespace character after JSON text at line 1 and column 3",
              "1", since_1_4 = "error: Unexpected non-whitespace character after JSON text at line 1 and column 2"),
  # an even run of asterisks before the slash does not close a block comment
  search_case("/* a **/ 1", "@", "error: Unexpected end of file...",
              "error: Unexpected end of file at line 1 and column 11"),
  search_case("{} /* note */", "@", "error: Unexpected non-whitespace character after JSON text..."),
  search_case("{} {}", "@", "error: Unexpected non-whitespace character after JSON text at line 1 and column 3"),
  search_case("{", "@", "error: Unexpected end of file at line 1 and column 2"),
  search_case("x", "@", "error: JSON syntax_error at line 1 and column 1"),
  search_case("[1,]", "@", "error: Extra comma at line 1 and column 4",
              "error: Extra comma at line 1 and column 5"),
  search_case('{"a" 1}', "@", "error: Expected name separator ':'..."),
  search_case('["\x01"]', "@", "error: Illegal control character in string..."),
  search_case("[01]", "@", "error: A number cannot have a leading zero..."),
  # documents without any value
  search_case("", "@", "error: Failed to parse json string: Source error",
              "error: Unexpected end of file at line 1 and column 1"),
  search_case(" \t\n", "@", "error: Failed to parse json string: Source error",
              "error: Unexpected end of file at line 2 and column 1"),
  search_case("// only a comment\n", "@", "error: Failed to parse json string: Source error",
              "error: Unexpected end of file at line 2 and column 1"),
  search_case("/* closed */", "@", "error: Failed to parse json string: Source error",
              "error: Unexpected end of file at line 1 and column 13"),
  search_case("\ufeff", "@", "error: Failed to parse json string: Source error",
              "error: Unexpected end of file at line 1 and column 1"),
  search_case("// note", "@", "error: Unexpected end of file at line 1 and column 8"),
  # columns on the first line count from the byte after a UTF-8 mark
  search_case("\ufeff  x", "@", "error: JSON syntax_error at line 1 and column 3"),
  # expressions
  search_case("{}", "", "error: Unexpected end of jmespath input at line 1 and column 1"),
  search_case("{}", "foo(@)", "error: Unknown function at line 1 and column..."),
  search_case("{}", "abs(@, @)", "error: Function called with wrong number of arguments at line 1 and column..."),
  search_case("[]", "[::0]", "error: Slice step cannot be zero..."),
  search_case('"x"', "abs(@)", "error: Invalid type"),
  search_case("{}", "merge()", "error: Function called with wrong number of arguments")
)

test_that("documents and expressions give the library's answers", {
  for (i in seq_len(nrow(search_cases))) {
    case <- search_cases[i, ]
    changes <- c("1.0.0" = case$since_1, "1.4.0" = case$since_1_4)
    expected <- by_release(case$expected, changes[!is.na(changes)])
    expect_outcome(outcome(case$json, case$expression), expected,
                   label = sprintf("row %d: %s with %s", i, encodeString(case$json), case$expression))
  }
})

test_that("nesting is limited to 1024 levels", {
  expect_identical(outcome(nest("[", 1024, "", "]"), "length(@)"), "1")
  expected <- by_release(1025, "1.0.0" = 1026)
  expect_identical(outcome(nest("[", 1025, "", "]"), "@"),
                   paste0("error: Data item nesting exceeds limit in options at line 1 and column ", expected))
})

test_that("byte-order marks: UTF-8 is skipped, UTF-16 is refused", {
  for (bom in c("\xff\xfe", "\xfe\xff")) {
    text <- paste0(bom, "[]")
    Encoding(text) <- "UTF-8"
    expect_identical(outcome(text, "@"), "error: Illegal unicode character at line 1 and column 1")
  }
  expect_identical(outcome('\ufeff{"a": 1}', "a"), "1")
})
