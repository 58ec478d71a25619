# Inputs on which jsoncons alone aborts, loops for ever, overflows the stack,
# garbles an error, truncates a result or builds one too large to finish.
# Each runs in its own R process with a time limit, so a regression fails
# here instead of taking the run down.
nested_arrays <- nest("[", 1024, "", "]")
doublings <- function(n) paste0(strrep("[@,@][].", n - 1), "[@,@]")
bindings <- function(n) paste0("let ", paste(sprintf("$v%d = @", seq_len(n) - 1), collapse = ", "), " in $v0")
growth_error <- function(column) {
  sprintf("Expression can repeat its input more than 65536 times at line 1 and column %d", column)
}

refused <- function(what, column) {
  sprintf("Not evaluated: jsoncons %s %s at line 1 and column %d", jsoncons_version(), what, column)
}
hash_input <- "frees the value this hash selects from before reading it,"
copied_hash <- "frees the values of the hash this function copies before reading them,"
item_key <- "misreads a key that is an item of an array the expression made;"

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
  # a multi-select hash whose first key is a raw string
  list("{'a': b}", '{"b": 1}', "Expected key at line 1 and column 2"),
  list("{x: {'a': b}}", '{"b": 1}', "Expected key at line 1 and column 6"),
  # comparisons in hash values, which jsoncons 1.6 and later accept but
  # then loop on when the value is malformed
  list("{a: b<{: @}}", "{}", "Expected key at line 1 and column 8"),
  # variables where jsoncons 0.168.1, which has none, loops for ever
  list("to_number(let $x = '12')", "{}",
       by_release("Syntax error at line 1 and column 15", "1.3.2" = "Syntax error at line 1 and column 24")),
  list("map(& people$)", "{}", "Syntax error at line 1 and column 13"),
  list("values(let $bx = @)", "{}",
       by_release("Syntax error at line 1 and column 12", "1.3.2" = "Syntax error at line 1 and column 19")),
  # nesting deep enough to overflow the stack
  list(nest("{a:", 30000, "@", "}"), "{}",
       "Data item nesting exceeds limit in options at line 1 and column 3076"),
  list(nest("[", 50000, "@", "]"), "{}",
       "Data item nesting exceeds limit in options at line 1 and column 1026"),
  list(nest("abs(", 50000, "@", ")"), "1",
       "Data item nesting exceeds limit in options at line 1 and column 4101"),
  list(paste0("a", strrep("[]", 50000)), '{"a": []}',
       "Data item nesting exceeds limit in options at line 1 and column 2050"),
  list(paste0("a", strrep(".b", 50000)), "{}",
       "Data item nesting exceeds limit in options at line 1 and column 2051"),
  list(strrep("!", 50000), "{}",
       "Data item nesting exceeds limit in options at line 1 and column 1026"),
  # results that double with every step: valid, but out of reach
  list(doublings(40), "1", growth_error(129)),
  list(paste0("'ab'", strrep(" | join('', [@,@])", 40)), "null", growth_error(305)),
  list(paste(doublings(41), "==", doublings(41)), "1", growth_error(129)),
  # to_string() escapes the quotes of its input: the text doubles every stage
  list(paste0("'\"a\"'", strrep(" | to_string([@])", 40)), "null", growth_error(281)),
  # a result deeper than the writer allows
  list("[@]", nested_arrays, "Data item nesting exceeds limit in options"),
  # a string result with an embedded NUL
  list("@", '"a\\u0000b"', "String result contains an embedded NUL"),
  # before 1.0, freed in the order they were made, values the evaluation
  # made are read after they are freed: a hash over a made value, or a copy
  # of a hash whose members are made values
  list("!to_array({k: *.n})", '{"n": 1, "a": {"n": 2}}', by_release(refused(copied_hash, 2), "1.0.0" = "false")),
  list("merge({k: length(@)})", '{"n": 1}', by_release(refused(copied_hash, 1), "1.0.0" = '{"k":1}')),
  # a hash over a made value makes it again inside each member, unless a
  # call is there
  list("{a: a}.{k: @}", '{"a": 1}', '{"k":{"a":1}}'),
  list("[l][0].{k: @}", '{"l": [1]}', '{"k":[1]}'),
  # (a pipe in parentheses that jsoncons let reach past `||` used to give
  # the hash a made value)
  list("(* | @) || {b: @}", '{"a": 1}', "[1]"),
  list("([a]).{k: max([])}", '{"a": [1, 2]}', by_release(refused(hash_input, 7), "1.0.0" = '{"k":2}')),
  # values() copies the members into the array it makes, so a hash over
  # them reads that array
  list("*.length({a: a})", '{"x": {"a": [1]}}', by_release(refused(hash_input, 10), "1.0.0" = "[1]")),
  # abs() gives back a positive number itself
  list("[a][0].{k: abs(@)}", '{"a": 1}', by_release(refused(hash_input, 8), "1.0.0" = '{"k":1}')),
  # an item of a projection over a list is a pointer to a pointer to the
  # made hash
  list("{a: a}.{k: ([@][*] | [0])}", '{"a": 1}', '{"k":{"a":1}}'),
  # made again inside each member, a chain of hashes would grow as a power
  # of its length: it is refused at once
  list(paste(rep("{a: a, b: b, c: c.d}", 40), collapse = "."), '{"a": 1}',
       by_release(refused(hash_input, 22), "1.0.0" = '{"a":1,"b":null,"c":null}')),
  # what is evaluated safely: a member of a made boolean or array is the
  # library's own null, a function of numbers or strings gives back a new
  # value or its argument, and the short-circuit form of `||` reads members
  # through the node itself
  list("(!s).{k: l}", '{"s": true}', '{"k":null}'),
  list("([l]).{k: a}", '{"l": [1]}', '{"k":null}'),
  list("{k: [a][0]}", '{"a": 1}', '{"k":1}'),
  list("[a][0].{k: to_string(@)}", '{"a": "x"}', '{"k":"x"}'),
  list("[].sort(l)", '[{"l": [2, 1]}]', "[[1,2]]"),
  list("a || {y: abs(s)}", '{"a": 1, "s": "x"}', "1"),
  # the booleans of `!`, comparisons and contains() are never freed
  list("[(!s).{k: @}, (s == s).{k: [@]}, contains(l, `1`).{k: @}]", '{"s": true, "l": [1]}',
       '[{"k":false},{"k":[true]},{"k":true}]'),
  # ... where a number the expression made is, and is made again in each
  # member: a call that is never null needs no guard
  list("length(l).{k: @}", '{"l": [1]}', '{"k":1}'),
  # from 1.9 max_by() and min_by() misread a key that points elsewhere
  list("max_by([], &@)", "[[1, 2], [3]]", by_release("3", "1.9.0" = refused(item_key, 1))),
  list("min_by(l[*], &@)", '{"l": [2, 1]}', by_release("1", "1.9.0" = refused(item_key, 1))),
  # from 1.0 to 1.4 comparing an integer beyond 64 bits with a string aborts:
  # before 1.3 it is refused, from 1.3 it is the package's own comparison
  list("a == 'x'", '{"a": 12345678901234567890123}', by_release("false", "1.0.0" = big_refusal, "1.3.2" = "false")),
  list("contains(@, '')", "[12345678901234567890123]", by_release("false", "1.0.0" = big_refusal, "1.3.2" = "false")),
  list("sort_by(*, &@)", '{"a": 12345678901234567890123, "b": "x"}', by_release("Invalid type", "1.0.0" = big_refusal, "1.3.2" = "Invalid type")),
  list("`[12345678901234567890123]` == `[\"x\"]`", "null", by_release("false", "1.0.0" = big_refusal, "1.3.2" = "false"))
)
if (has_variables()) {
  hostile <- c(hostile, list(
    list(paste0("let $v0 = [@,@] in ",
                paste(sprintf("let $v%d = [$v%d,$v%d] in ", 1:40, 0:39, 0:39), collapse = ""),
                "length($v40)"), "null", growth_error(392)),
    # every scope copies the variables before it: nesting them is bounded,
    # and so is the number of bindings of one let
    list(paste0(strrep("let $x = @ in ", 100000), "$x"), "1",
         "Data item nesting exceeds limit in options at line 1 and column 14346"),
    list(bindings(100000), "1", "Data item nesting exceeds limit in options at line 1 and column 11183")
  ))
}

