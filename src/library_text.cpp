// The text of a parsed expression as jsoncons should read it.
//
// jsoncons misreads some well-formed expressions: operators in a hash value
// or a list item ("Expected }"), an expression-type argument with an
// operator in it (`&a == b` trips an internal assertion, `&!a` reads freed
// memory), white space inside brackets, comparisons chained without
// parentheses (it binds `<` tighter than `==`), `||`, `&&` or a comparison
// beside a pipe (it binds `|` tighter than those), a multi-select list
// right after a projection's bracket ("Expected index expression"), and a
// projection that the language ends (at a multi-select or a parenthesis)
// carried on. Each is handed over in a form the language defines as the
// same expression: the part in parentheses or in not_null(), white space
// between tokens dropped, and indices written in plain decimal.
//
// jsoncons also evaluates some parts otherwise than the language: its
// projections skip null items, a filter runs on a non-array from 1.5, both
// sides of `||` and `&&` run before 1.9, and reverse(), sort() and merge()
// fail on an item of an array it made before 1.9. Those parts are put in
// another form, another tree with the language's answer on every document
// (each mend says why), built from map(), filters and not_null() around
// the user's own tokens, which keep their order.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "expression.h"

namespace vellomar {

bool holds_call(const node& n) {
  if (n.kind == node_kind::function) return true;
  for (const node& child : n.children) {
    if (holds_call(child)) return true;
  }
  return false;
}

namespace {

bool is_operator(node_kind kind) {
  switch (kind) {
    case node_kind::pipe:
    case node_kind::or_expression:
    case node_kind::and_expression:
    case node_kind::comparison:
    case node_kind::not_expression:
    case node_kind::let:
      return true;
    default:
      return false;
  }
}

// Whether `n` reads a value where it stands in its input: the current
// node, or names of members one after another, and with `indices` items
// of such values too.
bool reads_in_place(const node& n, bool indices = false) {
  switch (n.kind) {
    case node_kind::current:
    case node_kind::field:
      return true;
    case node_kind::index:
      return indices && reads_in_place(n.children[0], indices);
    case node_kind::subexpression:
      return reads_in_place(n.children[0], indices) && reads_in_place(n.children[1], indices);
    default:
      return false;
  }
}

// Where a mend must go: `open` before token `first`, `close` after token
// `last`. An insertion has no span (`last` is `first - 1`) and stands
// closest to its token.
struct enclosure {
  std::size_t first;
  std::ptrdiff_t last;
  std::string open;
  std::string close;
  std::ptrdiff_t order;  // on the same span, the lower further out
};

class rewriter {
 public:
  rewriter(const parsed_expression& e, loud_forms forms, bool own_comparisons)
      : e_(e), forms_(forms), own_comparisons_(own_comparisons), at_token_(e.tokens.size()), ends_at_(e.tokens.size()),
        replaced_(e.tokens.size()), dropped_(e.tokens.size(), false), closing_(e.tokens.size(), 0) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < e.tokens.size(); ++i) {
      if (e.tokens[i].kind == token_kind::lparen) open.push_back(i);
      if (e.tokens[i].kind == token_kind::rparen && !open.empty()) {
        closing_[open.back()] = i;
        open.pop_back();
      }
    }
  }

  std::string run(std::vector<std::size_t>* origins, bool* tree_changed) {
    mark(e_.root);
    for (std::size_t k = 0; k < marks_.size(); ++k) {
      at_token_[marks_[k].first].push_back(k);
      if (marks_[k].last >= static_cast<std::ptrdiff_t>(marks_[k].first)) ends_at_[marks_[k].last].push_back(k);
    }
    std::string out;
    std::vector<std::size_t> from;
    // `text`, its k-th byte standing for byte `origin + min(k, last)`
    auto emit = [&](const std::string& text, std::size_t origin, std::size_t last = 0) {
      if (text.empty()) return;
      if (!out.empty() && needs_space(out.back(), text[0])) {
        out += ' ';
        from.push_back(origin);
      }
      out += text;
      for (std::size_t k = 0; k < text.size(); ++k) from.push_back(origin + std::min(k, last));
    };
    for (std::size_t i = 0; i + 1 < e_.tokens.size(); ++i) {
      const token& t = e_.tokens[i];
      std::vector<std::size_t>& opens = at_token_[i];
      // the outermost first: the longest span, then the one marked first
      std::sort(opens.begin(), opens.end(), [&](std::size_t a, std::size_t b) {
        return marks_[a].last != marks_[b].last ? marks_[a].last > marks_[b].last
                                                : marks_[a].order < marks_[b].order;
      });
      std::string before;
      for (std::size_t k : opens) before += marks_[k].open;
      // what a mend puts before a node in a projection's tail is a call
      if (!before.empty() && in_projection_tail(i)) before.insert(0, ".");
      emit(before, t.begin);
      // A number may come out shorter than it was written.
      if (!dropped_[i]) emit(replaced_[i].empty() ? token_text(i) : replaced_[i], t.begin, t.end - t.begin - 1);
      std::vector<std::size_t>& closes = ends_at_[i];
      // the innermost first
      std::sort(closes.begin(), closes.end(), [&](std::size_t a, std::size_t b) {
        return marks_[a].first != marks_[b].first ? marks_[a].first > marks_[b].first
                                                  : marks_[a].order > marks_[b].order;
      });
      for (std::size_t k : closes) emit(marks_[k].close, t.end - 1);
    }
    if (origins != nullptr) *origins = std::move(from);
    if (tree_changed != nullptr) *tree_changed = tree_changed_;
    return out;
  }

