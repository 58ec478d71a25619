# The package reads every expression itself; jsoncons compiles only what it
# accepts, in a form the library reads right.

test_that("well-formed expressions jsoncons misreads give the language's answers", {
  # expected: the answers of the JMESPath reference implementation
  cases <- list(
    # operators in hash values and list items
    list('{"a": 1, "b": 2}', "{x: a || `0`}", '{"x":1}'),
    list('{"a": 1, "b": 2}', "{x: a == `1`}", '{"x":true}'),
    list('{"a": 1, "b": 2}', "{x: a && b}", '{"x":2}'),
    list('{"a": 1, "b": 2}', "{x: a | to_string(@)}", '{"x":"1"}'),
    list('{"p": [{"n": "y"}, {"n": "x"}]}', "{names: p[*].n | sort(@)}", '{"names":["x","y"]}'),
    list('{"a": 1, "b": 2}', "[a, b > a]", "[1,true]"),
    # white space inside brackets
    list('{"p": [{"n": "y"}, {"n": "x"}]}', "p[ 0 ]", '{"n":"y"}'),
    list('{"p": [{"n": "y"}, {"n": "x"}]}', "p[ * ].n", '["y","x"]'),
    list('{"p": [{"n": "y"}, {"n": "x"}]}', "p[ -1 : 0 : -1 ]", '[{"n":"x"}]'),
    # operators in expression-type arguments
    list('[{"a": 1}, {"b": 2}]', "map(&!a, @)", "[false,true]"),
    list('[{"a": 1, "b": 1}, {"a": 1, "b": 2}]', "map(&a == b, @)", "[true,false]"),
    list('[{"name": "Ann", "age": 31}, {"name": "Bo"}, {"age": 19}]',
         "sort_by(@, &age || `0`)[*].age", "[19,31]"),
    list('[{"name": "Ann", "age": 31}, {"age": 19}]', "map(&name || 'anon', @)", '["Ann","anon"]'),
    # indices are decimal, whatever their leading zeros
    list("[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", "[010]", "10"),
    list("[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", "[01:03]", "[1,2]"),
    # comparisons chain from the left
    list('{"a": 1, "b": 1, "c": true}', "a == b == c", "true")
  )
  for (case in cases) {
    expect_identical(outcome(case[[1]], case[[2]]), case[[3]], label = case[[2]])
  }
})

test_that("malformed expressions fail with the library's text and position", {
  cases <- list(
    list("", "Unexpected end of jmespath input at line 1 and column 1"),
    list("[0", "Syntax error at line 1 and column 3"),
    list("a[?b > `1`", "Syntax error at line 1 and column 11"),
    list("a.", "Syntax error at line 1 and column 3"),
    list("a.[0]", "Expected multi-select-list at line 1 and column 4"),
    list("foo(@)", "Unknown function at line 1 and column 4"),
    list("foo(@", "Unknown function at line 1 and column 4"),
    list("abs(@, @)", "Function called with wrong number of arguments at line 1 and column 9"),
    # the library's own error, moved back to where the user wrote it
    list("abs(  @ ,\n @  )", "Function called with wrong number of arguments at line 2 and column 5"),
    list("a & b", 'Expected "&&" at line 1 and column 4'),
    list("a = b", "Expected <, <=, ==, >=, > or != at line 1 and column 4"),
    list("`[1,]`", "Invalid literal at line 1 and column 6"),
    list("{}", "Expected key at line 1 and column 2"),
    list("a\n  .]", "Expected identifier at line 2 and column 4"),
    list("a}", "Unbalanced braces at line 1 and column 2"),
    list("&a", "Expected identifier at line 1 and column 1"),
    list("[?a]]", "Syntax error at line 1 and column 5"),
    list("[:0:0]", "Slice step cannot be zero..."),
    # malformed for the language (only "[]" flattens)
    list("a[ ]", "Expected index expression at line 1 and column 4")
  )
  for (case in cases) {
    expect_outcome(outcome("{}", case[[1]]), paste("error:", case[[2]]), label = case[[1]])
  }
})

test_that("variables and let exist only where the release has them", {
  doc <- '{"a": {"b": 2}, "c": [1, 2]}'
  if (has_variables()) {
    expect_identical(outcome(doc, "let $x = a in $x.b"), "2")
    expect_identical(outcome(doc, "let $x = a, $y = c in [$x.b, $y[0]]"), "[2,1]")
    expect_identical(outcome(doc, "c[*].{n: let $n = @ in $n}"), '[{"n":1},{"n":2}]')
    # a let is no selection: jsoncons would fail an internal assertion
    expect_identical(outcome(doc, "c[*].let $n = @ in $n"), "error: Syntax error at line 1 and column 10")
    expect_identical(outcome(doc, "let $x = @ inx"), "error: Syntax error at line 1 and column 12")
  } else {
    expect_identical(outcome(doc, "let $x = a in $x.b"), "error: Syntax error at line 1 and column 5")
    expect_identical(outcome(doc, "$x"), "error: Expected identifier at line 1 and column 1")
    # a field may be called let
    expect_identical(outcome('{"let": 1}', "let"), "1")
  }
})

test_that("merge() without arguments fails when evaluated, on every release", {
  expect_identical(outcome("{}", "merge()"), "error: Function called with wrong number of arguments")
})

test_that("what the library gets wrong on well-formed input stays documented", {
  # to_number() reads numbers as C's strtod does
  expect_identical(outcome("{}", "to_number('00012')"), "10")
  expect_identical(outcome("{}", "to_number('0x1F')"), "31")
  expect_identical(outcome("{}", "to_number('12abc')"), by_release("12.0", "1.5.0" = "null"))
  # type() calls big integers strings. From 1.0 to 1.2 comparing one with a
  # string aborts the process, so documents that hold one are not compared
  # there; from 1.3 `==` is the package's own, which tells two apart.
  big <- '{"a": 123456789012345678901, "b": 123456789012345678902}'
  expect_identical(outcome(big, "a == b"), by_release("false", "1.0.0" = paste("error:", big_refusal), "1.3.2" = "false"))
  expect_identical(outcome(big, "type(a)"), "string")
  # number formats differ by release
  expect_identical(outcome("{}", "`1e400`"), by_release("null", "1.4.0" = "1e400"))
  expect_identical(outcome("{}", "ceil(`1.5`)"), by_release("2.0", "1.3.2" = "2"))
})