test_that("hostile expressions and results fail promptly with a clear error", {
  for (case in hostile) {
    # the message's first line: an expression's error goes on with a mark
    # under the expression
    seen <- in_child_r(bquote(
      tryCatch(jmespath_search(.(case[[2]]), .(case[[1]])),
               error = function(e) sub("\n.*", "", conditionMessage(e)))
    ), timeout = 30)
    expect_identical(seen, case[[3]], label = substr(case[[1]], 1, 40))
  }
})

test_that("sound neighbours of hostile input are left alone", {
  expect_identical(jmespath_search('[{"a": 1}]', "map(&(!a), @)"), "[false]")
  expect_identical(jmespath_search('{"a": 1}', "(a)"), "1")
  expect_identical(jmespath_search('{"a": [1, 2]}', "{x: a[0], y: a[-1]}"), '{"x":1,"y":2}')
  expect_identical(jmespath_search('"x"', "ends_with(@, 'x')"), "true")
  # hashes over the document's own values, and keys that are its own values
  expect_identical(jmespath_search('{"p": [{"n": 1}]}', "p[*].{n: n}"), '[{"n":1}]')
  expect_identical(jmespath_search('{"p": [{"n": 1}]}', "p[].{k: @}"), '[{"k":{"n":1}}]')
  expect_identical(jmespath_search('{"p": [1]}', "merge(@, {k: p})"), '{"k":[1],"p":[1]}')
  expect_identical(jmespath_search('[{"a": 1}, {"a": 2}]', "max_by(@, &a).a"), "2")
  expect_identical(jmespath_search('{"a": 1}', "a == 'x'"), "false")
  expect_identical(tryCatch(jmespath_search("[]", "map(&!b)"), error = function(e) e$reason),
                   "Function called with wrong number of arguments at line 1 and column 8")
})

