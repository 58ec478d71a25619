// An upper bound on the size of an expression's result, as a multiple of the
// size of its input (the document, plus the literals of the expression).
//
// Each construct bounds its result by its parts':
// - identifiers, `@`, `*`, indices, slices, filters and flattening select
//   parts of their input, so they never grow it (factor 1);
// - a pipe, sub-expression or projection runs its right side on (each
//   element of) its left side's result: the factors multiply;
// - a multi-select list or hash, a function's arguments and the operands of
//   `||`, `&&` and comparisons are evaluated on the same input: they add
//   (comparisons return a boolean, but comparing takes as long as the
//   operands are large);
// - an expression-type argument (`&expr`) runs once per element of the
//   others (`map`, `sort_by`, ...): it multiplies them;
// - a variable stands for the largest value bound so far.
// The expression has already compiled, so its brackets match and strings and
// literals are closed; the scan only needs to tell them apart.

#include "result_growth.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

using growth = std::uint64_t;

// Saturates well above any limit instead of overflowing.
constexpr growth saturated = growth(1) << 62;
growth times(growth a, growth b) { return (b != 0 && a > saturated / b) ? saturated : a * b; }
growth plus(growth a, growth b) { return std::min(saturated, a + b); }

enum class group { whole, paren, list, hash, function, filter, let_bindings, let_body };

struct frame {
  group kind;
  growth input;      // copies of the document this group's input can hold
  growth sum = 0;       // finished items (list or hash items, arguments)
  growth operands = 0;  // finished operands of the item being read
  growth chain = 1;     // the operand being read
  growth by_expression_args = 1;
  bool item_is_expression_arg = false;
  bool at_item_start = true;
  bool in_binding_value = false;
  frame(group k, growth in) : kind(k), input(in) {}
};

class growth_scan {
 public:
  explicit growth_scan(const std::string& path)
      : path_(path), limit_(std::max<growth>(max_result_growth, path.size())) {}

  void run() {
    frames_.emplace_back(group::whole, 1);
    while (at_ < path_.size()) step();
    close_let_bodies();
    end_item();
    check(top().input, top().sum);
  }

 private:
  const std::string& path_;
  const growth limit_;
  std::size_t at_ = 0;  // offset of the character being read
  std::vector<frame> frames_;
  growth variables_ = 1;  // the largest value a variable has been bound to
  char previous_ = 0;     // the last significant character before this token

  frame& top() { return frames_.back(); }