 private:
  void enclose_span(std::size_t first, std::size_t last, std::string open, std::string close) {
    marks_.push_back({first, static_cast<std::ptrdiff_t>(last), std::move(open), std::move(close),
                      static_cast<std::ptrdiff_t>(marks_.size())});
  }
  // Text before or after `n` that goes on into what stands beside it:
  // outside whatever else encloses `n` alone.
  void split_before(const node& n, std::string text) {
    marks_.push_back({n.first, static_cast<std::ptrdiff_t>(n.last), std::move(text), "", -(++splits_)});
  }
  void split_after(const node& n, std::string text) {
    marks_.push_back({n.first, static_cast<std::ptrdiff_t>(n.last), "", std::move(text), -(++splits_)});
  }
  void enclose(const node& n, std::string open, std::string close) {
    if (n.kind != node_kind::identity) enclose_span(n.first, n.last, std::move(open), std::move(close));
  }
  void insert_before(std::size_t token, std::string text) {
    marks_.push_back({token, static_cast<std::ptrdiff_t>(token) - 1, std::move(text), "",
                      static_cast<std::ptrdiff_t>(marks_.size())});
  }
  void wrap(const node& n) { enclose(n, "(", ")"); }

  // The first and last token of `n` inside the parentheses it was written
  // in, if any: a mend that puts text between two of its parts goes there.
  std::pair<std::size_t, std::size_t> bare_span(const node& n) const {
    std::size_t first = n.first, last = n.last;
    while (e_.tokens[first].kind == token_kind::lparen && closing_[first] == last) {
      ++first;
      --last;
    }
    return {first, last};
  }

  // A node standing right after a projection's `]`, `*` or `[]` is read on
  // each item; a call can stand there only after a dot.
  bool in_projection_tail(std::size_t first) const {
    if (first == 0) return false;
    switch (e_.tokens[first - 1].kind) {
      case token_kind::rbracket:
      case token_kind::star:
      case token_kind::flatten:
        return true;
      default:
        return false;
    }
  }
  // not_null() of a value is that value; its argument in parentheses, as
  // jsoncons before 1.0 fails an assertion on `f(a || b)`
  void pass_through(const node& n) { enclose(n, "not_null((", "))"); }

  // A projection, or a selection that ends in one (`a.*`).
  static bool is_projection(const node& n) {
    switch (n.kind) {
      case node_kind::list_projection:
      case node_kind::value_projection:
      case node_kind::filter:
        return true;
      case node_kind::subexpression:
        return is_projection(n.children[1]);
      default:
        return false;
    }
  }

  // What jsoncons reads as a projection still open at the end of `n`: a
  // projection, a flatten or a slice, or a selection that ends in one.
  static bool carries_projection(const node& n) {
    switch (n.kind) {
      case node_kind::flatten:
      case node_kind::slice:
        return true;
      case node_kind::subexpression:
        return carries_projection(n.children[1]);
      default:
        return is_projection(n);
    }
  }

  // The literals that are operands in `n`, outside any call, list or hash.
  void enclose_literals(const node& n) {
    switch (n.kind) {
      case node_kind::literal:
        pass_through(n);
        break;
      case node_kind::function:
      case node_kind::list:
      case node_kind::hash:
      case node_kind::let:
      case node_kind::expression_type:
        break;
      default:
        for (const node& child : n.children) enclose_literals(child);
    }
  }

  // jsoncons 1.9 fails an assertion on a projection as an operand of
  // `||`, `&&` or a comparison.
  void enclose_projections(const node& n) {
    for (const node& operand : n.children) {
      if (is_projection(operand)) pass_through(operand);
    }
  }

  // Whether `n` gives null on a null input without evaluating anything
  // there: a multi-select, or a selection that starts with one or a name.
  static bool null_without_evaluating(const node& n) {
    switch (n.kind) {
      case node_kind::current:
      case node_kind::field:
      case node_kind::list:
      case node_kind::hash:
        return true;
      case node_kind::index:
      case node_kind::slice:
      case node_kind::flatten:
      case node_kind::list_projection:
      case node_kind::value_projection:
      case node_kind::filter:
      case node_kind::and_expression:
        return null_without_evaluating(n.children[0]);
      // the right side runs on the null the left gives
      case node_kind::subexpression:
      case node_kind::pipe:
      case node_kind::or_expression:
        return null_without_evaluating(n.children[0]) && null_without_evaluating(n.children[1]);
      default:
        return false;
    }
  }

