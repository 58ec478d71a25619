// Lexer and Pratt parser of JMESPath. Binding powers follow the language's
// published grammar: | 1, || 2, && 3, comparisons 5, [] 9, * 20, [? 21,
// . 40, ! 45, { 50, [ 55, ( 60. A projection's right side runs until a token
// that binds more loosely than 10, or than the projection itself.
#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

#include <algorithm>

#include "expression.h"

namespace vellomar {
namespace {

using jsoncons::jmespath::jmespath_errc;
using jsoncons::jmespath::jmespath_error;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class lexer {
 public:
  lexer(const std::string& text, bool variables) : text_(text), variables_(variables) {}

  // Tokens up to the end, or up to the first fault, which becomes an
  // invalid token: the parser reports it only if it gets that far.
  std::vector<token> run() {
    std::vector<token> tokens;
    for (;;) {
      skip_space();
      token t{token_kind::end, at_, at_, line_, column_};
      if (at_ == text_.size()) {
        tokens.push_back(t);
        return tokens;
      }
      try {
        t.kind = scan();
        t.end = at_;
        tokens.push_back(t);
      } catch (const jmespath_error&) {
        t.kind = token_kind::invalid;
        t.end = std::max(at_, t.begin + 1);
        t.fault = fault_;
        t.fault_line = line_;
        t.fault_column = column_;
        tokens.push_back(t);
        token end{token_kind::end, text_.size(), text_.size(), line_, column_};
        tokens.push_back(end);
        return tokens;
      }
    }
  }

 private:
  [[noreturn]] void fail(jmespath_errc code) {
    fault_ = static_cast<int>(code);
    throw jmespath_error(code, line_, column_);
  }

  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }
  bool more() const { return at_ < text_.size(); }
  void step(std::size_t n = 1) {
    at_ += n;
    column_ += n;
  }

  // Line breaks count between tokens only, as in the library.
  void skip_space() {
    while (more() && is_space(peek())) {
      if (peek() == '\r' || peek() == '\n') {
        if (peek() == '\r' && peek(1) == '\n') ++at_;
        ++at_;
        ++line_;
        column_ = 1;
      } else {
        step();
      }
    }
  }

  token_kind scan() {
    const char c = peek();
    if (is_name_start(c)) {
      while (more() && is_name_char(peek())) step();
      return token_kind::identifier;
    }
    if (is_digit(c) || (c == '-' && is_digit(peek(1)))) {
      step();
      while (more() && is_digit(peek())) step();
      return token_kind::number;
    }
    switch (c) {
      case '"': return quoted(token_kind::quoted_identifier);
      case '\'': return delimited('\'', token_kind::raw_string);
      case '`': return delimited('`', token_kind::literal);
      case '.': step(); return token_kind::dot;
      case '*': step(); return token_kind::star;
      case '@': step(); return token_kind::current;
      case ',': step(); return token_kind::comma;
      case ':': step(); return token_kind::colon;
      case '(': step(); return token_kind::lparen;
      case ')': step(); return token_kind::rparen;
      case '{': step(); return token_kind::lbrace;
      case '}': step(); return token_kind::rbrace;
      case ']': step(); return token_kind::rbracket;
      case '[':
        if (peek(1) == ']') { step(2); return token_kind::flatten; }
        if (peek(1) == '?') { step(2); return token_kind::filter; }
        step();
        return token_kind::lbracket;
      case '|': return pair('|', token_kind::or_op, token_kind::pipe);
      case '&': return pair('&', token_kind::and_op, token_kind::ampersand);
      case '!': return pair('=', token_kind::comparator, token_kind::not_op);
      case '<':
      case '>': step(); if (peek() == '=') step(); return token_kind::comparator;
      case '=': return pair('=', token_kind::comparator, token_kind::assign);
      case '$':
        if (!variables_) fail_stray();
        step();
        if (!is_name_start(peek())) fail(jmespath_errc::expected_identifier);
        while (more() && is_name_char(peek())) step();
        return token_kind::variable;
      default:
        fail_stray();
    }
  }

  // A character that starts no token: the parser says what it expected there.
  [[noreturn]] void fail_stray() {
    fault_ = 0;
    throw jmespath_error(jmespath_errc::syntax_error, line_, column_);
  }

