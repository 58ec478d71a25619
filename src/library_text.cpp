// The text of a parsed expression as jsoncons should read it.
//
// jsoncons misreads some well-formed expressions: operators in a hash value
// or a list item ("Expected }"), an expression-type argument with an
// operator in it (`&a == b` trips an internal assertion, `&!a` reads freed
// memory), white space inside brackets, comparisons chained without
// parentheses (it binds `<` tighter than `==`), and `||`, `&&` or a
// comparison beside a pipe (it binds `|` tighter than those). Each is
// handed over in a form the language defines as the same expression: the
// part in parentheses, white space between tokens dropped, and indices
// written in plain decimal.
#include <algorithm>
#include <vector>

#include "expression.h"

namespace vellomar {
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

class rewriter {
 public:
  explicit rewriter(const parsed_expression& e)
      : e_(e), opens_(e.tokens.size()), closes_(e.tokens.size(), 0) {}

  std::string run(std::vector<std::size_t>* origins) {
    mark(e_.root);
    std::string out;
    std::vector<std::size_t> from;
    auto emit = [&](const std::string& text, std::size_t origin) {
      out += text;
      from.insert(from.end(), text.size(), origin);
    };
    for (std::size_t i = 0; i + 1 < e_.tokens.size(); ++i) {
      const token& t = e_.tokens[i];
      if (!out.empty() && needs_space(out.back(), first_char(i))) emit(" ", t.begin);
      // the outermost first
      std::sort(opens_[i].begin(), opens_[i].end(),
                [](const opening& a, const opening& b) { return a.last > b.last; });
      for (const opening& o : opens_[i]) emit(o.text, t.begin);
      // A number may come out shorter than it was written.
      const std::string text = token_text(i);
      out += text;
      for (std::size_t k = 0; k < text.size(); ++k) from.push_back(t.begin + std::min(k, t.end - t.begin - 1));
      for (int k = 0; k < closes_[i]; ++k) emit(")", t.end - 1);
    }
    if (origins != nullptr) *origins = std::move(from);
    return out;
  }

 private:
  struct opening {
    std::size_t last;  // the last token of what it opens
    const char* text;
  };

  void enclose(const node& n, const char* text, int closings) {
    if (n.kind == node_kind::identity) return;
    opens_[n.first].push_back({n.last, text});
    closes_[n.last] += closings;
  }
  void wrap(const node& n) { enclose(n, "(", 1); }
  // not_null() of a value is that value; its argument in parentheses, as
  // jsoncons before 1.0 fails an assertion on `f(a || b)`
  void pass_through(const node& n) { enclose(n, "not_null((", 2); }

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

  void mark(const node& n) {
    // a projection in parentheses ends there, where jsoncons carries it on
    // into what follows (`(a[*]).b`)
    if (n.kind == node_kind::subexpression || n.kind == node_kind::index ||
        ((n.kind == node_kind::list_projection || n.kind == node_kind::value_projection ||
          n.kind == node_kind::filter) && n.children[0].kind != node_kind::identity)) {
      const node& left = n.children[0];
      if (is_projection(left) && e_.tokens[left.first].kind == token_kind::lparen) pass_through(left);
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
    for (const node& child : n.children) mark(child);
  }

  std::string token_text(std::size_t i) const {
    const token& t = e_.tokens[i];
    std::string text = e_.source.substr(t.begin, t.end - t.begin);
    // Leading zeros would make the library read an index as octal.
    return t.kind == token_kind::number ? plain_decimal(text) : text;
  }

  char first_char(std::size_t i) const {
    return opens_[i].empty() ? e_.source[e_.tokens[i].begin] : opens_[i].front().text[0];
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
  std::vector<std::vector<opening>> opens_;
  std::vector<int> closes_;
};

void describe_into(const node& n, std::string& out, bool meaning) {
  if (meaning && n.kind == node_kind::function && n.text == "not_null" && n.children.size() == 1) {
    describe_into(n.children[0], out, meaning);
    return;
  }
  static const char* const kinds[] = {
      "identity", "current", "field", "literal", "variable", "index", "slice",
      "list_projection", "value_projection", "flatten", "filter", "subexpression", "pipe",
      "or", "and", "not", "comparison", "function", "expression_type", "list", "hash", "let"};
  out += '(';
  out += kinds[static_cast<int>(n.kind)];
  if (!n.text.empty() || n.kind == node_kind::field) out += " \"" + n.text + "\"";
  for (const std::string& name : n.names) out += " " + name + ":";
  for (const node& child : n.children) {
    out += ' ';
    describe_into(child, out, meaning);
  }
  out += ')';
}

}  // namespace

std::string library_text(const parsed_expression& expression, std::vector<std::size_t>* origins) {
  return rewriter(expression).run(origins);
}

std::string describe(const node& tree) {
  std::string out;
  describe_into(tree, out, false);
  return out;
}

std::string describe_meaning(const node& tree) {
  std::string out;
  describe_into(tree, out, true);
  return out;
}

}  // namespace vellomar