  // The projections `a[*].f(@)` and `*.f(@)` run their right side on null
  // items too, where jsoncons skips them; a call there can answer (or fail)
  // on null. A filter that keeps every item runs it on all of them, and the
  // items of an object are its values. A right side that is null on null
  // (`{k: f(@)}`) gives what jsoncons gives.
  void mend_null_items(const node& n) {
    const node& left = n.children[0];
    const node& right = n.children[1];
    if (!holds_call(right) || null_without_evaluating(right)) return;
    tree_changed_ = true;
    if (n.kind == node_kind::value_projection) {
      // `a.*` is `a` and then a projection of the current node
      replaced_[bare_span(n).first] = "values(@)[?`true`]";
      guard_type(n, left, "object", "");
      return;
    }
    if (left.kind == node_kind::flatten) {
      mend_flatten(n, left.children[0], right);
      return;
    }
    // `[*]`: `[`, `*`, `]`
    const std::size_t open = left.kind == node_kind::identity ? bare_span(n).first : left.last + 1;
    replaced_[open] = "[?";
    replaced_[open + 1] = "`true`";
    mend_filter(n, left, right);
  }

  // jsoncons flattens without the null items of the arrays it flattens, and
  // of the array itself. Each item goes into an array of one, the flattened
  // arrays of one keep a null, and the right side runs on their item.
  void mend_flatten(const node& n, const node& flattened, const node& right) {
    const auto span = bare_span(n);
    const std::string close =
        "), map(&map(&not_null([@], `[null]`), to_array(@)), @)[])[?@ != `null`], not_null([@], `[]`)[?type(@) == 'array'])[0]))";
    // (a multi-select list right after `[]` goes in as a call, with its dot)
    const std::string item = "@[0]";
    if (flattened.kind == node_kind::identity) {
      enclose_span(span.first, span.second, "not_null((@ | map(&map(&(" + item, close);
      dropped_[span.first] = true;
    } else {
      enclose_span(flattened.first, span.second, "not_null((", close);
      split_after(flattened, " | map(&map(&(" + item);
      dropped_[flattened.last + 1] = true;
    }
  }

  // Whether the text of `n` starts with a multi-select list.
  static bool starts_with_list(const node& n) {
    const node* at = &n;
    while (!at->children.empty() && at->kind != node_kind::list && at->kind != node_kind::function &&
           at->kind != node_kind::hash && at->first == at->children[0].first) {
      at = &at->children[0];
    }
    return at->kind == node_kind::list;
  }

  // From 1.5, a filter on a value that is not an array runs on the value
  // itself, where the language gives null. Without a call in the condition
  // or after it, a slice first makes the value an array or null; otherwise
  // the filter runs inside map() over the value, kept only if an array.
  void mend_filter(const node& n, const node& left, const node& right) {
    if (!release_filters_non_arrays()) return;
    const node& condition = n.children.size() == 3 ? n.children[1] : right;
    if (n.kind == node_kind::filter && !holds_call(condition) && !holds_call(right)) {
      tree_changed_ = true;
      if (left.kind == node_kind::identity) {
        const std::size_t first = bare_span(n).first;
        insert_before(first, "not_null(@[:])");
      } else {
        enclose(left, "not_null(", "[:])");
      }
      return;
    }
    guard_type(n, left, "array", "@");
  }

  // `L<tail>` as `not_null((L | map(&(<head><tail>), not_null([@], `[]`)[?type(@) == 'T'])[0]))`:
  // the tail runs on L only when L is of type T, and null is the answer
  // otherwise.
  void guard_type(const node& n, const node& left, const char* type, const char* head) {
    tree_changed_ = true;
    const auto span = bare_span(n);
    const std::string close = std::string("), not_null([@], `[]`)[?type(@) == '") + type + "'])[0]))";
    if (left.kind == node_kind::identity) {
      enclose_span(span.first, span.second, std::string("not_null((@ | map(&(") + head, close);
    } else {
      enclose_span(left.first, span.second, "not_null((", close);
      split_after(left, std::string(" | map(&(") + head);
    }
  }

  // Before 1.9 jsoncons evaluates both sides of `||` and `&&`, so a call on
  // the side the language skips can fail. Each side is read once, inside
  // map() over the current node wrapped twice (a multi-select on null is
  // null, hence not_null()): the left side's value and the node make a
  // pair, and a filter on the pair runs the right side only where the
  // language does.
  void mend_short_circuit(const node& n) {
    if (!forms_.short_circuit || !release_evaluates_both_sides() || !holds_call(n.children[1])) return;
    tree_changed_ = true;
    const bool is_and = n.kind == node_kind::and_expression;
    const node& left = n.children[0];
    const node& right = n.children[1];
    // the right side, on the node, where the left side's value says so
    const std::string right_end = std::string("), @[1])[0], [@][?") + (is_and ? "@[0]" : "!(@[0])") + "])[0]";
    // the left side's value, where it is the answer
    const std::string left_value = std::string("not_null([@][?") + (is_and ? "!(@[0])" : "@[0]") + "])[0][0]";
    enclose_span(left.first, right.last, "not_null((map(&[map(&(",
                 right_end + (is_and ? ", " + left_value : "") + "), @)[0]))");
    split_after(left, std::string("), @)[0], @], not_null([[@]], `[[null]]`)) | map(&not_null(") +
                          (is_and ? "" : left_value + ", ") + "map(&map(&(");
    dropped_[left.last + 1] = true;
  }

