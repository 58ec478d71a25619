// A dry run of jsoncons's JMESPath compiler over the expression text.
//
// jsoncons compiles expressions with a state machine. On a few malformed
// inputs that machine misbehaves instead of reporting an error: an unmatched
// ")" after a complete expression pops its last state and it then reads an
// empty stack (heap corruption, abort); a multi-select hash whose first
// character is one of * ] ? : - or a digit, and an argument followed by
// anything but "," or ")", make it loop for ever without consuming input; and
// very deep nesting overflows the C stack while the compiled expression is
// evaluated or destroyed. And in an expression-type argument (`&expr`) the
// compiler leaves the operators of `expr` behind; a "!" left on top is then
// applied to the expression itself when the function is evaluated, reading
// memory it does not own (a crash, or garbage). A multi-select hash whose
// first key is a raw string ('a') gets no key token, so closing it consumes
// tokens outside the hash and, sooner or later, reads past the start of the
// compiler's token list; such a hash is refused where it closes. The dry run follows the same states and
// transitions (without building anything), stops wherever the compiler would
// stop with an error of its own, and throws where it would misbehave.
//
// The transitions below mirror jsoncons 1.x (jsoncons_ext/jmespath/jmespath.hpp,
// jmespath_evaluator::compile); the state names are the compiler's.

#include "expression_guard.h"

#include <cstdint>
#include <string>
#include <vector>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

namespace {

using jsoncons::jmespath::jmespath_errc;

// The state on top of the stack handles the next character, so states are pushed in the reverse of
// the order they are read. The common pair is rhs_expression and then lhs_expression above it: the
// left side is read and popped first, after which rhs_expression sees what follows and looks for
// an operator, a "." or a "[".
enum class state {
  start,
  lhs_expression,
  rhs_expression,
  sub_expression,
  expression_type,
  comparator_expression,
  function_expression,
  argument,
  expression_or_expression_type,
  quoted_string,
  raw_string,
  raw_string_escape_char,
  quoted_string_escape_char,
  unicode_escape,  // the compiler's escape_u1 to escape_u4, or escape_u5 to escape_u8
  escape_expect_surrogate_pair1,
  escape_expect_surrogate_pair2,
  literal,
  key_expr,
  val_expr,
  identifier_or_function_expr,
  unquoted_string,
  key_val_expr,
  number,
  digit,
  index_or_slice_expression,
  bracket_specifier,
  bracket_specifier_or_multi_select_list,
  filter,
  multi_select_list,
  multi_select_hash,
  rhs_slice_expression_stop,
  rhs_slice_expression_step,
  expect_rbracket,
  expect_rparen,
  expect_rbrace,
  expect_colon,
  expect_multi_select_list,
  cmp_lt_or_lte,
  cmp_eq,
  cmp_gt_or_gte,
  cmp_ne,
  expect_pipe_or_or,
  expect_and,
  variable_binding,
  variable_ref,
  expect_assign,
  expect_in_or_comma,
  substitute_variable
};

// States that stand for one open level of nesting whose compiled form the
// library evaluates and destroys recursively: a function call, a multi-select
// list, a filter, a multi-select hash. (Parenthesised groups compile flat.)
bool opens_level(state s) {
  switch (s) {
    case state::function_expression:
    case state::multi_select_list:
    case state::filter:
    case state::multi_select_hash:
    // A hash moves through these four states in one stack slot, so it must count as one open level
    // in each of them. If one were missing here, the count would drop in the middle of the hash.
    case state::key_val_expr:
    case state::expect_colon:
    case state::expect_rbrace:
      return true;
    default:
      return false;
  }
}

// The built-in functions and their arity (-1: any number of arguments).
int function_arity(const std::string& name) {
  // Names match exactly and in full. The count is compared with the arguments actually read when
  // the call's ")" arrives; an arity of -1 skips that comparison, so any number passes, including
  // none.
  static const struct {
    const char* name;
    int arity;
  } functions[] = {
      {"abs", 1},        {"avg", 1},          {"ceil", 1},      {"contains", 2},
      {"ends_with", 2},  {"floor", 1},        {"join", 2},      {"keys", 1},
      {"length", 1},     {"map", 2},          {"max", 1},       {"max_by", 2},
      {"merge", -1},     {"min", 1},          {"min_by", 2},    {"not_null", -1},
      {"reverse", 1},    {"sort", 1},         {"sort_by", 2},   {"starts_with", 2},
      {"sum", 1},        {"to_array", 1},     {"to_number", 1}, {"to_string", 1},
      {"type", 1},       {"values", 1}};
  for (const auto& f : functions) {
    if (name == f.name) return f.arity;
  }
  // This must differ from -1, because the caller stops the dry run on -2 but accepts any argument
  // count on -1.
  return -2;  // unknown
}

// Digits are left out because they may only continue a name; unquoted_string tests for them
// separately. Bytes outside ASCII fail too, so such names have to be quoted.
bool is_identifier_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call this only after is_hex has accepted the character, since anything else falls through to the
// last line. For example 'F' gives 'F' - 'A' + 10 = 15.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The compiler's operator precedences (a lower one binds tighter).
constexpr int not_precedence = 1;
// Every operator precedence must be above 0, because 0 in operators_ marks an open "(" and stops
// the popping of operators.
constexpr int comparison_precedence = 5;  // < <= > >=
constexpr int equality_precedence = 6;    // == !=
constexpr int and_precedence = 8;
constexpr int or_precedence = 9;

// Thrown inside the dry run when the compiler would report an error itself:
// the real compile then runs and reports it.
struct compiler_stops {};

// One object checks one expression, since nothing resets its stacks. run() drives loop() through
// the text and then finish() for the end of it. A finding leaves as a jmespath_error, while
// compiler_stops is swallowed inside run().
class dry_run {
 public:
  // Only pointers into the path are kept, so the string must outlive this object and stay
  // unchanged while it runs.
  dry_run(const std::string& path, std::size_t max_depth, guard_finding* finding)
      : p_(path.data()), end_(path.data() + path.size()), max_depth_(max_depth),
        finding_(finding) {}

