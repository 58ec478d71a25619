# Inputs on which jsoncons alone aborts, loops for ever, overflows the stack,
# garbles an error or truncates a result. Each runs in its own R process with
# a time limit, so a regression fails here instead of taking the run down.
nested_arrays <- nest("[", 1024, "", "]")

hostile <- list(
  # an unmatched ")" after a complete expression
  list("a)", "{}", "Unbalanced parentheses at line 1 and column 2"),
  list("@)", "{}", "Unbalanced parentheses at line 1 and column 2"),
  list("a || b)", "{}", "Unbalanced parentheses at line 1 and column 7"),
  list("[*])", "[]", "Unbalanced parentheses at line 1 and column 4"),
  list("abs(@))", "1", "Unbalanced parentheses at line 1 and column 7"),
  # a multi-select hash that starts with a character the compiler never consumes
  list("{1:b}", "{}", "Expected key at line 1 and column 2"),
  list("a.{?}", "{}", "Expected key at line 1 and column 4"),
  list("[{:1@]", "{}", "Expected key at line 1 and column 3"),
  # an argument followed by anything but "," or ")"
  list("abs(@a)", "1", "Syntax error at line 1 and column 6"),
  list("ends_with(@ 'x')", '"x"', "Syntax error at line 1 and column 13"),
  list("contains(@, 'a' 'b')", '"a"', "Syntax error at line 1 and column 17"),
  # a "!" the compiler leaves outside an expression-type argument
  list("map(&!b, @)", "[1]", "Syntax error at line 1 and column 6"),
  list("sort_by(@, &a < !b)", "[1]", "Syntax error at line 1 and column 17"),
  # a multi-select hash whose first key is a raw string
  list("{'a': b}", '{"b": 1}', "Expected key at line 1 and column 2"),
  list("{x: {'a': b}}", '{"b": 1}', "Expected key at line 1 and column 6"),
  # nesting deep enough to overflow the stack
  list(nest("{a:", 30000, "@", "}"), "{}",
       "Data item nesting exceeds limit in options at line 1 and column 3073"),
  list(nest("[", 50000, "@", "]"), "{}",
       "Data item nesting exceeds limit in options at line 1 and column 1026"),
  list(nest("abs(", 50000, "@", ")"), "1",
       "Data item nesting exceeds limit in options at line 1 and column 4100"),
  list(paste0("a", strrep("[]", 50000)), '{"a": []}',
       "Data item nesting exceeds limit in options at line 1 and column 2051"),
  # a result deeper than the writer allows
  list("[@]", nested_arrays, "Data item nesting exceeds limit in options"),
  # a string result with an embedded NUL
  list("@", '"a\\u0000b"', "String result contains an embedded NUL")
)

test_that("hostile expressions and results fail promptly with a clear error", {
  for (case in hostile) {
    seen <- in_child_r(bquote(
      tryCatch(jmespath_search(.(case[[2]]), .(case[[1]])), error = conditionMessage)
    ), timeout = 30)
    expect_identical(seen, case[[3]], label = substr(case[[1]], 1, 40))
  }
})

test_that("the guard leaves sound neighbours of hostile input alone", {
  expect_identical(jmespath_search('[{"a": 1}]', "map(&(!a), @)"), "[false]")
  expect_identical(jmespath_search('{"a": 1}', "(a)"), "1")
  expect_identical(jmespath_search('{"a": [1, 2]}', "{x: a[0], y: a[-1]}"), '{"x":1,"y":2}')
  expect_identical(jmespath_search('"x"', "ends_with(@, 'x')"), "true")
  # the library's own error where it reports one first
  expect_identical(tryCatch(jmespath_search("[]", "map(&!b)"), error = conditionMessage),
                   "Function called with wrong number of arguments at line 1 and column 8")
})

test_that("the limits sit exactly at 1024 levels", {
  expect_identical(jmespath_search("1", nest("[", 1024, "@", "]")),
                   paste0(strrep("[", 1024), "1", strrep("]", 1024)))
  expect_error(jmespath_search("1", nest("[", 1025, "@", "]")),
               "Data item nesting exceeds limit in options at line 1 and column 1026", fixed = TRUE)
  expect_identical(jmespath_search(nested_arrays, "@"), nested_arrays)
  # NUL stays escaped inside JSON results
  expect_identical(jmespath_search('["a\\u0000b"]', "@"), '["a\\u0000b"]')
})