  // Whether `n` gives a value the evaluation makes anew, not an item of
  // one: the mends above that choose by type give an item.
  static bool gives_new_value(const node& n) {
    const bool calls_after = n.children.size() > 1 && holds_call(n.children.back());
    switch (n.kind) {
      case node_kind::literal:
      case node_kind::list:
      case node_kind::hash:
        return true;
      case node_kind::value_projection:
        return !calls_after;
      case node_kind::list_projection:
        return !calls_after || (n.children[0].kind != node_kind::flatten && !release_filters_non_arrays());
      case node_kind::filter:
        return !release_filters_non_arrays() || (!holds_call(n.children[1]) && !calls_after);
      case node_kind::function:
        return n.text != "not_null" && n.text != "reverse";
      case node_kind::not_expression:
      case node_kind::comparison:
        return true;
      case node_kind::subexpression:
      case node_kind::pipe:
        return gives_new_value(n.children[1]);
      default:
        return false;
    }
  }

  // Before 1.9, reverse(), sort() and sort_by() fail with "Not an array" on
  // an array that is an item of an array the evaluation made: they copy the
  // item, a pointer, and sort or reverse the copy as if it were an array.
  // map(&@, x) makes such an array anew; anything else is reversed as it is
  // (wrapped twice, so that a null is kept to fail as the language does).
  // merge() copies its first object the same way, and fails to add to it:
  // merging into an empty object first is the same merge.
  void mend_copied_argument(const node& n) {
    if (!forms_.copy_items || !release_fails_copying_items() || n.children.empty()) return;
    const node& argument = n.children[0];
    // an expression is no array to copy: the call fails on its type
    if (argument.kind == node_kind::expression_type) return;
    // inside a mended form the input is an item of an array the form made
    if (gives_new_value(argument) || (made_items_ == 0 && reads_in_place(argument))) return;
    if (n.text == "sort" || n.text == "sort_by") {
      tree_changed_ = true;
      enclose(argument, "map(&@, ", ")");
    } else if (n.text == "merge" && n.children.size() > 1) {
      tree_changed_ = true;
      split_before(argument, "`{}`, ");
    } else if (n.text == "reverse") {
      tree_changed_ = true;
      const auto span = bare_span(n);
      dropped_[span.first] = dropped_[span.first + 1] = dropped_[span.second] = true;
      enclose(argument, "not_null((",
              " | not_null(map(&reverse(map(&@, @)), not_null([@], `[]`)[?type(@) == 'array'])[0],"
              " map(&reverse(@[0]), not_null([[@]], `[[null]]`)[?type(@[0]) != 'array'])[0])))");
    }
  }

  // Before 1.0, jsoncons's avg() of numbers that add up to zero is null
  // (`avg([-1, 1])`), where the language's is 0.0. The argument is evaluated
  // once, and where avg() gives null an array with a first item averages
  // 0.0: that item is a number, or avg() has failed on its type. jsoncons
  // evaluates what follows a dot on null too, as the language does; a dot,
  // not a pipe, tells the release check that the result is a new value.
  //   not_null(not_null((x)).not_null(avg(@), (((@[0] != `null`) && `0.0`) || `null`)))
  void mend_zero_average(const node& n) {
    if (n.text != "avg" || n.children.size() != 1 || !release_nulls_zero_average()) return;
    // an expression is no array: the call fails on its type
    if (n.children[0].kind == node_kind::expression_type) return;
    tree_changed_ = true;
    const auto span = bare_span(n);
    dropped_[span.first] = dropped_[span.first + 1] = dropped_[span.second] = true;
    enclose(n.children[0], "not_null(not_null((",
            ")).not_null(avg(@), (((@[0] != `null`) && `0.0`) || `null`)))");
  }

  // jsoncons's abs() gives -2^63 back as it is (its negation overflows) and
  // refuses an integer beyond 64 bits as a string; abs_value(), which the
  // module registers with the expression, gives their absolute values.
  void mend_abs(const node& n) {
    if (n.text != "abs" || !release_overflows_abs()) return;
    tree_changed_ = true;
    replaced_[bare_span(n).first] = "abs_value";
  }

  // jsoncons's sum() adds as doubles, so the sum of integers is written
  // 6.0 by to_string(); sum_value(), which the module registers with the
  // expression, adds integers as integers.
  void mend_sum(const node& n) {
    if (n.text != "sum" || !release_sums_as_doubles()) return;
    tree_changed_ = true;
    replaced_[bare_span(n).first] = "sum_value";
  }