  [[noreturn]] void refuse() const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at_; ++i) {
      if (path_[i] == '\n' || (path_[i] == '\r' && (i + 1 == at_ || path_[i + 1] != '\n'))) {
        ++line;
        column = 1;
      } else if (path_[i] != '\r') {
        ++column;
      }
    }
    throw std::length_error("Expression can repeat its input more than " +
                            std::to_string(max_result_growth) + " times at line " +
                            std::to_string(line) + " and column " + std::to_string(column));
  }

  void check(growth input, growth factor) const {
    if (times(input, factor) > limit_) refuse();
  }

  void multiply(growth factor) {
    top().chain = times(top().chain, factor);
    top().at_item_start = false;
    check(top().input, top().chain);
  }

  void open(group kind) {
    const growth input = times(top().input, top().chain);
    top().at_item_start = false;
    frames_.emplace_back(kind, input);
  }

  // Ends an operand of ||, && or a comparison.
  void end_operand() {
    frame& f = top();
    f.operands = plus(f.operands, f.chain);
    f.chain = 1;
    f.at_item_start = false;
  }

  // A pipe takes everything to its left as its input.
  void pipe() {
    frame& f = top();
    f.chain = plus(f.operands, f.chain);
    f.operands = 0;
    f.at_item_start = false;
  }

  // Ends the item being read (at "," or a closing bracket).
  void end_item() {
    frame& f = top();
    const growth item = plus(f.operands, f.chain);
    if (f.kind == group::function && f.item_is_expression_arg) {
      f.by_expression_args = times(f.by_expression_args, item);
    } else {
      f.sum = plus(f.sum, item);
    }
    f.operands = 0;
    f.chain = 1;
    f.item_is_expression_arg = false;
    f.at_item_start = true;
  }

  // A let body runs to the end of the group that holds it.
  void close_let_bodies() {
    while (top().kind == group::let_body) close_group();
  }

  void close_group() {
    end_item();
    const frame f = top();
    growth value = f.kind == group::function
                       ? times(std::max<growth>(f.sum, 1), f.by_expression_args)
                       : f.sum;
    check(f.input, value);
    frames_.pop_back();
    // a filter's condition decides which elements pass; it adds none
    multiply(f.kind == group::filter ? 1 : value);
  }

  void end_binding() {
    frame& f = top();
    variables_ = std::max(variables_, times(f.input, plus(f.operands, f.chain)));
    f.operands = 0;
    f.chain = 1;
    f.in_binding_value = false;
  }

  void skip_quoted(char quote) {
    for (++at_; at_ < path_.size() && path_[at_] != quote; ++at_) {
      if (path_[at_] == '\\') ++at_;
    }
    ++at_;
  }

  std::size_t next_significant(std::size_t from) const {
    while (from < path_.size() &&
           (path_[from] == ' ' || path_[from] == '\t' || path_[from] == '\r' || path_[from] == '\n')) {
      ++from;
    }
    return from;
  }

  bool is_word(char c) const {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9');
  }

  void word() {
    const std::size_t start = at_;
    while (at_ < path_.size() && is_word(path_[at_])) ++at_;
    const std::string name = path_.substr(start, at_ - start);
    const std::size_t next = next_significant(at_);
    const char after = next < path_.size() ? path_[next] : 0;
    if (name == "let" && after == '$') {
      open(group::let_bindings);
    } else if (name == "in" && top().kind == group::let_bindings && previous_ != '.') {
      end_binding();
      top().kind = group::let_body;
      top().sum = 0;
    } else if (after == '(' && !(name[0] >= '0' && name[0] <= '9')) {
      at_ = next + 1;
      open(group::function);
    } else {
      top().at_item_start = false;
    }
  }

  void bracket() {
    const std::size_t next = next_significant(at_ + 1);
    const char c = next < path_.size() ? path_[next] : 0;
    if (c == ']') {  // flatten
      at_ = next + 1;
    } else if (c == '*' && next_significant(next + 1) < path_.size() &&
               path_[next_significant(next + 1)] == ']') {  // wildcard projection
      at_ = next_significant(next + 1) + 1;
    } else if (c == '?') {
      at_ = next + 1;
      open(group::filter);
    } else if ((c >= '0' && c <= '9') || c == '-' || c == ':') {  // index or slice
      while (at_ < path_.size() && path_[at_] != ']') ++at_;
      ++at_;
    } else {
      ++at_;
      open(group::list);
      return;
    }
    top().at_item_start = false;
  }

  void step() {
    const char c = path_[at_];
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        ++at_;
        return;
      case '"':
      case '\'':
      case '`':
        skip_quoted(c);
        top().at_item_start = false;
        break;
      case '$': {
        ++at_;
        while (at_ < path_.size() && is_word(path_[at_])) ++at_;
        // a name being bound, or a reference to a bound value (or the root)
        if (top().kind != group::let_bindings || top().in_binding_value) multiply(variables_);
        break;
      }
      case '[':
        bracket();
        break;
      case '{':
        ++at_;
        open(group::hash);
        break;
      case '(':
        ++at_;
        open(group::paren);
        break;
      case ']':
      case '}':
      case ')':
        close_let_bodies();
        if (frames_.size() > 1) close_group();
        ++at_;
        break;
      case ',':
        close_let_bodies();
        if (top().kind == group::let_bindings) {
          end_binding();
        } else {
          end_item();
        }
        ++at_;
        break;
      case ':':  // a hash's key is not part of its value
        if (top().kind == group::hash) {
          top().operands = 0;
          top().chain = 1;
        }
        ++at_;
        break;
      case '=':
        if (at_ + 1 < path_.size() && path_[at_ + 1] == '=') {
          end_operand();
          at_ += 2;
        } else {  // a binding's value starts
          top().operands = 0;
          top().chain = 1;
          top().in_binding_value = true;
          ++at_;
        }
        break;
      case '|':
      case '&':
        if (at_ + 1 < path_.size() && path_[at_ + 1] == c) {  // || and &&
          end_operand();
          at_ += 2;
        } else if (c == '|') {
          pipe();
          ++at_;
        } else if (top().kind == group::function && top().at_item_start) {
          top().item_is_expression_arg = true;
          ++at_;
        } else {
          ++at_;
        }
        break;
      case '<':
      case '>':
      case '!':
        if (at_ + 1 < path_.size() && path_[at_ + 1] == '=') {
          end_operand();
          at_ += 2;
        } else {
          if (c != '!') end_operand();
          ++at_;
        }
        break;
      default:
        if (is_word(c)) {
          word();
        } else {
          ++at_;
        }
        break;
    }
    previous_ = c;
  }
};

}  // namespace

void check_result_growth(const std::string& path) { growth_scan(path).run(); }
