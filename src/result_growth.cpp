// An upper bound on how many copies of its input an expression's result can
// hold (the literals the expression writes itself aside).
//
// Each construct bounds its result by its parts':
// - identifiers, `@`, `*`, indices, slices, filters and flattening select
//   parts of their input, so they never grow it (factor 1);
// - a pipe, sub-expression or projection runs its right side on (each
//   element of) its left side's result: the factors multiply;
// - the items of a multi-select list or hash, a function's arguments and the
//   operands of `||`, `&&` and comparisons all see the same input: they add
//   (comparing returns a boolean, but takes as long as the operands are
//   large). Items that start with different fields (`{id: id, city:
//   address.city}`) read disjoint parts of the input, so across such fields
//   only the largest counts;
// - an expression-type argument (`&expr`) runs once per element of the
//   others (`map`, `sort_by`, ...): it multiplies them;
// - a variable stands for the largest value bound so far.
// The expression has already compiled, so its brackets match and strings and
// literals are closed; the scan only needs to tell them apart.

#include "result_growth.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace {

using growth = std::uint64_t;

// Saturates well above any limit instead of overflowing.
constexpr growth saturated = growth(1) << 62;
growth times(growth a, growth b) { return (b != 0 && a > saturated / b) ? saturated : a * b; }
growth plus(growth a, growth b) { return std::min(saturated, a + b); }

enum class group { whole, paren, list, hash, function, filter, let_bindings, let_body };

// What part of its group's input the item being read can reach.
enum class reach {
  unread,  // nothing read yet
  field,   // only what is under one field of the input (`field_`)
  all      // anything
};