  // jsoncons's floor() and ceil() give doubles before 1.9 (floor(`2.5`) is
  // written 2.0, also by to_string()) and refuse an integer beyond 64 bits
  // as a string; floor_value() and ceil_value(), which the module registers
  // with the expression, give integers and take such an integer as itself.
  void mend_rounding(const node& n) {
    if ((n.text != "floor" && n.text != "ceil") || !release_rounds_loosely()) return;
    tree_changed_ = true;
    replaced_[bare_span(n).first] = n.text == "floor" ? "floor_value" : "ceil_value";
  }

  // From 1.9, merge() keeps the first value of a key where a later object
  // gives it an array or an object. merge_in_order(), which the module
  // registers with the expression, merges as the language does: every
  // later value replaces an earlier one. One object is given back as it is.
  void mend_merge_order(const node& n) {
    if (n.text != "merge" || n.children.size() < 2 || !release_keeps_first_merged()) return;
    tree_changed_ = true;
    replaced_[bare_span(n).first] = "merge_in_order";
  }

  // jsoncons reads a call of no arguments on its own, and so evaluates
  // merge() (an error of arity) even on the right of a projection of
  // nothing, where the language never calls it: `("x")[?a].merge()` is
  // null. merge_without_objects(@), which the module registers with the
  // expression, raises that error where it is evaluated, and only there.
  void mend_merge_without_objects(const node& n) {
    if (n.text != "merge" || !n.children.empty() || !release_takes_library_functions()) return;
    tree_changed_ = true;
    const auto span = bare_span(n);
    replaced_[span.first] = "merge_without_objects";
    insert_before(span.second, "@");
  }

  // Where the module has no functions of its own, `==` is jsoncons's, which
  // takes an item that points to a null for another value than the null it
  // gives for a missing member (`null == [b][0]` is false). not_null() of
  // an operand gives that null for both; any other value it gives back as
  // it is. Inside arrays and objects the difference stays.
  void mend_null_operands(const node& n) {
    for (const node& operand : n.children) {
      if (operand.kind == node_kind::literal) continue;
      tree_changed_ = true;
      enclose(operand, "not_null(", ")");
    }
  }

  // jsoncons's `==` tells a null apart from a value that points to a null
  // on its right (`to_array(b) == [b]` is false), and two integers beyond
  // 64 bits compare as doubles (from 1.0 to 1.4 one compared with a string
  // aborts). equal_values(), which the module registers where the release
  // takes functions of its own, compares as the language does: `a == b` is
  // equal_values(a, b), `a != b` is !equal_values(a, b). A literal on the
  // right never points elsewhere, so there, without such integers,
  // jsoncons's own is the same and costs less.
  void mend_equality(const node& n) {
    if (n.text != "==" && n.text != "!=") return;
    if (!release_takes_library_functions()) {
      mend_null_operands(n);
      return;
    }
    if (!own_comparisons_ && n.children[1].kind == node_kind::literal) return;
    tree_changed_ = true;
    std::size_t op = n.children[1].first;
    while (e_.tokens[op].kind != token_kind::comparator) --op;
    replaced_[op] = ",";
    const auto span = bare_span(n);
    enclose_span(span.first, span.second, n.text == "==" ? "equal_values(" : "!equal_values(", ")");
  }

  // Releases from 1.0 to 1.4 abort comparing an integer beyond 64 bits with
  // a string. Where the document or a literal holds one, the functions that
  // compare values are the module's own, which compare as the language
  // does (and fail on mixed types, as it does).
  void mend_comparing_function(const node& n) {
    const char* own = own_comparisons_ ? own_comparison(n.text) : nullptr;
    if (own == nullptr) return;
    tree_changed_ = true;
    replaced_[bare_span(n).first] = own;
  }