  // A normal return means either that the text was followed to its end or that the compiler would
  // report an error itself; the two are not told apart, and the finding is left untouched in both.
  void run() {
    try {
      loop();
      finish();
    } catch (const compiler_stops&) {
    }
  }

 private:
  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  guard_finding* finding_;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  // Once start has been replaced, the bottom entry is the outermost rhs_expression. That state
  // does not pop itself when it is the last one, so top() has an element throughout the loop.
  std::vector<state> stack_;
  // This equals the number of entries in stack_ for which opens_level is true. It stays correct
  // only if the stack is changed through push, pop and replace.
  std::size_t depth_ = 0;        // open levels of nesting in stack_
  // This is not lowered when a bracket closes, so projections side by side add up: "[a[*], b[*]]"
  // counts two. It is compared with max_depth_ separately from depth_.
  std::size_t projections_ = 0;  // projections made so far; each nests the rest
  // The index and slice states take an empty buffer to mean that no number was written, so states
  // that fill it must clear it before control moves on.
  std::string buffer_;           // identifiers, numbers and literals being read
  unsigned cp_ = 0;             // the code point of a \u escape
  int hex_left_ = 0;            // its hex digits still to come
  bool low_surrogate_ = false;  // the second half of a surrogate pair
  // An entry is added when a function's "(" is read and removed at its ")", so the back entry
  // belongs to the innermost open call.
  struct call {
    int arity;
    int arguments;
  };
  std::vector<call> calls_;  // the function calls being read

  // The compiler's operator stack: "(" marks (precedence 0) and operators.
  struct pending_operator {
    int precedence;
    bool unary;
    // The position is where the operator was pushed. For "!" that happens before advancing, so it
    // points at the "!" itself and can be used to report it later.
    std::size_t line, column;
  };
  std::vector<pending_operator> operators_;
  // The multi-select hashes being read: how many keys so far, and where the
  // first key was a raw string.
  struct open_hash {
    // What matters is whether this is still zero when a raw string key arrives. The position below
    // is filled in together with first_key_raw and stays 0 otherwise.
    std::size_t keys;
    bool first_key_raw;
    std::size_t line, column;
  };
  std::vector<open_hash> hashes_;
  // The first stranded "!" is remembered here and reported by finish(), not at once, because an
  // ordinary error further on would mean that the expression is never evaluated.
  bool stranded_not_ = false;
  std::size_t stranded_line_ = 0, stranded_column_ = 0;

