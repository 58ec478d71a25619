# Well-formed expressions on which jsoncons alone strays from the language
# (the answer other JMESPath implementations give), or reads freed memory,
# or aborts. Each was found by generated expressions and minimised; the
# expected outcome is the language's unless a release cannot give it.
test_that("well-formed expressions get the language's answer on every release", {
  doc <- '{"n": 1, "x": null, "s": "hi", "l": [1, 2], "e": [], "a": 1, "p": [{"n": 5}]}'
  cases <- list(
    # a pipe into a literal fails an internal assertion in jsoncons
    list("n | `1`", "1"),
    list("@ | 'x'", "x"),
    list("n | !`1`", "false"),
    list("n | `{\"c\": 2}`.c", "2"),
    # `|` binds looser than `||`, `&&` and comparisons
    list("p || l | [0]", '{"n":5}'),
    list("n == a | s", "null"),
    # a projection ends with its argument
    list("not_null(n.*, s)", "hi"),
    list("contains(p[*].n, p[0].n)", "true"),
    list("not_null(l[1:], s)", "[2]"),
    # `!` binds tighter than `|` and `.`
    list("!x | s", "null"),
    list("!a.b", "null"),
    # ... and negates a projection (jsoncons 1.9 fails an assertion)
    list("![] && e", "[]"),
    list("!l[*]", "false"),
    # a list after a dot that opens with a wildcard is a list, not a projection
    list("l.[*]", "[null]"),
    list("l.[*, n]", "[null,null]"),
    # jsoncons reads what follows a pipe in parentheses from the pipe's result
    list("(p[0] | @) && n", "1"),
    list("(p | [0]).n && n", "1"),
    list("not_null(x | x, {b: n})", '{"b":1}'),
    # jsoncons before 1.0 fails an assertion on `||` and `&&` as an argument
    list("length(l || e)", "2"),
    list("map(&@, l && l)", "[1,2]"),
    # a projection in parentheses ends there
    list("(l[*]).a", "null"),
    list("type((l[:1]).to_string(@))", "string"),
    # raw strings escape a backslash with a backslash
    list("'\\\\'", "\\\\"),
    # every function's arity and literal arguments are checked as it compiles
    list("not_null()", "error: Function called with wrong number of arguments at line 1 and column 10"),
    list("abs('x')", "error: Invalid type at line 1 and column 5"),
    list("join(`1`, `[]`)", "error: Invalid type at line 1 and column 6"),
    list("max(`[]`)", "null"),
    # before 1.9 jsoncons evaluates both sides of `||` and `&&`
    list("a || avg(s)", "1"),
    list("`false` && max(s)", "false")
  )
  for (case in cases) expect_identical(outcome(doc, case[[1]]), case[[2]], label = case[[1]])
})