  void mark(const node& n) {
    // mends that replace a node's text come first: they are outermost
    const bool changed_before = tree_changed_;
    tree_changed_ = false;
    switch (n.kind) {
      case node_kind::filter:
        mend_filter(n, n.children[0], n.children[2]);
        break;
      case node_kind::list_projection:
      case node_kind::value_projection:
        if (n.children[0].kind != node_kind::slice) mend_null_items(n);
        break;
      case node_kind::or_expression:
      case node_kind::and_expression:
        mend_short_circuit(n);
        break;
      case node_kind::function:
        mend_copied_argument(n);
        mend_merge_order(n);
        mend_merge_without_objects(n);
        mend_comparing_function(n);
        mend_abs(n);
        mend_zero_average(n);
        mend_sum(n);
        mend_rounding(n);
        break;
      case node_kind::comparison:
        mend_equality(n);
        break;
      default:
        break;
    }
    // what a mended form evaluates runs on items of arrays it makes
    const bool mended = tree_changed_;
    tree_changed_ = tree_changed_ || changed_before;
    // A projection that is the left side of something has ended, in the
    // language, at a multi-select (`a[*].{k: v}[0]`) or a parenthesis
    // (`(a[*]).b`); jsoncons carries it on into what follows.
    switch (n.kind) {
      case node_kind::subexpression:
      case node_kind::index:
      case node_kind::slice:
      case node_kind::list_projection:
      case node_kind::value_projection:
      case node_kind::filter:
        if (is_projection(n.children[0])) pass_through(n.children[0]);
        break;
      default:
        break;
    }
    // jsoncons reads `[` right after a projection's `]` or `*` as an index
    // only, and refuses a multi-select list there (`a[*][b, c]`); as a call
    // after a dot, the list runs on each item as the language's does.
    if (is_projection(n) && n.kind != node_kind::subexpression) {
      const node& right = n.children.back();
      if (right.kind != node_kind::identity && in_projection_tail(right.first) && starts_with_list(right)) {
        pass_through(right);
      }
    }
    // jsoncons evaluates what follows a pipe in parentheses, or the next
    // argument after a pipe, on the pipe's result (`(a | b) && c` and
    // `f(a | b, c)` read `c` from `b`), unless not_null() of the pipe alone
    // closes it.
    if (n.kind != node_kind::pipe) {
      for (const node& child : n.children) {
        if (child.kind == node_kind::pipe) pass_through(child);
      }
    }
    switch (n.kind) {
      case node_kind::list:
      case node_kind::hash:
        for (const node& item : n.children) {
          // `[*, a]` would read as a projection
          if (is_operator(item.kind) || e_.tokens[item.first].kind == token_kind::star) wrap(item);
        }
        break;
      case node_kind::expression_type:
        wrap(n.children[0]);
        break;
      case node_kind::function:
        for (std::size_t i = 0; i < n.children.size(); ++i) {
          const node& argument = n.children[i];
          // jsoncons before 1.0 fails an assertion on `f(a || b)`
          if (is_operator(argument.kind)) wrap(argument);
          // jsoncons carries a projection on into the next argument
          // (`contains(p[*].n, n)` reads `n` from each element)
          else if (i + 1 < n.children.size() && carries_projection(argument)) pass_through(argument);
        }
        break;
      case node_kind::not_expression:
        // jsoncons lets `!` reach past a pipe or a dot (`!a | b`, `!a.b`), and
        // fails an assertion negating a projection; not_null() of a value
        // is that value
        wrap(n);
        if (is_projection(n.children[0])) pass_through(n.children[0]);
        break;
      case node_kind::pipe:
        // jsoncons binds `|` tighter than `||`, `&&` and comparisons
        // (`a || b | c` reads as `a || (b | c)`)
        for (const node& operand : n.children) {
          if (operand.kind == node_kind::or_expression || operand.kind == node_kind::and_expression ||
              operand.kind == node_kind::comparison) {
            wrap(operand);
          }
        }
        // jsoncons fails an assertion on a literal after a pipe, as an
        // operand there
        enclose_literals(n.children[1]);
        break;
      case node_kind::comparison:
        for (const node& operand : n.children) {
          if (operand.kind == node_kind::comparison) wrap(operand);
        }
        enclose_projections(n);
        break;
      case node_kind::or_expression:
      case node_kind::and_expression:
        enclose_projections(n);
        break;
      default:
        break;
    }
    made_items_ += mended;
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      // what is read from a value the left side made is an item of it:
      // the member `b` in `{b: *} | reverse(b)`
      const bool reads_made = i > 0 && reads_its_left(n) && !reads_in_place(n.children[0], true);
      made_items_ += reads_made;
      mark(n.children[i]);
      made_items_ -= reads_made;
    }
    made_items_ -= mended;
  }

  // Whether the children after the first are evaluated on the first's value.
  static bool reads_its_left(const node& n) {
    switch (n.kind) {
      case node_kind::subexpression:
      case node_kind::pipe:
      case node_kind::list_projection:
      case node_kind::value_projection:
      case node_kind::filter:
        return true;
      default:
        return false;
    }
  }

  std::string token_text(std::size_t i) const {
    const token& t = e_.tokens[i];
    std::string text = e_.source.substr(t.begin, t.end - t.begin);
    // Leading zeros would make the library read an index as octal.
    return t.kind == token_kind::number ? plain_decimal(text) : text;
  }

  // Two tokens written together must not read as one.
  static bool needs_space(char before, char after) {
    auto word = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '$' || c == '-';
    };
    if (word(after)) {
      switch (before) {
        case '\'': case '"': case '`': case ')': case ']': case '}': case '@': case '*':
          return true;
        default:
          if (word(before)) return true;
      }
    }
    switch (before) {
      case '&': return after == '&';
      case '|': return after == '|';
      case '<': case '>': case '=': case '!': return after == '=';
      case '[': return after == ']' || after == '?';
      default: return false;
    }
  }

  const parsed_expression& e_;
  const loud_forms forms_;
  const bool own_comparisons_;
  std::vector<enclosure> marks_;
  std::vector<std::vector<std::size_t>> at_token_;
  std::vector<std::vector<std::size_t>> ends_at_;
  std::vector<std::string> replaced_;
  std::vector<bool> dropped_;
  std::vector<std::size_t> closing_;  // for each `(`, its `)`
  std::ptrdiff_t splits_ = 0;
  int made_items_ = 0;  // mended forms around the node being marked
  bool tree_changed_ = false;
};