  token_kind pair(char second, token_kind both, token_kind one) {
    step();
    if (peek() != second) return one;
    step();
    return both;
  }

  // A raw string or a literal: up to the closing delimiter, which a
  // backslash escapes; in a raw string a backslash also escapes another.
  token_kind delimited(char delimiter, token_kind kind) {
    step();
    for (;;) {
      if (!more()) fail(jmespath_errc::syntax_error);
      if (peek() == '\\' && (peek(1) == delimiter || (delimiter == '\'' && peek(1) == '\\'))) {
        step(2);
      } else if (peek() == delimiter) {
        step();
        return kind;
      } else {
        step();
      }
    }
  }

  // A quoted identifier is a JSON string.
  token_kind quoted(token_kind kind) {
    step();
    for (;;) {
      if (!more()) fail(jmespath_errc::syntax_error);
      const char c = peek();
      if (c == '"') {
        step();
        return kind;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail(jmespath_errc::illegal_escaped_character);
      if (c != '\\') {
        step();
        continue;
      }
      step();
      const char e = peek();
      if (e == 'u') {
        step();
        for (int i = 0; i < 4; ++i) {
          if (!std::isxdigit(static_cast<unsigned char>(peek()))) {
            fail(jmespath_errc::invalid_codepoint);
          }
          step();
        }
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        step();
      } else if (!more()) {
        fail(jmespath_errc::syntax_error);
      } else {
        fail(jmespath_errc::illegal_escaped_character);
      }
    }
  }

  const std::string& text_;
  bool variables_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  int fault_ = 0;
};

int binding_power(token_kind kind) {
  switch (kind) {
    case token_kind::pipe: return 1;
    case token_kind::or_op: return 2;
    case token_kind::and_op: return 3;
    case token_kind::comparator: return 5;
    case token_kind::flatten: return 9;
    case token_kind::star: return 20;
    case token_kind::filter: return 21;
    case token_kind::dot: return 40;
    case token_kind::not_op: return 45;
    case token_kind::lbrace: return 50;
    case token_kind::lbracket: return 55;
    case token_kind::lparen: return 60;
    default: return 0;
  }
}

constexpr int projection_stop = 10;

class parser {
 public:
  parser(const std::string& text, std::vector<token> tokens, bool variables, bool library_names)
      : text_(text), tokens_(std::move(tokens)), variables_(variables), library_names_(library_names) {}

  node run() {
    node root = expression(0);
    if (peek().kind != token_kind::end) fail_unexpected(peek(), /*after_complete=*/true);
    return root;
  }

  std::vector<token> take_tokens() { return std::move(tokens_); }