# Parts that jsoncons evaluates otherwise than the language, handed over in
# another form: each case holds on every release, in text, R values and a
# data frame column. The answer is JSON (a string result comes back bare).
test_that("mended forms give the language's answer in every form", {
  cases <- list(
    # `||` and `&&` evaluate their right side only where the language does,
    # on a null current node too
    list('{"tags": null}', "tags && join(', ', tags)", "null"),
    list('{"tags": ["a", "b"]}', "tags && join(', ', tags)", '"a, b"'),
    list('{"tags": null}', "tags || length(@)", "1"),
    list('{"t": [1]}', "t || length(@) || abs(t)", "[1]"),
    list("null", "type(@) == 'null' && to_string(@)", '"null"'),
    list("null", "@ || length(@)", "error: Invalid type"),
    list('{"a": 1}', "(a && to_string(a)) || abs(a)", '"1"'),
    # ... where the right side holds a hash of the current node's members
    list('{"a": null}', "a && merge(a, {b: a})", "null"),
    list('{"a": {"c": 1}}', "a && merge(a, {b: a})", '{"b":{"c":1},"c":1}'),
    # ... or of the current node itself: step by step, where the operator
    # is not inside a projection or a key
    list('{"x": null}', "x && {k: @, n: length(x)}", "null"),
    list('{"x": null}', "x || {k: @, n: length(x)}", "error: Invalid type"),
    list('{"s": "ab"}', "s | @ && {k: @, m: length(@)} | m", "2"),
    list('{"x": null}', "[{v: x && {k: @, n: length(x)}}, !(x && {k: @, n: length(x)}), (x || {k: @, n: length(@)}).n]",
         '[{"v":null},true,1]'),
    list('{"x": null}', "not_null(x && {k: @, n: length(x)}, 'none')", '"none"'),
    # a projection ends at a multi-select, and at a parenthesis
    list('{"x": [{"t": 1}, {"t": 2}]}', "x[*].{v: t}[-1]", '{"v":2}'),
    list('{"bar": [{"b": 1}]}', "bar[*].{a: `2`}.b", "null"),
    list('{"s": [{"a": 1, "b": 2}]}', "s[].[a, b].*", "null"),
    list('{"s": [{"a": 1, "b": 2}, {"a": 3, "b": 4}]}', "s[].[a, b][0]", "[1,2]"),
    list('{"a": [[1, 2], [3, 4], [5, 6]]}', "(a[*])[:1]", "[[1,2]]"),
    # a multi-select list right after a projection's bracket runs on each item
    list('{"a": [{"b": 1, "c": 2}, null, 3]}', "[a[*][b, c], a[?b][b], a[*][b].c]", "[[[1,2],[null,null]],[[1]],[]]"),
    list('{"m": {"x": {"b": 1}, "y": 2}}', "[m.*[b], m.*[b].c]", "[[[1],[null]],null]"),
    list('{"l": [[{"b": 1}], [2], null]}', "l[][b, to_string(@)]", '[[1,"{\\"b\\":1}"],[null,"2"]]'),
    list("{}", "!(c[].{v: d}.e)", "true"),
    # `a.*` projects with the dot's binding power
    list('{"a": {"x": {"b": {"c": 1}}}}', "a.*.b.c", "null"),
    list('{"a": {"x": {"b": [1, 2]}}}', "a.*.b[0]", "[1]"),
    # a filter of anything but an array is null
    list('{"n": 4}', "n[?@]", "null"),
    list('{"s": "hi"}', "s[?@]", "null"),
    list('{"o": {"k": 1}}', "o[?@]", "null"),
    list("{}", "missing[?length(@) > `0`]", "null"),
    list('{"a": [4, [5, 6]]}', "a[*][?@ > `5`]", "[[6]]"),
    list('{"a": ["ab", ["c", "dd"]]}', "a[*][?length(@) > `1`]", '[["dd"]]'),
    # a projection runs its right side on null items too
    list("[1, null]", "[*].to_string(@)", '["1","null"]'),
    list('{"a": 1, "b": null}', "*.to_string(@)", '["1","null"]'),
    list("[[1, null], null]", "[].to_array(@)", "[[1],[null],[null]]"),
    list('["a", null]', "[*].length(@)", "error: Invalid type"),
    # a right side that is null on a null item, or that fails there
    list('[-1, null, 2]', "[*].{k: abs(@)}", '[{"k":1},{"k":2}]'),
    list('{"a": {"l": [2]}, "b": null}', "*.{k: max(l)}", '[{"k":2}]'),
    list('[{"a": -1}, {"b": 2}]', "[*].a.abs(@)", "error: Invalid type"),
    list('[[1, {"a": 2}], null]', "[][a, to_string(@)]", '[[null,"1"],[2,"{\\"a\\":2}"]]'),
    list('[[1, {"a": 2}], null]', "[].[a, to_string(@)]", '[[null,"1"],[2,"{\\"a\\":2}"]]'),
    # a hash over a value the expression made, null where that value is
    # (or, on a null input, where what it selects from is)
    list('{"a": 1}', "{a: a}.{k: @}", '{"k":{"a":1}}'),
    list('{"a": 1}', "([a]).{k: @, f: @[0]}", '{"f":1,"k":[1]}'),
    list('{"a": 1}', "[a] | {k: @[0]}", '{"k":1}'),
    list("{}", "(a.[b]).{k: @}", "null"),
    list("null", "(('x').[@]).{k: @}", '{"k":["x"]}'),
    list('{"a": 1}', "{a: a}.{b: @}.{c: @}", '{"c":{"b":{"a":1}}}'),
    # a hash over a call that is never null, on a null input too
    list("null", "(type(`1`)).{k: @}", '{"k":"number"}'),
    list('{"s": [3, 1]}', "sort(s) | {k: @, f: @[0], n: length(@)}", '{"f":1,"k":[1,3],"n":2}'),
    list("{}", "a.sort(s).{k: @}", "error: Invalid type"),
    # ... or over a call that may be null, where no call is in the hash
    list('{"s": [3, 1], "l": "ab"}', "[max(s) | {k: @, f: [@]}, (to_number(l)).{k: @}, (avg(s)).{k: `1`}]",
         '[{"f":[3],"k":3},null,{"k":1}]'),
    list("null", "(max(`[2]`)).{k: @}", '{"k":2}'),
    # ... or holding calls, over a value that may be null: they run only
    # where it is not
    list('{"a": [-3, {"c": 1}]}', "[(a[-1:]).{k: length(@), m: keys(@[0])}, (x[]).{k: length(@)}]",
         '[{"k":1,"m":["c"]},null]'),
    list('{"a": 1}', "([a]).{k: keys(@)}", "error: Invalid type"),
    # ... and a hash inside the hash selects from it too
    list('{"n": [[1]], "a": {"b": 1}}', "[(n[]).{k: {k: @[0], z: @}}, ([a]).{k: {k: {j: @}, z: a}}]",
         '[{"k":{"k":1,"z":[1]}},{"k":{"k":{"j":[{"b":1}]},"z":null}}]'),
    # values made inside a hash, from values made there too
    list('{"a": {"b": 1}, "e": {"x": 2}}', "[{b: reverse(keys(@)), y: map(&a, keys(@))}, {k: (* | *) | b}]",
         '[{"b":["e","a"],"y":[null,null]},{"k":null}]'),
    # an array that is an item of a made array, or a member of a made hash,
    # can be reversed and sorted
    list('{"a": [[3, 1, null]]}', "reverse(map(&@, a)[0])", "[null,1,3]"),
    # (jsoncons 0.168.1 would read such a hash after freeing it)
    list('{"a": [1, 2], "c": [3]}', "[{b: *} | reverse(b), [{b: [a]}][0].reverse(b), {b: [c, a]}.sort(b[1])]",
         by_release(paste("error: Not evaluated: jsoncons", jsoncons_version(), "frees the values of the hash",
                          "this function copies before reading them, at line 1 and column 11"),
                    "1.0.0" = "[[[3],[1,2]],[[1,2]],[1,2]]")),
    list('{"a": [[3, 1]]}', "sort(map(&@, a)[0])", "[1,3]"),
    list('{"a": [[3, 1]]}', "sort_by(map(&@, a)[0], &@)", "[1,3]"),
    list('{"s": ["abc"]}', "reverse(map(&@, s)[0])", '"cba"'),
    list("{}", "reverse(x)", "error: Invalid type"),
    list('{"a": [1]}', "reverse(&a)", "error: Invalid type"),
    # a later object's value replaces an earlier one, an array or object too
    list('{"a": {"x": 1}, "b": {"x": [2]}}', "merge(a, b)", '{"x":[2]}'),
    list('{"a": {"x": [1]}, "b": {"x": 2}}', "merge(a, b)", '{"x":2}'),
    list('{"a": {"x": {"p": 1}}, "b": {"x": {"q": 2}}, "c": {"y": 3}}', "merge(a, b, c)", '{"x":{"q":2},"y":3}'),
    list('[{"k": {"v": 1}}, {"k": {"v": [2]}}]', "merge(@[0], @[1]).k.v", "[2]"),
    list('{"a": {"x": 1}, "b": {"x": [2]}}', "[(merge(a, b)), ((merge(b, a)))]", '[{"x":[2]},{"x":1}]'),
    list('{"a": {"x": 1}, "b": 2}', "merge(a, b)", "error: Invalid type"),
    # merge() of no objects fails where it is called, and only there
    list('{"s": "x"}', "[s[?@].merge(), s[*].merge()]", by_release("error: Function called with wrong number of arguments", "1.3.2" = "[null,null]")),
    list('{"a": {}}', "a.merge()", "error: Function called with wrong number of arguments"),
    # equality: a null the expression made is a null; an integer beyond 64
    # bits is compared, not refused, and is itself only
    list("{}", "to_array(b) == [b]", by_release("false", "1.3.2" = "true")),
    list("{}", "[b] != to_array(b)", "false"),
    list("{}", "[[b][0] == `null`, `null` == [b][0], map(&(`null` == @), [b])[0], [b] == `[null]`]",
         "[true,true,true,true]"),
    list("null", "(*.a.[!s]) == ((`\"\"`).[\"a\", *])[-1]", "true"),
    list('{"n": 12345678901234567890123, "s": "x"}', "[n == s, s != n, n == n]", "[false,true,true]"),
    list('{"l": [12345678901234567890123, 12345678901234567890124]}', "l[0] == l[1]", "false"),
    list('{"a": {"x": [1, 2.0], "y": null}, "b": {"y": null, "x": [1.0, 2]}}', "[a == b, a != b]", "[true,false]"),
    list('{"a": true, "b": 1, "c": "1"}', "[a == b, b == c, c == '1']", "[false,false,true]"),
    list('{"a": [{"k": 1}, {"k": 2}]}', "a[?k == `2` || k != `1`].k", "[2]"),
    # where an integer beyond 64 bits is there, the functions that compare
    # take it for the number it is
    list('{"l": [12345678901234567890123, 1, 2.5, -12345678901234567890123]}', "[sort(l), max(l), min(l)]",
         by_release("error: Invalid type", "1.3.2" = "[[-12345678901234567890123,1,2.5,12345678901234567890123],12345678901234567890123,-12345678901234567890123]")),
    list('{"r": [{"k": 12345678901234567890123}, {"k": 3}]}', "[sort_by(r, &k)[*].k, max_by(r, &k).k, min_by(r, &k).k]",
         by_release("error: Invalid type", "1.3.2" = "[[3,12345678901234567890123],12345678901234567890123,3]")),
    list('{"l": [12345678901234567890123, "x"]}', "[contains(l, l[0]), contains(l, 'y'), contains(l[1], 'x')]", "[true,false,true]"),
    list('{"l": [12345678901234567890123, "x"]}', "sort(l)", "error: Invalid type"),
    # abs() of the least 64-bit integer, and of one beyond 64 bits
    list('{"n": -9223372036854775808}', "[abs(n), abs(`-3`), abs(`-2.5`), abs(`18446744073709551615`)]",
         by_release("[-9223372036854775808,3,2.5,18446744073709551615]", "1.3.2" = "[9223372036854775808,3,2.5,18446744073709551615]")),
    list('{"n": -12345678901234567890123}', "abs(n)", by_release("error: Invalid type", "1.3.2" = "12345678901234567890123")),
    list('{"s": "-1"}', "abs(s)", "error: Invalid type"),
    # the sum of integers is an integer
    list("{}", "[to_string(sum(`[1, 2, 3]`)), to_string(sum(`[]`))]", by_release('["6.0","0.0"]', "1.3.2" = '["6","0"]')),
    list("{}", "[sum(`[1, 2.5]`), sum(`[9223372036854775807, 1]`)]", "[3.5,9.223372036854776e+18]"),
    # floor() and ceil() give integers, and take an integer beyond 64 bits
    # as itself
    list("{}", "[floor(`2.5`), ceil(`2.5`), floor(`-0.5`), to_string(ceil(`1`)), floor(`1e300`)]",
         by_release('[2.0,3.0,-1.0,"1.0",1e+300]', "1.3.2" = '[2,3,-1,"1",1e+300]')),
    list('{"n": 12345678901234567890123}', "[floor(n), ceil(n)]",
         by_release("error: Invalid type", "1.3.2" = "[12345678901234567890123,12345678901234567890123]")),
    list('{"s": "1.5"}', "floor(s)", "error: Invalid type"),
    # the average of numbers that add up to zero is zero
    list('{"l": [-1, 1], "z": [0], "e": []}', "[avg(l), avg(z), avg(e), [l, z, e][*].avg(@)]",
         "[0.0,0.0,null,[0.0,0.0]]"),
    list('{"a": {"l": [1, -1]}, "b": {"l": [2]}}', "*.{k: avg(l)}", '[{"k":0.0},{"k":2.0}]'),
    list('{"l": [0, "x"]}', "[l][*].avg(@)", "error: Invalid type")
  )
  as_r <- function(json, expression) jmespath_search(json, expression, as = "R")
  in_frame <- function(json, expression) jmespath_search(json, c(v = expression))$v
  for (case in cases) {
    json <- case[[1]]
    expression <- case[[2]]
    expected <- case[[3]]
    text <- if (startsWith(expected, '"')) jsonlite::parse_json(expected) else expected
    expect_identical(outcome(json, expression), text, label = expression)
    if (startsWith(expected, "error: ")) next
    expect_identical(as_r(json, expression), as_r(expected, "@"), label = expression)
    expect_identical(in_frame(json, expression), in_frame(expected, "@"), label = expression)
  }
})