// Before 1.0, jsoncons frees the values an evaluation makes in the order it
// made them, and a hash points to its members' values: a hash that selects
// from a value made before it (`([a]).{k: @}`, `{a: a} | {k: a}`) is freed
// after what it points to. The hash itself is made before its members are
// evaluated, so a member that evaluates that value anew is freed after the
// hash. `X.{k: m}` is read as
//   ((X) != `null` && {k: ((X) | m)} || `null`)
// where X is null wherever its input is: null where X is null, as a hash of
// null is, and otherwise the hash (a hash with a member is never false).
// Where X may be something else on a null input (`('x').[@]`), the hash
// must not run on that null: there it runs on a literal, X read from null:
//   (@ != `null` && (<the above>)
//    || (@ == `null` && (`null` | (X)) != `null` && (`true` | {k: ((`null` | (X)) | m)}) || `null`))
// Both sides of `&&` are evaluated on these releases, so a call in a member
// would run on a null X where the language never runs it, and one in X
// would take the guards for `&&` that need a form of their own: these two
// forms are for hashes and X without calls.
//
// Where X is never null (`sort(s).{k: @}`, a call of a function that always
// gives a value), the hash always runs, calls and all, and needs no guard;
// it runs on a list of the input, which is never null, and X runs on the
// input after a dot (a new value, for the release check):
//   (not_null([@], `[null]`) | {k: ((@[0].not_null((X))) | m)})
// Where X holds a call and may be null, and the hash holds none, X is
// evaluated once more in a list beside the hash, which is the answer where
// X is not null; members without calls cannot fail on a null X:
//   (not_null([@], `[null]`) | [@[0].not_null((X)), {k: ((@[0].not_null((X))) | m)}]
//    | (@[0] != `null` && @[1]) || `null`)
// Where the hash holds a call and X may be null, a filter runs the hash
// only where X is not null, on a list of a list of the input (never null,
// so the projection keeps its item):
//   (not_null([@], `[null]`) | [@][?@[0].not_null((X)) != `null`]
//    .{k: ((@[0].not_null((X))) | m)} | [0])
// X is evaluated once for each member and once more (twice each in the
// second form), and the text may grow at most `max_growth` times, besides
// the guards.
class hash_reselection {
 public:
  explicit hash_reselection(const parsed_expression& e)
      : e_(e), most_bytes_(max_growth * e.source.size() + max_added) {}

  std::string run(std::vector<std::size_t>& origins) {
    render(e_.root);
    if (!reselected_ || !in_order_ || out_.size() > most_bytes_) return "";
    origins = std::move(from_);
    return std::move(out_);
  }

 private:
  // the guards' own text is about 120 bytes
  static constexpr std::size_t max_growth = 8;
  static constexpr std::size_t max_added = 256;

  std::size_t begin_of(const node& n) const { return e_.tokens[n.first].begin; }
  std::size_t end_of(const node& n) const { return e_.tokens[n.last].end; }

  // Rendering stops once the text is too long: each level of a chain of
  // such hashes multiplies what it holds.
  bool too_long() const { return out_.size() > most_bytes_; }

  void copy(std::size_t begin, std::size_t end) {
    if (end < begin) {
      in_order_ = false;
      return;
    }
    if (too_long()) return;
    out_.append(e_.source, begin, end - begin);
    for (std::size_t k = begin; k < end; ++k) from_.push_back(k);
  }
  void insert(const std::string& text, std::size_t origin) {
    if (too_long()) return;
    out_ += text;
    from_.insert(from_.end(), text.size(), origin);
  }

  // Whether `n` is null wherever its input is: then so is X, and the hash
  // may run on the input itself.
  static bool null_on_null(const node& n) {
    switch (n.kind) {
      case node_kind::current:
      case node_kind::field:
      case node_kind::list:
      case node_kind::hash:
        return true;
      case node_kind::or_expression:
      case node_kind::pipe:
        return null_on_null(n.children[0]) && null_on_null(n.children[1]);
      case node_kind::index:
      case node_kind::slice:
      case node_kind::flatten:
      case node_kind::list_projection:
      case node_kind::value_projection:
      case node_kind::filter:
      case node_kind::subexpression:
      case node_kind::and_expression:
        return n.children[0].kind == node_kind::identity || null_on_null(n.children[0]);
      default:
        return false;
    }
  }

  // Whether `n` is never null: a call of a function that gives a value
  // whenever it does not fail, or what follows one after a dot or a pipe
  // (which jsoncons, as the language, evaluates on null too).
  static bool never_null(const node& n) {
    static const std::set<std::string> always_give_values = {
        "abs", "ceil", "floor", "join", "keys", "length", "map", "merge", "reverse",
        "sort", "sort_by", "sum", "to_array", "to_string", "type", "values"};
    switch (n.kind) {
      case node_kind::function:
        return always_give_values.count(n.text) > 0;
      case node_kind::subexpression:
      case node_kind::pipe:
        return never_null(n.children[1]);
      default:
        return false;
    }
  }