struct frame {
  group kind;
  growth input;  // copies of the document this group's input can hold
  // finished items (list or hash items, arguments): those that reach all of
  // the input, and those under each field
  growth items_anywhere = 0;
  std::unordered_map<std::string, growth> items_by_field;
  growth largest_field = 0;
  growth operands = 0;  // finished operands of the item being read
  growth chain = 1;     // the operand being read
  growth by_expression_args = 1;
  bool item_is_expression_arg = false;
  bool in_binding_value = false;
  reach item_reach = reach::unread;
  std::string item_field;
  frame(group k, growth in) : kind(k), input(in) {}
  growth items() const { return plus(items_anywhere, largest_field); }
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
    check(top().input, top().items());
  }

 private:
  const std::string& path_;
  const growth limit_;  // many items may add up to the expression's length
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

  // The item being read can reach anything in its input from here on.
  void reads_anything() { top().item_reach = reach::all; }
  // The item being read starts with something other than a field name.
  void starts_anywhere() {
    if (top().item_reach == reach::unread) reads_anything();
  }
  void reads_field(std::string name) {
    if (top().item_reach == reach::unread) {
      top().item_reach = reach::field;
      top().item_field = std::move(name);
    }
  }

  void multiply(growth factor) {
    top().chain = times(top().chain, factor);
    check(top().input, top().chain);
  }

  void open(group kind) {
    starts_anywhere();
    const growth input = times(top().input, top().chain);
    frames_.emplace_back(kind, input);
  }

  // Ends an operand of ||, && or a comparison: the item now mixes parts.
  void end_operand() {
    frame& f = top();
    f.operands = plus(f.operands, f.chain);
    f.chain = 1;
    reads_anything();
  }

  // A pipe takes everything to its left as its input.
  void pipe() {
    frame& f = top();
    f.chain = plus(f.operands, f.chain);
    f.operands = 0;
  }

  // Ends the item being read (at "," or a closing bracket).
  void end_item() {
    frame& f = top();
    const growth item = plus(f.operands, f.chain);
    if (f.kind == group::function && f.item_is_expression_arg) {
      f.by_expression_args = times(f.by_expression_args, item);
    } else if (f.item_reach == reach::field) {
      growth& under = f.items_by_field[f.item_field];
      under = plus(under, item);
      f.largest_field = std::max(f.largest_field, under);
    } else {
      f.items_anywhere = plus(f.items_anywhere, item);
    }
    f.operands = 0;
    f.chain = 1;
    f.item_is_expression_arg = false;
    f.item_reach = reach::unread;
    f.item_field.clear();
  }

  // A let body runs to the end of the group that holds it.
  void close_let_bodies() {
    while (top().kind == group::let_body) close_group();
  }

  void close_group() {
    end_item();
    growth value = top().items();
    if (top().kind == group::function) {
      value = times(std::max<growth>(value, 1), top().by_expression_args);
    }
    const bool filter = top().kind == group::filter;
    check(top().input, value);
    frames_.pop_back();
    // a filter's condition decides which elements pass; it adds none
    multiply(filter ? 1 : value);
  }

  // Until "in", bound values also count as items of their let, so that the
  // bound holds should the scan miss where the compiler starts the body.
  void end_binding() {
    frame& f = top();
    const growth value = plus(f.operands, f.chain);
    variables_ = std::max(variables_, times(f.input, value));
    f.items_anywhere = plus(f.items_anywhere, value);
    f.operands = 0;
    f.chain = 1;
    f.in_binding_value = false;
    f.item_reach = reach::unread;
  }

  // Skips a quoted name, raw string or literal; returns its text when it is
  // plain (no escapes).
  std::string skip_quoted(char quote, bool& plain) {
    const std::size_t start = ++at_;
    plain = true;
    for (; at_ < path_.size() && path_[at_] != quote; ++at_) {
      if (path_[at_] == '\\') {
        plain = false;
        ++at_;
      }
    }
    std::string text = path_.substr(start, std::min(at_, path_.size()) - start);
    ++at_;
    return text;
  }

  std::size_t next_significant(std::size_t from) const {
    while (from < path_.size() &&
           (path_[from] == ' ' || path_[from] == '\t' || path_[from] == '\r' || path_[from] == '\n')) {
      ++from;
    }
    return from;
  }

  // Whether a token starting with this character completes an operand, so
  // that what follows cannot continue it.
  static bool ends_operand(char c) {
    return is_word(c) || c == ']' || c == '}' || c == ')' || c == '@' || c == '*' || c == '$' ||
           c == '"' || c == '\'' || c == '`';
  }

  static bool is_word(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9');
  }

  void word() {
    const std::size_t start = at_;
    while (at_ < path_.size() && is_word(path_[at_])) ++at_;
    std::string name = path_.substr(start, at_ - start);
    const std::size_t next = next_significant(at_);
    const char after = next < path_.size() ? path_[next] : 0;
    if (name == "let" && after == '$') {
      open(group::let_bindings);
    } else if (name.compare(0, 2, "in") == 0 && top().kind == group::let_bindings &&
               top().in_binding_value && top().item_reach != reach::unread &&
               ends_operand(previous_)) {
      // where a bound value is complete, the compiler reads "in" even when
      // more letters follow it; they start the body
      end_binding();
      top().kind = group::let_body;
      top().items_anywhere = 0;
      at_ = start + 2;
    } else if (after == '(' && !(name[0] >= '0' && name[0] <= '9')) {
      at_ = next + 1;
      open(group::function);
    } else {
      reads_field(std::move(name));
    }
  }

  void bracket() {
    const std::size_t next = next_significant(at_ + 1);
    const char c = next < path_.size() ? path_[next] : 0;
    const std::size_t after_star = next_significant(next + 1);
    if (c == ']') {  // flatten
      at_ = next + 1;
    } else if (c == '*' && after_star < path_.size() && path_[after_star] == ']') {
      at_ = after_star + 1;  // wildcard projection
    } else if (c == '?') {
      at_ = next + 1;
      open(group::filter);
      return;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == ':') {  // index or slice
      while (at_ < path_.size() && path_[at_] != ']') ++at_;
      ++at_;
    } else {
      ++at_;
      open(group::list);
      return;
    }
    starts_anywhere();
  }

  void step() {
    const char c = path_[at_];
    const bool pair = at_ + 1 < path_.size() && path_[at_ + 1] == (c == '!' || c == '<' || c == '>' ? '=' : c);
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        ++at_;
        return;
      case '"': {
        bool plain = false;
        std::string name = skip_quoted(c, plain);
        if (plain) {
          reads_field(std::move(name));
        } else {  // the same field may be spelt another way
          reads_anything();
        }
        break;
      }
      case '\'':
      case '`': {
        bool plain = false;
        skip_quoted(c, plain);
        starts_anywhere();
        break;
      }
      case '$': {
        ++at_;
        while (at_ < path_.size() && is_word(path_[at_])) ++at_;
        // a bound value (or the root), read from anywhere; before "=" it is a
        // name being bound, and the value that follows starts afresh
        reads_anything();
        multiply(variables_);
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
          top().item_reach = reach::unread;
        }
        ++at_;
        break;
      case '=':
        if (pair) {
          end_operand();
          at_ += 2;
        } else if (top().kind == group::let_bindings) {  // a bound value starts
          top().operands = 0;
          top().chain = 1;
          top().in_binding_value = true;
          top().item_reach = reach::unread;
          ++at_;
        } else {
          ++at_;
        }
        break;
      case '|':
        if (pair) {
          end_operand();
          at_ += 2;
        } else {
          pipe();
          ++at_;
        }
        break;
      case '&':
        if (pair) {
          end_operand();
          at_ += 2;
        } else {
          if (top().kind == group::function && top().item_reach == reach::unread) {
            top().item_is_expression_arg = true;
          }
          ++at_;
        }
        break;
      case '<':
      case '>':
        end_operand();
        at_ += pair ? 2 : 1;
        break;
      case '!':
        if (pair) end_operand();
        at_ += pair ? 2 : 1;
        break;
      case '@':
      case '*':
        starts_anywhere();
        ++at_;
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