test_that("the limits sit exactly at 1024 levels", {
  expect_identical(jmespath_search("1", nest("[", 1024, "@", "]")),
                   paste0(strrep("[", 1024), "1", strrep("]", 1024)))
  expect_error(jmespath_search("1", nest("[", 1025, "@", "]")),
               "Data item nesting exceeds limit in options at line 1 and column 1026", fixed = TRUE)
  expect_identical(jmespath_search(nested_arrays, "@"), nested_arrays)
  if (has_variables()) expect_identical(jmespath_search("1", bindings(1024)), "1")
  # NUL stays escaped inside JSON results
  expect_identical(jmespath_search('["a\\u0000b"]', "@"), '["a\\u0000b"]')
})

test_that("an expression may repeat its input up to 65536 times, counted by structure", {
  # the document null makes evaluation trivial: only the check is at work
  refused <- function(expression) {
    message <- tryCatch({
      jmespath_search("null", expression)
      ""
    }, error = conditionMessage)
    grepl("repeat its input", message, fixed = TRUE)
  }
  items <- function(n, item = "@") paste0("[", paste(rep(item, n), collapse = ","), "]")
  chained <- function(stage, n) paste(rep(stage, n), collapse = ".")
  cases <- list(
    # chained selections multiply
    list(doublings(16), FALSE),
    list(doublings(17), TRUE),
    list(paste0(items(256), "[].", items(256)), FALSE),
    list(paste0(items(256), "[].", items(257)), TRUE),
    list(paste(items(256), "|", items(257)), TRUE),
    list(paste0("{a: ", items(256), "}.a[].", items(257)), TRUE),
    # items, arguments and operands add
    list(items(2, paste0(items(256), "[].", items(128))), FALSE),
    list(items(3, paste0(items(256), "[].", items(128))), TRUE),
    list(paste0(items(256), "[].", items(257), " && @"), TRUE),
    # ... but "||" and "&&" give one of their operands
    list(paste0(items(256), "[].", items(256), " || @"), FALSE),
    # ... except that items under different fields read disjoint parts
    list(chained("{a: a, b: b, c: c.d}", 40), FALSE),
    list(paste0(chained("[a, b][]", 40), ".a"), FALSE),
    list(paste0(chained("[a, a][]", 40), ".a"), TRUE),
    list(chained('{a: a, b: "a"}', 40), TRUE),
    list(chained("{a: a, b: not_null(b, @)}", 40), TRUE),
    # an expression-type argument runs once per element
    list(sprintf("map(&%s, %s)", items(256), items(256)), FALSE),
    list(sprintf("map(&%s, %s)", items(257), items(256)), TRUE),
    # filters, flattening and indices select; they never copy
    list(paste0(items(256), "[?a][0:5][*][].", items(256)), FALSE),
    # literals and functions that give a number or a boolean copy nothing
    list(sprintf("[?contains(%s, code)] | [?contains(%s, code)]",
                 items(255, "'AB'"), items(255, "'CD'")), FALSE),
    list(sprintf("length(%s) | %s", items(257), items(257)), FALSE),
    # ... but a literal repeated is repeated
    list(paste0("`[1, 2]` | ", doublings(17)), TRUE),
    # to_string() may double its input by escaping it
    list(paste0("to_string(", items(256), ") | ", items(256)), TRUE),
    list(paste0("to_string(", items(128), ") | ", items(256)), FALSE),
    # strings and literals are text, not structure
    list(sprintf("['%s', `\"%s\"`, \"%s\"]", doublings(40), doublings(40), doublings(40)), FALSE)
  )
  if (has_variables()) {
    cases <- c(cases, list(
      # a variable is as large as the value bound to it
      list(sprintf("let $x = %s in $x[].%s", items(256), items(256)), FALSE),
      list(sprintf("let $x = %s in $x[].%s", items(256), items(257)), TRUE),
      list(sprintf("let $x = a | inner.%s in $x", doublings(17)), TRUE),
      # the document once per element costs elements times the document,
      # which no factor of the expression bounds: it is left to the caller
      list("let $d = @ in [*].{r: $d}", FALSE)
    ))
  }
  for (case in cases) {
    expect_identical(refused(case[[1]]), case[[2]], label = substr(case[[1]], 1, 60))
  }
  # a long list only adds, and cannot hold more items than it has characters
  expect_false(refused(items(2^20)))
  # the limit belongs to the expression, whatever the documents
  expect_error(jmespath_search(c("1", "2"), doublings(40), on_error = "na"),
               class = "vellomar_error_expression")
})