  static bool selects_made_value(const node& n) {
    if (n.kind != node_kind::subexpression && n.kind != node_kind::pipe) return false;
    const node& from = n.children[0];
    const node& hash = n.children[1];
    // a hash over names, indices and the current node selects from the
    // input, not from a value made for it
    return hash.kind == node_kind::hash && !reads_in_place(from, true);
  }

  void render(const node& n) {
    if (too_long()) return;
    if (selects_made_value(n)) {
      reselect(n);
    } else {
      render_children(n, nullptr);
    }
  }

  // The text of `n`, each child rendered in turn; with `from`, each child
  // is a member of a hash, read from `from` evaluated anew: `before`, then
  // `from`, then `after` and the member.
  void render_children(const node& n, const node* from, const char* before = "", const char* after = "") {
    std::size_t at = begin_of(n);
    for (const node& child : n.children) {
      // the implicit right side of a projection has no text
      if (child.kind == node_kind::identity) continue;
      copy(at, begin_of(child));
      if (from == nullptr) {
        render(child);
      } else {
        render_member(child, *from, before, after);
      }
      at = end_of(child);
    }
    copy(at, end_of(n));
  }

  // A member read from `from` evaluated anew. A member that is itself a
  // hash would select from that new value: it is the same hash with each
  // of its members read so, which the forms below run on an input that is
  // not null wherever `from` is not null, as a hash of `from` is.
  void render_member(const node& member, const node& from, const char* before, const char* after) {
    if (member.kind == node_kind::hash) {
      render_children(member, &from, before, after);
      return;
    }
    insert(before, begin_of(member));
    render(from);
    insert(after, begin_of(member));
    render(member);
    insert(")", end_of(member) - 1);
  }

  // What encloses a form where `n` stands: after a dot, or in a
  // projection's tail, only a call can stand.
  std::pair<std::string, std::string> enclosure_of(const node& n) const {
    if (n.first == 0) return {"(", ")"};
    switch (e_.tokens[n.first - 1].kind) {
      case token_kind::dot:
        return {"not_null((", "))"};
      case token_kind::rbracket:
      case token_kind::star:
      case token_kind::flatten:
        return {".not_null((", "))"};
      default:
        return {"(", ")"};
    }
  }

  // `head`, then X followed by `after_from` (where that is given), then the
  // hash with each member read from X anew between `before` and `after`.
  void reselected_hash(const node& from, const node& hash, const std::string& head, const char* after_from,
                       const char* before, const char* after) {
    const std::size_t at = begin_of(hash);
    insert(head, at);
    if (after_from != nullptr) {
      render(from);
      insert(after_from, at);
    }
    render_children(hash, &from, before, after);
  }

  void reselect(const node& n) {
    reselected_ = true;
    const node& from = n.children[0];
    const node& hash = n.children[1];
    const auto enclosure = enclosure_of(n);
    const std::string& open = enclosure.first;
    const std::string& close = enclosure.second;
    const std::size_t last = end_of(hash) - 1;
    // the forms that run on a list of the input read X from its item
    const char* from_item = "((@[0].not_null((";
    const char* then_member = "))) | ";
    if (never_null(from)) {
      reselected_hash(from, hash, open + "not_null([@], `[null]`) | ", nullptr, from_item, then_member);
      insert(close, last);
    } else if (holds_call(hash)) {
      reselected_hash(from, hash, open + "not_null([@], `[null]`) | [@][?@[0].not_null((", ")) != `null`].",
                      from_item, then_member);
      insert(" | [0]" + close, last);
    } else if (holds_call(from)) {
      reselected_hash(from, hash, open + "not_null([@], `[null]`) | [@[0].not_null((", ")), ", from_item,
                      then_member);
      insert("] | (@[0] != `null` && @[1]) || `null`" + close, last);
    } else if (null_on_null(from)) {
      reselected_hash(from, hash, open + "(", ") != `null` && ", "((", ") | ");
      insert(" || `null`" + close, last);
    } else {
      reselected_hash(from, hash, open + "@ != `null` && ((", ") != `null` && ", "((", ") | ");
      reselected_hash(from, hash, " || `null`) || (@ == `null` && (`null` | (", ")) != `null` && (`true` | ",
                      "((`null` | (", ")) | ");
      insert(") || `null`)" + close, last);
    }
  }

  const parsed_expression& e_;
  const std::size_t most_bytes_;
  std::string out_;
  std::vector<std::size_t> from_;
  bool reselected_ = false;
  bool in_order_ = true;
};

}  // namespace

std::string library_text(const parsed_expression& expression, std::vector<std::size_t>* origins,
                         bool* tree_changed, loud_forms forms, bool own_comparisons) {
  return rewriter(expression, forms, own_comparisons).run(origins, tree_changed);
}

std::string reselect_hashes(const parsed_expression& expression, std::vector<std::size_t>& origins) {
  return hash_reselection(expression).run(origins);
}

}  // namespace vellomar
