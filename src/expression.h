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

// Parses `text`, or throws jsoncons::jmespath::jmespath_error with the line
// and column of the fault. `variables` says whether `$name` and `let` exist.
parsed_expression parse_expression(const std::string& text, bool variables);

// True when the jsoncons release compiled in knows variables and `let`.
bool library_has_variables();

// Throws std::length_error, with line and column, when the expression's
// result can hold more than max_result_growth copies of its input.
void check_result_growth(const parsed_expression& expression);

// The text handed to jsoncons: the expression's tokens without white space
// between them, with parentheses added where the library would otherwise
// misread a well-formed expression. `origins` receives, for every byte of
// the result, the byte of `expression.source` it stands for.
std::string library_text(const parsed_expression& expression, std::vector<std::size_t>* origins);

// An integer's text without leading zeros: indices are decimal.
std::string plain_decimal(const std::string& number);

// Line and column of byte `offset` of `expression.source`, counted as the
// parser counts them.
struct position {
  std::size_t line;
  std::size_t column;
};
position source_position(const parsed_expression& expression, std::size_t offset);

// A one-line rendering of the tree, for tests and tools.
std::string describe(const node& tree);

}  // namespace vellomar

#endif
