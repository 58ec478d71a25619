#' What each jsoncons release mends, refuses and answers differently
#'
#' vellomar evaluates expressions with the jsoncons library, which strays
#' from the language in places, and not in the same ones from release to
#' release. vellomar reads every expression itself first, with the grammar
#' published with JMESPath (plus `$variables` and `let` from jsoncons
#' 1.3.2), so jsoncons only ever compiles well-formed expressions. Where a
#' release would evaluate one otherwise than the language, it is handed a
#' text of the same meaning that it evaluates right; what it cannot evaluate
#' safely it refuses. This page lists both, and what is left.
#' [jsoncons_version()] tells the release compiled in; the package is
#' measured against 0.168.1, 1.3.2, 1.5.0 and 1.9.0, by comparing its
#' answers with two other implementations of the language on generated
#' expressions.
#'
#' @section Mended on every release:
#' * A projection ends at a multi-select list or hash, and at a parenthesis:
#'   `x[*].{v: t}[-1]` is the last hash and `(a[*])[:1]` the first item,
#'   where jsoncons applies what follows to every item.
#' * `a.*` projects only over what follows up to the next dot, as the
#'   language's reference parser reads it: `a.*.b.c` is `(a.*.b).c`.
#' * A projection runs its right side on null items too: `[*].to_string(@)`
#'   on `[1, null]` is `["1", "null"]` (jsoncons leaves null items out);
#'   the same for `*.f()` and `[].f()`. Where the right side is null on a
#'   null item whatever it calls (`[*].{k: f(@)}`), jsoncons's own
#'   projection gives that answer, and is used.
#' * Operators in hash values, list items and expression-type arguments
#'   (`{x: a || b}`, `map(&a == b, @)`), chained comparisons
#'   (`a == b == c`), `!` before a pipe or a dot (`!a | b` is `(!a) | b`),
#'   `||`, `&&` and comparisons beside a pipe, a literal after a pipe, a
#'   list item that starts with `*`, a multi-select list right after a
#'   projection's bracket (`a[*][b, c]`, which jsoncons refuses with
#'   "Expected index expression"), white space inside brackets
#'   (`p[ 0 ]`) and indices with leading zeros (`[010]` is element 10, not
#'   octal 8): each is handed over in a form jsoncons reads as written.
#'
#' @section Mended on some releases:
#' * Before 1.0, a hash over a value the expression made (`{a: a}.{k: @}`,
#'   `sort(s).{k: @}`, `a[-1:] | {k: length(@)}`) makes that value again
#'   inside each member (see "Refused" below).
#' * Before 1.0, `avg()` of numbers that add up to zero (`avg([-1, 1])`) is
#'   `null` in jsoncons: it is `0.0`, as the language says.
#' * Before 1.9, jsoncons evaluates both sides of `||` and `&&`: a side
#'   that holds a function call is evaluated only where the language does,
#'   so `tags && join(', ', tags)` on `{"tags": null}` is `null`, not an
#'   error.
#' * Before 1.9, `reverse()`, `sort()` and `sort_by()` fail with "Not an
#'   array" on an array that is an item of an array the expression made
#'   (`reverse(map(&@, a)[0])`) or a member of a hash it made
#'   (`{b: *} | reverse(b)`): such an argument is copied first.
#' * From 1.5, a filter on anything but an array runs on the value itself
#'   (`n[?@]` on `{"n": 4}` gives 4): it gives null, as the language says.
#' * From 1.3, `==` and `!=` are the package's own, as the language defines
#'   them: jsoncons's tell a null the expression made apart from another
#'   inside arrays and objects (`to_array(b) == [b]` is `false` where `b` is
#'   missing), and from 1.0 to 1.4 abort comparing an integer beyond 64
#'   bits with a string.
#' * From 1.3, on a document or literal that holds an integer beyond 64
#'   bits, `contains()`, `max()`, `min()`, `max_by()`, `min_by()`, `sort()`
#'   and `sort_by()` are the package's own too: they take such an integer
#'   for the number it is, where jsoncons takes it for a string (and from
#'   1.0 to 1.4 aborts comparing it with one).
#' * From 1.3, `abs()` is the package's own: jsoncons's gives -2^63 back as
#'   it is and refuses an integer beyond 64 bits.
#' * From 1.3, `sum()` is the package's own: jsoncons's adds as doubles, so
#'   that `to_string(sum([1, 2]))` is `"3.0"`; the sum of integers is an
#'   integer while it fits 64 bits.
#' * From 1.3, `floor()` and `ceil()` are the package's own: before 1.9
#'   jsoncons's give doubles (`floor(2.5)` written `2.0`), and every release
#'   refuses an integer beyond 64 bits, which is its own floor.
#' * From 1.9, `merge()` keeps the first value of a key that a later object
#'   gives an array or object (`merge({"a": 1}, {"a": [2]})` keeps `1`):
#'   a merge of its own, which lets every later value win, is used instead.
#'
#' @section Refused:
#' What a release cannot evaluate safely is refused before it runs, with an
#' error of class `vellomar_error_release` (besides `vellomar_error_query`
#' or `vellomar_error_expression`) whose message starts "Not evaluated:
#' jsoncons" and names the release and the place in the expression:
#' * before 1.0: a hash over a value the expression made (`*[].{k: @}`, or
#'   `*.length({a: a})`, whose `*` copies the members it projects over),
#'   and a function that copies a hash whose members the expression made
#'   (`to_array({k: *.n})`): jsoncons reads them after freeing them. A hash
#'   over a made value that is not a projection's item, with no call in it
#'   or in what it selects from (`{a: a}.{k: @}`, `([a]) | {k: @}`), over
#'   a call of a function that is never null (`length(l) | {k: @}`; not
#'   `avg()`, `max()`, `min()`, `max_by()`, `min_by()`, `not_null()` or
#'   `to_number()`), over any call where the hash holds none
#'   (`max(s) | {k: @}`), or holding calls itself (`a[-1:] | {k:
#'   length(@)}`, whose calls run only where the value is not null), is
#'   evaluated in another form, which makes that value again inside each
#'   member, and inside each member of a hash that is a member (so it is
#'   evaluated up to twice for each member, and twice more). A hash
#'   that reads only members of a made boolean, number, string or array
#'   (`(!s).{k: l}`), which are null, is evaluated, and so is a hash over
#'   the boolean of `!`, a comparison, `contains()`, `starts_with()` or
#'   `ends_with()` (`(!s).{k: @}`), which jsoncons never frees. On
#'   such a release some of the forms above are such values; where they
#'   are, the copies for `reverse()` and `sort()` are left out (those fail
#'   loudly), then the form of `||` and `&&`: each `||` and `&&` reached
#'   from the current node (through operators, arguments, list items, hash
#'   values, and what follows a pipe, a dot or an index) is then evaluated
#'   step by step, one side after the other, as the language does; inside
#'   a projection or an expression argument (`a[*].{k: x || length(@)}`)
#'   both sides are evaluated, and a type error then says so. Otherwise
#'   the expression is refused;
#' * from 1.0 to 1.2: `==`, `!=`, `contains()` and the functions that sort
#'   or pick by order on a document or literal that holds an integer beyond
#'   64 bits (comparing one with a string aborts the process);
#' * from 1.9: `max_by()` and `min_by()` whose key is an item of an array
#'   the expression made (`max_by([], &@)`).
#'
#' @section Refused when the expression compiles:
#' Every function's number of arguments, and the type of every argument that
#' is a literal, is checked as the expression compiles, with jsoncons's
#' wording ("Function called with wrong number of arguments", "Invalid
#' type") and a position: `missing.abs('x')` fails, where the language
#' would never call `abs()`. Before 1.3, `merge()` without arguments fails
#' even where it would not be called.
#'
#' @section Answers where the language raises an error:
#' jsoncons is more lenient than the language in a few places: `sort()`,
#' `sort_by()`, `max()`, `min()`, `max_by()` and `min_by()` sort or pick
#' among values of mixed or unsortable types (objects, `null`), and
#' `sort_by()` of a single item never evaluates its key (``sort_by(`[{}]`,
#' &abs(@))`` is `[{}]`); a key of `sort_by()`, `max_by()` or `min_by()`
#' that is `a || b`, with no call in `b`, takes `b` where `a` fails; `merge()`
#' takes non-object arguments after the first; `to_number()` reads octal
#' and hexadecimal text (`to_number('0x1F')` is 31) and, before 1.5, a
#' number followed by anything (`to_number('12abc')` is 12).
#'
#' @section Other differences:
#' * An integer beyond 64 bits in a document is a string to jsoncons's
#'   functions: `type()` calls it `"string"` and `length()` counts its
#'   digits; before 1.3 `abs()`, `floor()`, `ceil()` and the functions that
#'   sort or pick by order refuse it as one.
#' * Before 1.3, `abs()` of -9223372036854775808 (-2^63) gives that number
#'   back, and `sum()` gives a double, written `3.0`, for integers too.
#' * Before 1.3, `ceil()` and `floor()` give doubles: the same number, but
#'   written `2.0` (also by `to_string()`); from 1.3 `2`.
#' * Before 1.0, jsoncons writes an integer beyond 64 bits as quoted digits
#'   inside arrays and objects. With `as = "R"`, a string of 20 or more
#'   digits is read as such a number where the document or the expression
#'   writes 20 digits in a row other than at the start of a string (so a
#'   number beside it turns character too); elsewhere it stays a string.
#' * `1e400` is written `null` before 1.4 and `1e400` after.
#' * Before 1.3, `==` and `!=` can tell a null the expression made apart
#'   from another null inside arrays and objects: `to_array(b) == [b]` is
#'   `false` where `b` is missing, and `{k: *}` on an array, compared with
#'   `{k: b}`, differs. (A null compared as it stands, such as `[b][0]`,
#'   is handed over as `not_null([b][0])`, which jsoncons compares right.)
#' * Before 1.0, `join()` leaves out the separators before leading empty
#'   strings: `join('-', ['', 'x'])` is `"x"`, not `"-x"`.
#' * `<`, `<=`, `>` and `>=` on anything but two numbers give `null`, as the
#'   language says (some implementations compare strings).
#' * Objects are ordered by key, so `*`, `keys()` and `values()` list
#'   members in key order; the language leaves their order open.
#' * A quoted name or string whose `\u` escapes pair a high surrogate with
#'   something other than a low one (`"\ud800\u0041"`) decodes to a
#'   different character.
#'
#' @name jmespath_releases
#' @seealso [jmespath_search()], [jmespath_expressions] for writing
#'   expressions.
#' @examples
#' jsoncons_version()
#' # the language's answers, whatever the release
#' jmespath_search('{"tags": null}', "tags && join(', ', tags)")
#' jmespath_search('{"x": [{"t": 1}, {"t": 2}]}', "x[*].{v: t}[-1]")
#' jmespath_search("[1, null]", "[*].to_string(@)")
NULL

# What the R side needs to know of the jsoncons release compiled in (the
# module's own knowledge of releases is in src/release_faults.cpp), worked
# out once per session.
release_facts <- new.env(parent = emptyenv())

# Before 1.0, jsoncons writes an integer beyond 64 bits quoted inside arrays
# and objects.
writer_quotes_big_integers <- function() {
  if (is.null(release_facts$quotes_big)) {
    release_facts$quotes_big <- numeric_version(jsoncons_version()) < "1.0.0"
  }
  release_facts$quotes_big
}