  // The finding is written before the throw, so the caller has it when the exception arrives; a
  // null pointer means nobody asked. The error carries the current line_ and column_, which some
  // callers first move back to the place to be reported.
  [[noreturn]] void fault(guard_finding kind, jmespath_errc ec) {
    if (finding_) *finding_ = kind;
    throw jsoncons::jmespath::jmespath_error(ec, line_, column_);
  }
  [[noreturn]] void too_deep() {
    if (finding_) *finding_ = guard_finding::too_deep;
    throw jsoncons::jmespath::jmespath_error(
        jsoncons::json_errc::max_nesting_depth_exceeded, line_, column_);
  }
  [[noreturn]] static void stops() { throw compiler_stops(); }

  state& top() { return stack_.back(); }
  void push(state s) {
    stack_.push_back(s);
    if (opens_level(s)) entered();
  }
  void pop() {
    if (opens_level(stack_.back())) --depth_;
    stack_.pop_back();
  }
  // The old state gives up its level before the new one claims its own. Going from key_val_expr to
  // expect_colon at the limit therefore drops the depth by one and restores it, without a false
  // report of too deep nesting.
  void replace(state s) {
    if (opens_level(stack_.back())) --depth_;
    stack_.back() = s;
    if (opens_level(s)) entered();
  }
  // The limit itself is allowed: with a maximum of 2, the third open level throws.
  void entered() {
    if (++depth_ > max_depth_) too_deep();
  }
  void projection() {
    if (++projections_ > max_depth_) too_deep();
  }
  // The column counts bytes, so a multi-byte UTF-8 character moves it by more than one. Line
  // breaks inside strings and literals also pass through here and do not start a new line.
  void advance() {
    ++p_;
    ++column_;
  }
  // One line break or blank is consumed for each call, with "\r\n" taken as a single break. On any
  // other character nothing moves, which expect_in_or_comma relies on since it calls this without
  // testing first.
  void advance_past_space() {
    switch (*p_) {
      case ' ':
      case '\t':
        advance();
        break;
      case '\r':
        if (p_ + 1 < end_ && *(p_ + 1) == '\n') ++p_;
        ++line_;
        column_ = 1;
        ++p_;
        break;
      case '\n':
        ++line_;
        column_ = 1;
        ++p_;
        break;
      default:
        break;
    }
  }
  // The digits must fit into int64_t. The value is thrown away, as the dry run only needs to know
  // whether the conversion works.
  bool valid_integer() const {
    int64_t value = 0;
    return static_cast<bool>(jsoncons::detail::to_integer(buffer_.data(), buffer_.size(), value));
  }
  // Call this only after valid_integer has succeeded: the result of the conversion is ignored
  // here, and value starts at 0.
  bool integer_is_zero() const {
    int64_t value = 0;
    jsoncons::detail::to_integer(buffer_.data(), buffer_.size(), value);
    return value == 0;
  }
  // This replaces the escape state instead of pushing on top of it, so the pop after the fourth
  // digit leads straight back to quoted_string.
  void start_unicode_escape(bool low_surrogate) {
    replace(state::unicode_escape);
    cp_ = 0;
    hex_left_ = 4;
    low_surrogate_ = low_surrogate;
  }
  void push_lparen() { operators_.push_back(pending_operator{0, false, 0, 0}); }
  // Tighter operators on top are popped before a looser one goes in, but not past a "(" mark. In
  // "a || b && c == d && e" the stack holds 9, 8, 6 when the second "&&" arrives: 6 is popped, the
  // equal 8 stays, and the result is 9, 8, 8. A "!" is pushed without popping anything, so "!!a"
  // leaves two entries. The order matters because expression_type looks at whether the top entry
  // is a "!".
  void push_operator(int precedence, bool unary) {
    const bool right_associative = unary;
    const auto above = [&](const pending_operator& top) {
      return precedence > top.precedence || (precedence == top.precedence && right_associative);
    };
    const auto binds_tighter = [&](const pending_operator& top) {
      return precedence < top.precedence || (precedence == top.precedence && right_associative);
    };
    if (!operators_.empty() && operators_.back().precedence != 0 && !binds_tighter(operators_.back())) {
      while (!operators_.empty() && operators_.back().precedence != 0 && above(operators_.back())) {
        operators_.pop_back();
      }
    }
    operators_.push_back(pending_operator{precedence, unary, line_, column_});
  }
  // Operators down to the last "(" go to the output; without one the
  // compiler reports unbalanced parentheses.
  void unwind_rparen() {
    while (!operators_.empty() && operators_.back().precedence != 0) operators_.pop_back();
    if (operators_.empty()) stops();
    operators_.pop_back();
  }
  // Each element of a list or hash has its own "(" mark. The opening bracket pushes the first one,
  // each comma swaps the old mark for a new one, and the closing bracket removes the last.
  void separator() {
    unwind_rparen();
    push_lparen();
  }
  void hex_digit() {
    if (!is_hex(*p_)) stops();
    // The digits arrive from the most significant down: D83D builds up as 0xD, 0xD8, 0xD83,
    // 0xD83D.
    cp_ = cp_ * 16 + hex_value(*p_);
  }

