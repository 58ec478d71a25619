// The package's own reading of a JMESPath expression.
//
// Every expression is parsed here before jsoncons sees it: the grammar
// published with the language, plus variables and `let` on the jsoncons
// releases that have them. Only an expression this parser accepts reaches
// the library's compiler, so the library's compiler never meets malformed
// input. The tree it builds is what the package checks (nesting, growth)
// and what it rewrites into the text handed to the library.
#ifndef VELLOMAR_EXPRESSION_H
#define VELLOMAR_EXPRESSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellomar {

// Most levels of nesting an expression may hold (lists, hashes, calls,
// filters, projections, parentheses, negations, `let`).
constexpr std::size_t max_expression_depth = 1024;

// Most copies of its input an expression may produce. The fuzzer's build
// lowers it so that legal but multiplying inputs finish within its timeout.
#ifndef VELLOMAR_MAX_RESULT_GROWTH
#define VELLOMAR_MAX_RESULT_GROWTH 65536
#endif
constexpr std::uint64_t max_result_growth = VELLOMAR_MAX_RESULT_GROWTH;

enum class token_kind {
  identifier,
  quoted_identifier,
  raw_string,
  literal,
  number,
  variable,
  dot,
  star,
  current,
  comma,
  colon,
  lparen,
  rparen,
  lbrace,
  rbrace,
  lbracket,
  rbracket,
  flatten,  // []
  filter,   // [?
  pipe,
  or_op,
  and_op,
  ampersand,
  not_op,
  comparator,
  assign,
  invalid,  // where the text stops being JMESPath; nothing is read after it
  end
};

struct token {
  token_kind kind;
  std::size_t begin;   // byte offsets into the expression
  std::size_t end;
  std::size_t line;    // where the token starts, counted as jsoncons counts
  std::size_t column;
  // For an invalid token inside a string or literal: the fault and where it is.
  int fault = 0;
  std::size_t fault_line = 0;
  std::size_t fault_column = 0;
};

enum class node_kind {
  identity,          // the implicit right side of a projection
  current,           // @
  field,             // text: the name
  literal,           // `json` or 'raw'
  variable,          // text: the name
  index,             // text: the decimal index; child: what is indexed
  slice,             // text: start:stop:step; child: what is sliced
  list_projection,   // children: left, right
  value_projection,  // children: left, right
  flatten,           // child: what is flattened
  filter,            // children: left, condition, right
  subexpression,     // children: left, right
  pipe,              // children: left, right
  or_expression,
  and_expression,
  not_expression,    // child: operand
  comparison,        // text: the operator; children: left, right
  function,          // text: the name; children: arguments
  expression_type,   // &expr as an argument; child: expr
  list,              // children: items
  hash,              // names: keys; children: values
  let                // names: variables; children: values, then the body
};

struct node {
  node_kind kind = node_kind::identity;
  std::size_t first = 0;  // first and last token of the node's text
  std::size_t last = 0;
  std::size_t depth = 1;  // levels of nodes, this one included
  std::string text;
  std::vector<std::string> names;
  std::vector<node> children;
};

struct parsed_expression {
  std::string source;
  std::vector<token> tokens;
  node root;
};

// A standard function: how many arguments it takes (`max_arguments` -1: any
// number from the minimum), what each may be, and whether its result is a
// scalar (no copy of its input). Argument kinds are JMESPath's type names,
// joined with "|"; "array-number" and the like are arrays of that type,
// "expression" an expression-type argument; the last kind repeats for
// further arguments. `returns` says what it gives, in words for the help;
// the flags say what the release checks need to know of it: whether it
// compares values with each other, gives back a copy of an argument (or of
// its items), or builds a new array or object.
struct function_signature {
  const char* name;
  int min_arguments;
  int max_arguments;
  bool scalar_result;
  std::vector<const char*> kinds;
  const char* returns;
  bool compares;
  bool copies;
  bool builds;
};

// The 26 standard functions. The R side's list is generated from this
// table (tools/generate-functions).
const std::vector<function_signature>& standard_functions();

// Functions of this package's own that the library's text may call where a
// release's standard function answers otherwise than the language. The
// user's text cannot name them.
const std::vector<function_signature>& library_functions();

// The library function that compares as the standard function `name` does
// (of those whose `compares` is set), or nullptr.
const char* own_comparison(const std::string& name);

// The signature of the standard function `name` (or, with `library_names`,
// of one of library_functions()), or nullptr.
const function_signature* find_function(const std::string& name, bool library_names = false);

// Whether a literal argument (the JSON text of a literal, or a raw string)
// is of one of the kinds in `kinds`, as function_signature names them.
bool literal_fits(const std::string& json, bool raw_string, const std::string& kinds);