 private:
  const token& peek(std::size_t ahead = 0) const {
    const std::size_t i = std::min(at_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  std::size_t advance() {
    const std::size_t i = at_;
    if (at_ + 1 < tokens_.size()) ++at_;
    return i;
  }
  std::string text_of(const token& t) const { return text_.substr(t.begin, t.end - t.begin); }

  // A lone "&" or "=" is read by the library as the start of "&&" or "==",
  // which it then reports missing just after it.
  [[noreturn]] void fail_at(const token& t, jmespath_errc code) const {
    if (t.kind == token_kind::ampersand) throw jmespath_error(jmespath_errc::expected_and, t.line, t.column + 1);
    if (t.kind == token_kind::assign) throw jmespath_error(jmespath_errc::expected_comparator, t.line, t.column + 1);
    throw jmespath_error(code, t.line, t.column);
  }

  // The library's wording for the common cases: a stray closing bracket
  // after a complete expression, the text ending early (reported as a syntax
  // error, except for an empty expression), anything else where an
  // expression must start "Expected identifier".
  [[noreturn]] void fail_unexpected(const token& t, bool after_complete) const {
    if (t.kind == token_kind::end) {
      fail_at(t, t.begin == 0 ? jmespath_errc::unexpected_end_of_input : jmespath_errc::syntax_error);
    }
    if (!after_complete) throw jmespath_error(jmespath_errc::expected_identifier, t.line, t.column);
    switch (t.kind) {
      case token_kind::rparen:
        fail_at(t, jmespath_errc::unbalanced_parentheses);
      case token_kind::rbrace:
        fail_at(t, jmespath_errc::unbalanced_braces);
      default:
        fail_at(t, jmespath_errc::syntax_error);
    }
  }

  void expect(token_kind kind, jmespath_errc code) {
    if (peek().kind != kind) {
      if (peek().kind == token_kind::end) fail_at(peek(), jmespath_errc::syntax_error);
      fail_at(peek(), code);
    }
    advance();
  }

  node make(node_kind kind, std::size_t first) const {
    node n;
    n.kind = kind;
    n.first = first;
    n.last = at_ == 0 ? 0 : at_ - 1;
    return n;
  }
  node wrap(node_kind kind, std::size_t first, node child) const {
    node n = make(kind, first);
    n.children.push_back(std::move(child));
    return deepen(std::move(n));
  }
  node join(node_kind kind, node left, node right) const {
    node n = make(kind, left.first);
    n.children.push_back(std::move(left));
    n.children.push_back(std::move(right));
    return deepen(std::move(n));
  }

  // Chains (`a.b.c`, `a || b || c`) are read in a loop but nest in the tree,
  // and so in the library's evaluation: they count toward the same limit.
  node deepen(node n) const {
    // A flattening is one level with the projection over it; each binding
    // of a `let` opens a scope of its own, which the library builds by
    // copying the variables before it.
    const std::size_t own = n.kind == node_kind::flatten ? 0
                            : n.kind == node_kind::let ? n.names.size()
                                                       : 1;
    for (const node& child : n.children) n.depth = std::max(n.depth, child.depth + own);
    if (n.depth > max_expression_depth + 1) {
      const token& t = tokens_[n.last];
      throw jmespath_error(jsoncons::json_errc::max_nesting_depth_exceeded, t.line, t.column);
    }
    return n;
  }
  // The implicit input of a projection, standing at token `at`.
  node identity(std::size_t at) const {
    node n = make(node_kind::identity, at);
    n.last = at;
    return n;
  }

  node expression(int rbp) {
    struct level {
      std::size_t& depth;
      explicit level(std::size_t& d) : depth(d) { ++depth; }
      ~level() { --depth; }
    } guard(depth_);
    // The outermost expression is level 0; each nested one opens a level.
    if (depth_ > max_expression_depth + 1) {
      throw jmespath_error(jsoncons::json_errc::max_nesting_depth_exceeded, peek().line,
                           peek().column);
    }
    node left = nud(advance());
    while (rbp < binding_power(peek().kind)) {
      left = led(advance(), std::move(left));
    }
    return left;
  }

  node nud(std::size_t at) {
    const token& t = tokens_[at];
    switch (t.kind) {
      case token_kind::identifier: {
        if (variables_ && text_of(t) == "let" && peek().kind == token_kind::variable) {
          return let_expression(at);
        }
        node n = make(node_kind::field, at);
        n.text = text_of(t);
        return n;
      }
      case token_kind::quoted_identifier: {
        if (peek().kind == token_kind::lparen) fail_at(peek(), jmespath_errc::syntax_error);
        node n = make(node_kind::field, at);
        n.text = quoted_name(t);
        return n;
      }
      case token_kind::raw_string:
        return make(node_kind::literal, at);
      case token_kind::literal:
        check_literal(t);
        return make(node_kind::literal, at);
      case token_kind::variable: {
        node n = make(node_kind::variable, at);
        n.text = text_of(t).substr(1);
        return n;
      }
      case token_kind::current:
        return make(node_kind::current, at);
      case token_kind::star:
        return projection(node_kind::value_projection, identity(at), binding_power(t.kind));
      case token_kind::flatten:
        return projection(node_kind::list_projection,
                          wrap(node_kind::flatten, at, identity(at)), binding_power(t.kind));
      case token_kind::filter:
        return filter(identity(at), at);
      case token_kind::lbracket:
        if (peek().kind == token_kind::number || peek().kind == token_kind::colon) {
          return index_or_slice(identity(at), at);
        }
        if (peek().kind == token_kind::star && peek(1).kind == token_kind::rbracket) {
          advance();
          advance();
          return projection(node_kind::list_projection, identity(at),
                            binding_power(token_kind::star));
        }
        return list(at);
      case token_kind::lbrace:
        return hash(at);
      case token_kind::lparen: {
        // Parentheses leave no node of their own; the inner node's text
        // takes them in, so that a rewrite wrapping it stays balanced.
        node inner = expression(0);
        expect(token_kind::rparen, jmespath_errc::expected_rparen);
        inner.first = at;
        inner.last = at_ - 1;
        return inner;
      }
      case token_kind::not_op: {
        node operand = expression(binding_power(t.kind));
        return wrap(node_kind::not_expression, at, std::move(operand));
      }
      case token_kind::invalid:
        if (t.fault != 0) {
          throw jmespath_error(static_cast<jmespath_errc>(t.fault), t.fault_line, t.fault_column);
        }
        fail_unexpected(t, false);
      default:
        // Right after "[", the library expected an index.
        if (at > 0 && tokens_[at - 1].kind == token_kind::lbracket && tokens_[at - 1].end == t.begin) {
          fail_at(t, jmespath_errc::expected_index_expression);
        }
        fail_unexpected(t, /*after_complete=*/false);
    }
  }

  node led(std::size_t at, node left) {
    const token& t = tokens_[at];
    switch (t.kind) {
      case token_kind::dot:
        return join(node_kind::subexpression, std::move(left), after_dot());
      case token_kind::pipe:
        return join(node_kind::pipe, std::move(left), expression(binding_power(t.kind)));
      case token_kind::or_op:
        return join(node_kind::or_expression, std::move(left), expression(binding_power(t.kind)));
      case token_kind::and_op:
        return join(node_kind::and_expression, std::move(left), expression(binding_power(t.kind)));
      case token_kind::comparator: {
        node n = join(node_kind::comparison, std::move(left), expression(binding_power(t.kind)));
        n.text = text_of(t);
        return n;
      }
      case token_kind::lparen:
        check_function_name(left, at);
        return function(std::move(left));
      case token_kind::lbracket:
        if (peek().kind == token_kind::number || peek().kind == token_kind::colon) {
          return index_or_slice(std::move(left), at);
        }
        if (peek().kind == token_kind::star && peek(1).kind == token_kind::rbracket) {
          advance();
          advance();
          return projection(node_kind::list_projection, std::move(left),
                            binding_power(token_kind::star));
        }
        if (peek().kind == token_kind::end) fail_unexpected(peek(), false);
        fail_at(peek(), jmespath_errc::expected_index_expression);
      case token_kind::flatten: {
        const std::size_t first = left.first;
        node flat = wrap(node_kind::flatten, first, std::move(left));
        return projection(node_kind::list_projection, std::move(flat), binding_power(t.kind));
      }
      case token_kind::filter:
        return filter(std::move(left), at);
      default:
        fail_at(t, jmespath_errc::syntax_error);
    }
  }

  // What follows a dot that continues an expression. `a.*` projects with
  // the dot's binding power, as the language's reference parser reads it:
  // `a.*.b.c` is `(a.*.b).c`. (A function of its own, so that the frame of
  // led(), which every level of nesting holds, stays small.)
  node after_dot() {
    if (peek().kind != token_kind::star) return dot_rhs(binding_power(token_kind::dot));
    const std::size_t star = advance();
    return projection(node_kind::value_projection, identity(star), binding_power(token_kind::dot));
  }

  // What may follow a dot: a name, a wildcard, a call, a list or a hash.
  node dot_rhs(int rbp) {
    // `let` is an expression of its own, not something to select.
    if (variables_ && peek().kind == token_kind::identifier && text_of(peek()) == "let" &&
        peek(1).kind == token_kind::variable) {
      fail_at(peek(1), jmespath_errc::syntax_error);
    }
    switch (peek().kind) {
      case token_kind::identifier:
      case token_kind::quoted_identifier:
      case token_kind::star:
        return expression(rbp);
      case token_kind::lbracket:
        // An index or slice cannot follow a dot: only a list can.
        if (peek(1).kind == token_kind::number || peek(1).kind == token_kind::colon) {
          fail_at(peek(1), jmespath_errc::expected_multi_select_list);
        }
        return list(advance());
      case token_kind::lbrace:
        return hash(advance());
      default:
        fail_unexpected(peek(), false);
    }
  }

  node projection(node_kind kind, node left, int rbp) {
    node right = projection_rhs(rbp);
    node n = join(kind, std::move(left), std::move(right));
    return n;
  }

  node projection_rhs(int rbp) {
    const token_kind next = peek().kind;
    if (binding_power(next) < projection_stop) return identity(at_ - 1);
    if (next == token_kind::lbracket || next == token_kind::filter) return expression(rbp);
    if (next == token_kind::dot) {
      advance();
      return dot_rhs(rbp);
    }
    fail_at(peek(), jmespath_errc::syntax_error);
  }

  node filter(node left, std::size_t at) {
    node condition = expression(0);
    expect(token_kind::rbracket, jmespath_errc::expected_rbracket);
    node right = projection_rhs(binding_power(token_kind::filter));
    node n = make(node_kind::filter, left.kind == node_kind::identity ? at : left.first);
    n.children.push_back(std::move(left));
    n.children.push_back(std::move(condition));
    n.children.push_back(std::move(right));
    return deepen(std::move(n));
  }

  // After "[": [n], or a slice [start:stop:step] with any part left out.
  node index_or_slice(node left, std::size_t at) {
    std::string parts[3];
    int colons = 0;
    while (peek().kind != token_kind::rbracket) {
      const token& t = peek();
      if (t.kind == token_kind::colon && colons < 2) {
        ++colons;
      } else if (t.kind == token_kind::number && parts[colons].empty()) {
        parts[colons] = plain_decimal(text_of(t));
      } else if (t.kind == token_kind::end) {
        fail_unexpected(t, false);
      } else {
        fail_at(t, jmespath_errc::expected_rbracket);
      }
      advance();
    }
    advance();
    const std::size_t first = left.kind == node_kind::identity ? at : left.first;
    if (colons == 0) {
      node n = wrap(node_kind::index, first, std::move(left));
      n.text = parts[0];
      return n;
    }
    node n = wrap(node_kind::slice, first, std::move(left));
    n.text = parts[0] + ":" + parts[1] + ":" + parts[2];
    return projection(node_kind::list_projection, std::move(n), binding_power(token_kind::star));
  }

  // Items separated by commas, up to the closing token.
  template <typename Item>
  void comma_separated(token_kind closing, jmespath_errc code, Item item) {
    for (;;) {
      item();
      if (peek().kind != token_kind::comma) break;
      advance();
    }
    expect(closing, code);
  }

  node list(std::size_t at) {
    node n = make(node_kind::list, at);
    comma_separated(token_kind::rbracket, jmespath_errc::expected_rbracket,
                    [&] { n.children.push_back(expression(0)); });
    n.last = at_ - 1;
    return deepen(std::move(n));
  }

  node hash(std::size_t at) {
    node n = make(node_kind::hash, at);
    comma_separated(token_kind::rbrace, jmespath_errc::expected_rbrace, [&] {
      const token& key = peek();
      if (key.kind == token_kind::identifier) {
        n.names.push_back(text_of(key));
      } else if (key.kind == token_kind::quoted_identifier) {
        n.names.push_back(quoted_name(key));
      } else if (key.kind == token_kind::end) {
        fail_unexpected(key, false);
      } else {
        fail_at(key, jmespath_errc::expected_key);
      }
      advance();
      expect(token_kind::colon, jmespath_errc::expected_colon);
      n.children.push_back(expression(0));
    });
    n.last = at_ - 1;
    return deepen(std::move(n));
  }

  // The library looks a function up as soon as its "(" is read, before
  // anything after it, so an unknown name is reported there.
  void check_function_name(const node& callee, std::size_t at) const {
    const token& name = tokens_[callee.first];
    if (callee.kind != node_kind::field || callee.first != callee.last ||
        name.kind != token_kind::identifier) {
      fail_at(tokens_[at], jmespath_errc::syntax_error);
    }
    if (find_function(callee.text, library_names_) == nullptr) {
      fail_at(tokens_[at], jmespath_errc::unknown_function);
    }
  }

  node function(node callee) {
    node n = make(node_kind::function, callee.first);
    n.text = callee.text;
    if (peek().kind == token_kind::rparen) {
      advance();
    } else {
      comma_separated(token_kind::rparen, jmespath_errc::syntax_error, [&] {
        if (peek().kind == token_kind::ampersand) {
          const std::size_t amp = advance();
          n.children.push_back(wrap(node_kind::expression_type, amp, expression(0)));
        } else {
          n.children.push_back(expression(0));
        }
      });
    }
    n.last = at_ - 1;
    check_arguments(n);
    return n.children.empty() ? n : deepen(std::move(n));
  }

  // The number of arguments, reported at the closing parenthesis as the
  // library does, and the type of every argument that is a literal.
  void check_arguments(const node& call) const {
    const function_signature& f = *find_function(call.text, library_names_);
    const int count = static_cast<int>(call.children.size());
    if (count < f.min_arguments || (f.max_arguments >= 0 && count > f.max_arguments)) {
      fail_at(tokens_[call.last], jmespath_errc::invalid_arity);
    }
    for (std::size_t i = 0; i < call.children.size(); ++i) {
      const node& argument = call.children[i];
      if (argument.kind != node_kind::literal) continue;
      const char* kind = f.kinds[std::min(i, f.kinds.size() - 1)];
      const token& t = tokens_[argument.first];
      const bool raw = t.kind == token_kind::raw_string;
      if (!literal_fits(raw ? std::string() : literal_text(t), raw, kind)) {
        fail_at(tokens_[argument.first], jmespath_errc::invalid_type);
      }
    }
  }

  // let $a = value, $b = value in body
  node let_expression(std::size_t at) {
    node n = make(node_kind::let, at);
    for (;;) {
      const token& variable = peek();
      if (variable.kind != token_kind::variable) fail_unexpected(variable, false);
      if (n.names.size() == max_expression_depth) {
        throw jmespath_error(jsoncons::json_errc::max_nesting_depth_exceeded, variable.line,
                             variable.column);
      }
      n.names.push_back(text_of(variable).substr(1));
      advance();
      expect(token_kind::assign, jmespath_errc::syntax_error);
      n.children.push_back(expression(0));
      if (peek().kind == token_kind::comma) {
        advance();
        continue;
      }
      if (peek().kind == token_kind::identifier && text_of(peek()) == "in") {
        advance();
        break;
      }
      if (peek().kind == token_kind::end) fail_unexpected(peek(), false);
      fail_at(peek(), jmespath_errc::syntax_error);
    }
    n.children.push_back(expression(0));
    n.last = at_ - 1;
    return deepen(std::move(n));
  }

  // The name a quoted identifier stands for; the raw text where the library
  // would not decode it (lone surrogates), so that "a" and a still match.
  std::string quoted_name(const token& t) const {
    try {
      return jsoncons::json::parse(text_of(t)).as_string();
    } catch (const std::exception&) {
      return text_of(t);
    }
  }

  // The JSON text of a literal, its escaped backticks unescaped.
  std::string literal_text(const token& t) const {
    std::string json;
    for (std::size_t i = t.begin + 1; i + 1 < t.end; ++i) {
      if (text_[i] == '\\' && text_[i + 1] == '`') ++i;
      json.push_back(text_[i]);
    }
    return json;
  }

  // A literal holds one JSON text; the library reads it with its own parser.
  void check_literal(const token& t) const {
    const std::string json = literal_text(t);
    std::error_code ec;
    jsoncons::json_decoder<jsoncons::json> decoder;
    jsoncons::json_string_reader reader(json, decoder);
    reader.read(ec);
    // reported where the library has read it, at the closing backtick
    if (ec) throw jmespath_error(jmespath_errc::invalid_literal, t.line, t.column + (t.end - t.begin) - 1);
  }

  const std::string& text_;
  std::vector<token> tokens_;
  bool variables_;
  bool library_names_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

parsed_expression parse_expression(const std::string& text, bool variables, bool library_names) {
  parsed_expression out;
  out.source = text;
  parser p(out.source, lexer(out.source, variables).run(), variables, library_names);
  out.root = p.run();
  out.tokens = p.take_tokens();
  return out;
}

std::string plain_decimal(const std::string& number) {
  const bool negative = number[0] == '-';
  std::size_t digits = negative ? 1 : 0;
  while (digits + 1 < number.size() && number[digits] == '0') ++digits;
  return (negative ? "-" : "") + number.substr(digits);
}

position source_position(const parsed_expression& expression, std::size_t offset) {
  // The last token that starts at or before the offset; columns run on
  // within it, since line breaks count only between tokens.
  const token* at = &expression.tokens.front();
  for (const token& t : expression.tokens) {
    if (t.begin > offset) break;
    at = &t;
  }
  return {at->line, at->column + (offset - at->begin)};
}

}  // namespace vellomar