test_that("what a release refuses to evaluate has a class of its own", {
  skip_if(release_at_least("1.0.0"), "jsoncons 1.0 and later evaluate it")
  expect_error(jmespath_search('{"a": [{"s": 1}]}', "*[].{k: @}"), class = "vellomar_error_release")
  expect_error(jmespath_search('{"a": [{"s": 1}]}', "*[].{k: @}"), class = "vellomar_error_expression")
  # made again inside each member, a hash chain grows as a power of its
  # length: past a bound the expression is refused
  expect_error(jmespath_search('{"a": 1}', "{a: a}.{b: @}.{c: @}.{d: @}.{e: @}.{f: @}"),
               "frees the value this hash selects from", class = "vellomar_error_release")
})

test_that("an expression that read freed memory answers or is refused, call after call", {
  for (i in 1:200) {
    seen <- outcome('{"n":1,"a":{"n":2}}', "!to_array({k: *.n})")
    expect_true(seen %in% c("false", sprintf(
      "error: Not evaluated: jsoncons %s frees the values of the hash this function copies before reading them, at line 1 and column 2",
      jsoncons_version())))
  }
})

test_that("R values and data frames hold the result whatever the document, null included", {
  docs <- c("null", '{"a": 1, "b": null}', "[1, 2]", '"12345678901234567890"')
  expect_identical(jmespath_search(docs, "type(@)", as = "R"), c("null", "object", "array", "string"))
  expect_identical(jmespath_search(docs, "`1`", as = "R"), rep(1L, 4))
  expect_identical(jmespath_search(docs, "*", as = "R", simplify = FALSE),
                   list(NULL, list(1L), NULL, NULL))
  expect_identical(jmespath_search(docs, c(t = "type(@)", one = "`1`"))$t, c("null", "object", "array", "string"))
  expect_identical(jmespath_search(docs, "type(@)"), c("null", "object", "array", "string"))
})