  void loop();

  // At the end of the text the compiler closes what is still open, or
  // reports an error; only a successful compile is ever evaluated.
  void finish() {
    if (stack_.empty()) stops();
    // These states may be cut short by the end of the text because what they have read is already
    // complete. For "foo" the stack is rhs_expression, identifier_or_function_expr,
    // unquoted_string, and the upper two are popped. An open bracket, string or operator leaves
    // another state on top and stops.
    while (stack_.size() > 1) {
      switch (top()) {
        case state::rhs_expression:
        case state::substitute_variable:
        case state::val_expr:
        case state::identifier_or_function_expr:
        case state::unquoted_string:
          pop();
          break;
        default:
          stops();
      }
    }
    // With empty text the loop body does not run and start is still the only state, so that case
    // stops here.
    if (top() != state::rhs_expression) stops();
    if (stranded_not_) {
      line_ = stranded_line_;
      column_ = stranded_column_;
      fault(guard_finding::evaluation_fault, jmespath_errc::syntax_error);
    }
  }
};

// Each pass makes one transition for the current character. Many transitions leave the character
// in place for the state below or the one just pushed; such a step must change the stack, or the
// loop would not end.
void dry_run::loop() {
  push(state::start);
  while (p_ < end_) {
    const char c = *p_;
    switch (top()) {
      case state::start:
        replace(state::rhs_expression);
        push(state::lhs_expression);
        break;

      case state::rhs_expression:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '.':
            advance();
            push(state::sub_expression);
            break;
          case '|':
            advance();
            // The right operand goes under the state that checks the operator's second character,
            // so the operator is finished first. No new rhs_expression is needed, because this one
            // is uncovered again after the operand, and "a || b || c" does not make the stack
            // grow.
            push(state::lhs_expression);
            push(state::expect_pipe_or_or);
            break;
          case '&':
            advance();
            push(state::lhs_expression);
            push(state::expect_and);
            break;
          case '<': case '>': case '=':
            // The character is not consumed here, because comparator_expression looks at it again
            // to choose between "<", ">" and "=".
            push(state::lhs_expression);
            push(state::comparator_expression);
            break;
          case '!':
            advance();
            push(state::lhs_expression);
            push(state::cmp_ne);
            break;
          case '[':
            // After a complete expression a "[" can only start an index, a slice, a filter or a
            // projection, so the multi-select list is not considered as it is in lhs_expression.
            push(state::bracket_specifier);
            advance();
            break;
          case ')':
            // The compiler pops here unconditionally; with nothing below it
            // would go on reading an empty state stack.
            if (stack_.size() == 1) fault(guard_finding::abort, jmespath_errc::unbalanced_parentheses);
            // The ")" is left in place for the state underneath that owns it, such as
            // expect_rparen for a group or argument for a call.
            pop();
            break;
          default:
            // Any other character, such as "," or "]", ends this expression and is passed down
            // unconsumed. At the outermost level nobody is left to take it, so the text is in
            // error.
            if (stack_.size() > 1) {
              pop();
            } else {
              stops();
            }
            break;
        }
        break;

      case state::comparator_expression:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '<':
            advance();
            replace(state::cmp_lt_or_lte);
            break;
          case '>':
            advance();
            replace(state::cmp_gt_or_gte);
            break;
          case '=':
            advance();
            replace(state::cmp_eq);
            break;
          default:
            if (stack_.size() > 1) {
              pop();
            } else {
              stops();
            }
            break;
        }
        break;

      case state::substitute_variable:
        buffer_.clear();
        pop();
        break;

      case state::lhs_expression:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '"':
            replace(state::val_expr);
            push(state::quoted_string);
            advance();
            break;
          case '\'':
            replace(state::raw_string);
            advance();
            break;
          case '`':
            replace(state::literal);
            advance();
            break;
          case '{':
            // The mark and the hashes_ entry are both taken back at the matching "}", so they must
            // be pushed together with the state. That pairing is what makes hashes_.back() the
            // innermost open hash.
            push_lparen();
            hashes_.push_back(open_hash{0, false, 0, 0});
            replace(state::multi_select_hash);
            advance();
            break;
          case '*':
            projection();
            pop();
            advance();
            break;
          case '(':
            advance();
            push_lparen();
            // For "(a)" the name is read by lhs_expression, rhs_expression pops at the ")" without
            // taking it, and expect_rparen then consumes it and drops the operators of the group
            // along with its mark.
            replace(state::expect_rparen);
            push(state::rhs_expression);
            push(state::lhs_expression);
            break;
          case '!':
            // The state stays lhs_expression, so the operand or a further "!" can follow directly.
            push_operator(not_precedence, true);
            advance();
            break;
          case '@':
            advance();
            pop();
            break;
          case '[':
            replace(state::bracket_specifier_or_multi_select_list);
            advance();
            break;
          case '$':
            replace(state::substitute_variable);
            push(state::unquoted_string);
            buffer_.clear();
            advance();
            break;
          default:
            if (!is_identifier_start(c)) stops();
            buffer_.clear();
            replace(state::identifier_or_function_expr);
            push(state::unquoted_string);
            buffer_.push_back(c);
            advance();
            break;
        }
        break;