// Parses `text`, or throws jsoncons::jmespath::jmespath_error with the line
// and column of the fault. `variables` says whether `$name` and `let` exist.
// `library_names`: the text is one made for the library, which may call
// library_functions().
parsed_expression parse_expression(const std::string& text, bool variables, bool library_names = false);

// The jsoncons release compiled in, as "major.minor.patch".
std::string library_release();

// True when the jsoncons release compiled in knows variables and `let`.
bool library_has_variables();

// Throws std::invalid_argument, naming the release and with the line and
// column of the node, when the release compiled in would read freed memory
// evaluating the expression in the form handed to it: `library_text`, with
// `origins` its map back to the expression, as library_text() gives them.
void check_release_safety(const parsed_expression& expression, const std::string& library_text,
                          const std::vector<std::size_t>& origins);

// True when the release compiled in evaluates both sides of `||` and `&&`.
bool release_evaluates_both_sides();

// True when the release compiled in runs a filter on a value that is not an
// array, where the language gives null.
bool release_filters_non_arrays();

// True when the release compiled in fails to reverse or sort an array that
// is an item of an array the evaluation made.
bool release_fails_copying_items();

// True when the release compiled in gives null for avg() of numbers that
// add up to zero.
bool release_nulls_zero_average();

// Whether the library takes functions of the caller's own, so that the text
// it is given may call library_functions().
bool release_takes_library_functions();

// Whether the library's abs() gives back -2^63 (its negation overflows)
// and refuses an integer beyond 64 bits; the library's text then calls
// abs_value().
bool release_overflows_abs();

// Whether the library's sum() gives a double for integers (6.0, which
// to_string() writes so); the library's text then calls sum_value().
bool release_sums_as_doubles();

// Whether the library's floor() and ceil() give doubles (2.0) or refuse an
// integer beyond 64 bits; the library's text then calls floor_value() and
// ceil_value().
bool release_rounds_loosely();

// Whether merge() keeps the first value of a key that a later object gives
// an array or an object; the library's text then calls merge_in_order().
bool release_keeps_first_merged();

// True when the release compiled in aborts the process if the expression
// compares an integer beyond 64 bits with a string.
bool release_aborts_on_big_integers(const parsed_expression& expression);

// Whether `n` compares values with each other: `==`, `!=`, or a standard
// function that sorts, picks by order, or looks for an equal item.
bool compares_values(const node& n);

// Throws std::length_error, with line and column, when the expression's
// result can hold more than max_result_growth copies of its input.
void check_result_growth(const parsed_expression& expression);

// Whether `n` calls a function anywhere in it.
bool holds_call(const node& n);

// The text handed to jsoncons: the expression's tokens without white space
// between them, with parentheses added where the library would otherwise
// misread a well-formed expression, and parts put in another form where the
// library would evaluate them otherwise than the language. `origins`
// receives, for every byte of the result, the byte of `expression.source`
// it stands for; `tree_changed` whether the text reads as another tree of
// the same meaning, not just the same tree.
//
// Two of the forms, which are loud where they are left out, can be left
// out where a release cannot evaluate them safely: copies of the arrays
// that reverse() and sort() may fail on, and `||` and `&&` that evaluate
// one side only.
struct loud_forms {
  bool copy_items = true;
  bool short_circuit = true;
};
// With `own_comparisons`, the functions that compare values call their
// library_functions() counterparts (see own_comparison()).
std::string library_text(const parsed_expression& expression, std::vector<std::size_t>* origins,
                         bool* tree_changed = nullptr, loud_forms forms = loud_forms(),
                         bool own_comparisons = false);

// The expression's own text with each hash that selects from a value the
// evaluation makes (`X.{k: m}`, `X | {k: m}`) put in a form that makes that
// value again inside each member, for releases that free a value before
// the hash that points to it. Empty where no hash is put so, or where the
// text would grow too much. `origins` receives, for every byte of the
// result, the byte of `expression.source` it stands for.
std::string reselect_hashes(const parsed_expression& expression, std::vector<std::size_t>& origins);

// True when the release compiled in frees the values an evaluation makes in
// the order it made them (a hash may then point to a freed value).
bool release_frees_in_order();

// An integer's text without leading zeros: indices are decimal.
std::string plain_decimal(const std::string& number);

// Line and column of byte `offset` of `expression.source`, counted as the
// parser counts them.
struct position {
  std::size_t line;
  std::size_t column;
};
position source_position(const parsed_expression& expression, std::size_t offset);

}  // namespace vellomar

#endif