      case state::sub_expression:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '"':
            replace(state::val_expr);
            push(state::quoted_string);
            advance();
            break;
          case '{':
            push_lparen();
            hashes_.push_back(open_hash{0, false, 0, 0});
            replace(state::multi_select_hash);
            advance();
            break;
          case '*':
            projection();
            pop();
            advance();
            break;
          case '[':
            replace(state::expect_multi_select_list);
            advance();
            break;
          default:
            if (!is_identifier_start(c)) stops();
            buffer_.clear();
            replace(state::identifier_or_function_expr);
            push(state::unquoted_string);
            buffer_.push_back(c);
            advance();
            break;
        }
        break;

      case state::key_expr:
      case state::val_expr:
        buffer_.clear();
        pop();
        break;

      case state::expression_or_expression_type:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '&':
            // From the bottom up these are argument, expression_type, rhs_expression and
            // lhs_expression. expression_type has to run before argument, since argument unwinds
            // the operators that expression_type needs to inspect.
            replace(state::argument);
            push(state::expression_type);
            push(state::rhs_expression);
            push(state::lhs_expression);
            advance();
            break;
          default:
            replace(state::argument);
            push(state::rhs_expression);
            push(state::lhs_expression);
            break;
        }
        break;

      case state::expect_in_or_comma:
        advance_past_space();
        // The text comes from a std::string, so if the step above reached the end this reads the
        // terminating null and ends in stops().
        if (*p_ == ',') {
          replace(state::variable_binding);
          advance();
        } else if (*p_ == 'i' && p_ + 1 < end_ && *(p_ + 1) == 'n') {
          p_ += 2;
          column_ += 2;
          pop();
        } else {
          stops();
        }
        break;

      case state::expect_assign:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '=':
            advance();
            replace(state::expect_in_or_comma);
            push(state::rhs_expression);
            push(state::lhs_expression);
            buffer_.clear();
            break;
          default:
            stops();
        }
        break;

      case state::variable_ref:
        replace(state::expect_assign);
        break;

      case state::variable_binding:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '$':
            replace(state::variable_ref);
            push(state::unquoted_string);
            buffer_.clear();
            advance();
            break;
          default:
            stops();
        }
        break;

      case state::identifier_or_function_expr:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '(': {
            const int arity = function_arity(buffer_);
            if (arity == -2) stops();  // unknown function
            buffer_.clear();
            // A call uses two kinds of marks: this one for the call itself, removed at its ")",
            // and one for each argument, removed in the argument state. An empty call has only the
            // first.
            push_lparen();
            replace(state::function_expression);
            calls_.push_back(call{arity, 0});
            // the compiler looks ahead for an empty argument list
            bool no_arguments = true;
            // If nothing but spaces is left, no_arguments stays true, the call remains open and
            // finish() stops on it.
            for (const char* q = p_ + 1; q < end_; ++q) {
              if (is_space(*q)) continue;
              no_arguments = *q == ')';
              break;
            }
            if (!no_arguments) {
              push_lparen();
              push(state::expression_or_expression_type);
            }
            advance();
            break;
          }
          case '$':
            if (buffer_ != "let") stops();
            // This state will read the body of the "let" after the bindings above it are popped by
            // "in". The "$" is not consumed, because variable_binding expects to read it.
            replace(state::lhs_expression);
            push(state::variable_binding);
            buffer_.clear();
            break;
          default:
            buffer_.clear();
            pop();
            break;
        }
        break;

      case state::function_expression:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case ',':
            push_lparen();
            push(state::expression_or_expression_type);
            advance();
            break;
          case ')': {
            unwind_rparen();
            const call done = calls_.back();
            calls_.pop_back();
            if (done.arity >= 0 && done.arguments != done.arity) stops();
            pop();
            advance();
            break;
          }
          default:
            // The compiler would wait here for ever: nothing consumes c.
            fault(guard_finding::endless_loop, jmespath_errc::syntax_error);
        }
        break;

      case state::argument:
        // Operators of this argument go with its mark, and the "," or ")" is left for
        // function_expression. Any nested call has already removed its own entry, so the count
        // goes to the right call.
        unwind_rparen();
        ++calls_.back().arguments;
        pop();
        break;

      case state::expression_type:
        // The compiler closes `&expr` without taking its operators along; a
        // "!" left on top does harm when evaluated, if the compile succeeds.
        if (!operators_.empty() && operators_.back().unary && !stranded_not_) {
          stranded_not_ = true;
          stranded_line_ = operators_.back().line;
          stranded_column_ = operators_.back().column;
        }
        pop();
        break;

      case state::quoted_string:
        switch (c) {
          case '"':
            pop();
            advance();
            break;
          case '\\':
            push(state::quoted_string_escape_char);
            advance();
            break;
          default:
            // The content is not stored, since no later step looks at it. Escapes still have to be
            // followed, so that an escaped quote does not end the string and a bad escape stops as
            // in the compiler.
            advance();
            break;
        }
        break;

      case state::unquoted_string:
        if (is_space(c)) {
          // A space that ends the name is consumed here, while any other character is left for the
          // state below, which may need it, as with the "(" of a call.
          pop();
          advance_past_space();
        } else if ((c >= '0' && c <= '9') || is_identifier_start(c)) {
          buffer_.push_back(c);
          advance();
        } else {
          pop();
        }
        break;

      case state::raw_string_escape_char:
        pop();
        advance();
        break;

      case state::quoted_string_escape_char:
        switch (c) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            advance();
            pop();
            break;
          case 'u':
            advance();
            start_unicode_escape(false);
            break;
          default:
            stops();
        }
        break;

      case state::unicode_escape:
        hex_digit();
        advance();
        if (--hex_left_ == 0) {
          if (!low_surrogate_ && cp_ >= 0xD800 && cp_ <= 0xDBFF) {
            replace(state::escape_expect_surrogate_pair1);
          } else {
            pop();
          }
        }
        break;
      case state::escape_expect_surrogate_pair1:
        if (c != '\\') stops();
        advance();
        replace(state::escape_expect_surrogate_pair2);
        break;
      case state::escape_expect_surrogate_pair2:
        if (c != 'u') stops();
        advance();
        start_unicode_escape(true);
        break;

      case state::raw_string:
        switch (c) {
          case '\'':
            buffer_.clear();
            pop();
            advance();
            break;
          case '\\':
            push(state::raw_string_escape_char);
            advance();
            break;
          default:
            advance();
            break;
        }
        break;

      case state::literal:
        switch (c) {
          case '`': {
            // The compiler parses the literal here and stops if it is not JSON.
            jsoncons::json_decoder<jsoncons::json> decoder;
            jsoncons::basic_json_reader<char, jsoncons::string_source<char>> reader(buffer_, decoder);
            std::error_code ec;
            reader.read(ec);
            if (ec) stops();
            buffer_.clear();
            pop();
            advance();
            break;
          }
          case '\\':
            if (p_ + 1 >= end_) stops();
            advance();
            // An escaped backtick loses its backslash, as that escape belongs to the literal's
            // quoting. Any other escape keeps both characters, so the JSON parser sees it.
            if (*p_ != '`') buffer_.push_back('\\');
            buffer_.push_back(*p_);
            advance();
            break;
          default:
            buffer_.push_back(c);
            advance();
            break;
        }
        break;

      case state::number:
        if (c == '-') {
          buffer_.push_back(c);
          replace(state::digit);
          advance();
        } else {
          // The sign and the digits are both optional here. In "[:]" this state and digit pop
          // without reading anything, and the empty buffer tells the slice states that the bound
          // was left out.
          replace(state::digit);
        }
        break;

      case state::digit:
        if (c >= '0' && c <= '9') {
          buffer_.push_back(c);
          advance();
        } else {
          pop();
        }
        break;

      case state::bracket_specifier:
        switch (c) {
          case '*':
            projection();
            replace(state::expect_rbracket);
            advance();
            break;
          case ']':
            projection();
            pop();
            advance();
            break;
          case '?':
            // A filter counts twice: as a projection for good, and as an open level until its "]".
            projection();
            push_lparen();
            replace(state::filter);
            push(state::rhs_expression);
            push(state::lhs_expression);
            advance();
            break;
          case ':':
            replace(state::rhs_slice_expression_stop);
            push(state::number);
            advance();
            break;
          case '-': case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9':
            replace(state::index_or_slice_expression);
            push(state::number);
            break;
          default:
            stops();
        }
        break;

      case state::bracket_specifier_or_multi_select_list:
        switch (c) {
          case '*':
            if (p_ + 1 >= end_) stops();
            // "[*]" is a projection while "[*.a]" is a list whose first element starts with "*".
            // The "*" is not consumed in either case, so the state that reads it next counts the
            // projection once.
            if (*(p_ + 1) == ']') {
              replace(state::bracket_specifier);
            } else {
              push_lparen();
              replace(state::multi_select_list);
              push(state::rhs_expression);
              push(state::lhs_expression);
            }
            break;
          case ']': case '?': case ':': case '-': case '0': case '1': case '2':
          case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            replace(state::bracket_specifier);
            break;
          default:
            push_lparen();
            replace(state::multi_select_list);
            push(state::rhs_expression);
            push(state::lhs_expression);
            break;
        }
        break;

      case state::expect_multi_select_list:
        switch (c) {
          case ']': case '?': case ':': case '-': case '0': case '1': case '2':
          case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            // No break is needed before the next label, because stops() does not return.
            stops();
          case '*':
            projection();
            replace(state::expect_rbracket);
            advance();
            break;
          default:
            push_lparen();
            replace(state::multi_select_list);
            push(state::rhs_expression);
            push(state::lhs_expression);
            break;
        }
        break;

      case state::multi_select_hash:
        switch (c) {
          case '*': case ']': case '?': case ':': case '-': case '0': case '1':
          case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            // The compiler would wait here for ever: nothing consumes c.
            fault(guard_finding::endless_loop, jmespath_errc::expected_key);
          default:
            // Nothing is consumed, so key_val_expr sees the same character and skips leading
            // spaces. An empty "{}" ends there, as "}" cannot start a key.
            replace(state::key_val_expr);
            break;
        }
        break;

      case state::index_or_slice_expression:
        switch (c) {
          case ']':
            if (buffer_.empty()) {
              projection();
            } else {
              if (!valid_integer()) stops();
              buffer_.clear();
            }
            pop();
            advance();
            break;
          case ':':
            if (!buffer_.empty()) {
              if (!valid_integer()) stops();
              buffer_.clear();
            }
            replace(state::rhs_slice_expression_stop);
            push(state::number);
            advance();
            break;
          default:
            stops();
        }
        break;

      case state::rhs_slice_expression_stop:
        // Each number is checked when the delimiter after it is reached. In "[0:10:2]" the 0 is
        // checked at the first colon, the 10 here and the 2 in the step state; clearing the buffer
        // each time keeps the numbers from running together.
        if (!buffer_.empty()) {
          if (!valid_integer()) stops();
          buffer_.clear();
        }
        switch (c) {
          case ']':
            projection();
            pop();
            advance();
            break;
          case ':':
            replace(state::rhs_slice_expression_step);
            push(state::number);
            advance();
            break;
          default:
            stops();
        }
        break;

      case state::rhs_slice_expression_step:
        if (!buffer_.empty()) {
          // The order matters: integer_is_zero is meaningful only for text that converts. A step
          // of 0 stops, while a step left out skips this test.
          if (!valid_integer() || integer_is_zero()) stops();
          buffer_.clear();
        }
        if (c != ']') stops();
        projection();
        buffer_.clear();
        pop();
        advance();
        break;

      case state::expect_rbracket:
        if (c != ']') stops();
        pop();
        advance();
        break;

      case state::expect_rparen:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case ')':
            advance();
            unwind_rparen();
            pop();
            break;
          default:
            stops();
        }
        break;

      case state::key_val_expr:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case '"':
            ++hashes_.back().keys;
            replace(state::expect_colon);
            push(state::key_expr);
            push(state::quoted_string);
            advance();
            break;
          case '\'':
            // The old count is tested, so only the first key qualifies: "{'a': b}" is recorded
            // with the column of the opening quote, 2, while in "{a: b, 'c': d}" the count is
            // already 1.
            if (hashes_.back().keys++ == 0) {
              hashes_.back().first_key_raw = true;
              hashes_.back().line = line_;
              hashes_.back().column = column_;
            }
            replace(state::expect_colon);
            push(state::raw_string);
            advance();
            break;
          default:
            if (!is_identifier_start(c)) stops();
            ++hashes_.back().keys;
            replace(state::expect_colon);
            push(state::key_expr);
            push(state::unquoted_string);
            buffer_.push_back(c);
            advance();
            break;
        }
        break;

      case state::cmp_lt_or_lte:
      case state::cmp_gt_or_gte:
        push_operator(comparison_precedence, false);
        // "<" and "<=" share one precedence, as do ">" and ">=", so the operator is pushed before
        // the optional "=" is looked at.
        if (c == '=') advance();
        pop();
        break;

      case state::cmp_eq:
      case state::cmp_ne:
        if (c != '=') stops();
        push_operator(equality_precedence, false);
        pop();
        advance();
        break;

      case state::expect_pipe_or_or:
        // A single "|" pushes no operator. The character after it is left for the lhs_expression
        // that waits below.
        if (c == '|') {
          push_operator(or_precedence, false);
          advance();
        }
        pop();
        break;

      case state::expect_and:
        if (c != '&') stops();
        push_operator(and_precedence, false);
        pop();
        advance();
        break;

      case state::multi_select_list:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case ',':
            separator();
            // Unlike the first element, later ones get no rhs_expression of their own. That is why
            // this state itself handles a "[", "." or "|" that follows an element; an "&&" there
            // stops.
            push(state::lhs_expression);
            advance();
            break;
          case '[':
            push(state::lhs_expression);
            break;
          case '.':
            push(state::sub_expression);
            advance();
            break;
          case '|':
            advance();
            push(state::lhs_expression);
            push(state::expect_pipe_or_or);
            break;
          case ']':
            unwind_rparen();
            pop();
            advance();
            break;
          default:
            stops();
        }
        break;

      case state::filter:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case ']':
            unwind_rparen();
            pop();
            advance();
            break;
          default:
            stops();
        }
        break;

      case state::expect_rbrace:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case ',':
            separator();
            replace(state::key_val_expr);
            advance();
            break;
          case '[':
          case '{':
            // A hash value is read without an rhs_expression, so what follows it arrives here. The
            // bracket is not consumed, because lhs_expression must see it to choose its next
            // state.
            push(state::lhs_expression);
            break;
          case '.':
            push(state::sub_expression);
            advance();
            break;
          case '}': {
            unwind_rparen();
            // Closing looks back for each key's token; with the first key raw
            // it goes on past the hash.
            const open_hash closed = hashes_.back();
            hashes_.pop_back();
            if (closed.first_key_raw) {
              // The reported position is moved back from the "}" to the raw key that caused the
              // finding.
              line_ = closed.line;
              column_ = closed.column;
              fault(guard_finding::invalid_read, jmespath_errc::expected_key);
            }
            pop();
            advance();
            break;
          }
          default:
            stops();
        }
        break;

      case state::expect_colon:
        switch (c) {
          case ' ': case '\t': case '\r': case '\n':
            advance_past_space();
            break;
          case ':':
            replace(state::expect_rbrace);
            push(state::lhs_expression);
            advance();
            break;
          default:
            stops();
        }
        break;
    }
  }
}

}  // namespace

// The finding is reset first, so a value from an earlier call cannot be mistaken for this one's.
// It stays none when the compiler would report an error of its own, so a normal return does not
// mean that the expression is valid; the real compile still has to decide that.
void guard_expression(const std::string& path, guard_finding* finding) {
  if (finding) *finding = guard_finding::none;
  dry_run(path, max_expression_depth, finding).run();
}
