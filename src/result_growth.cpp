// How many copies of the document an expression's result can hold.
//
// A multi-select list or hash evaluates every item against the same input,
// and whatever follows it in a pipe, sub-expression or projection runs on
// every copy, so chained selections multiply: each `[@, @][].` doubles the
// result, and forty of them ask for 2^40 copies. jsoncons cannot be
// interrupted, so such an expression is refused before it runs.
//
// Each node is given the size of its input (in copies of the document) and
// answers the size of its result. Selections (names, indices, slices,
// filters, flattening, wildcards) give at most their input; literals,
// booleans and numbers give nothing; the items of a list or hash add up,
// except that items starting with different names read disjoint parts of
// the input, so only the largest such group counts; functions that write
// their input as text (`to_string`) can double it by escaping.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "expression.h"

namespace vellomar {
namespace {

using size = std::uint64_t;

size add(size a, size b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
size multiply(size a, size b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

bool returns_scalar(const std::string& name) {
  const function_signature* f = find_function(name);
  return f != nullptr && f->scalar_result;
}

bool contains_variable(const node& n) {
  if (n.kind == node_kind::variable) return true;
  return std::any_of(n.children.begin(), n.children.end(), contains_variable);
}

// The name an item starts with (`a` in `a.b[0]`), or "" when the item may
// reach beyond that part of its input.
std::string leading_name(const node& item) {
  if (contains_variable(item)) return "";
  const node* n = &item;
  for (;;) {
    switch (n->kind) {
      case node_kind::field:
        return n->text;
      case node_kind::subexpression:
      case node_kind::pipe:
      case node_kind::list_projection:
      case node_kind::value_projection:
      case node_kind::filter:
      case node_kind::index:
      case node_kind::slice:
      case node_kind::flatten:
        n = &n->children.front();
        break;
      default:
        return "";
    }
  }
}

class growth {
 public:
  explicit growth(const parsed_expression& e)
      : expression_(e), limit_(std::max<size>(max_result_growth, e.source.size())) {}

  void run() { visit(expression_.root, 1); }

 private:
  size visit(const node& n, size input) {
    const size result = evaluate(n, input);
    if (result > limit_) {
      const token& t = expression_.tokens[n.first];
      throw std::length_error("Expression can repeat its input more than " +
                              std::to_string(max_result_growth) + " times at line " +
                              std::to_string(t.line) + " and column " + std::to_string(t.column));
    }
    return result;
  }

  // The input of whatever runs on a result: a literal or a number still
  // counts as one copy when something repeats it.
  size then(const node& left, const node& right, size input) {
    return visit(right, std::max<size>(visit(left, input), 1));
  }

  size evaluate(const node& n, size input) {
    const auto& c = n.children;
    switch (n.kind) {
      case node_kind::identity:
      case node_kind::current:
      case node_kind::field:
        return input;
      case node_kind::literal:
        return 0;
      case node_kind::variable: {
        auto it = variables_.find(n.text);
        return it == variables_.end() ? 0 : it->second;
      }
      case node_kind::index:
      case node_kind::slice:
      case node_kind::flatten:
        return visit(c[0], input);
      case node_kind::subexpression:
      case node_kind::pipe:
      case node_kind::list_projection:
      case node_kind::value_projection:
        return then(c[0], c[1], input);
      case node_kind::filter: {
        const size selected = std::max<size>(visit(c[0], input), 1);
        visit(c[1], selected);
        return visit(c[2], selected);
      }
      case node_kind::or_expression:
      case node_kind::and_expression:
        return std::max(visit(c[0], input), visit(c[1], input));
      case node_kind::not_expression:
        visit(c[0], input);
        return 0;
      case node_kind::comparison:
        visit(c[0], input);
        visit(c[1], input);
        return 0;
      case node_kind::expression_type:
        return visit(c[0], input);
      case node_kind::list:
      case node_kind::hash:
        return items(c, input);
      case node_kind::function:
        return function(n, input);
      case node_kind::let:
        return let(n, input);
    }
    return input;
  }

  size items(const std::vector<node>& items, size input) {
    size shared = 0;
    std::map<std::string, size> by_name;
    for (const node& item : items) {
      const size s = visit(item, input);
      const std::string name = leading_name(item);
      if (name.empty()) {
        shared = add(shared, s);
      } else {
        by_name[name] = add(by_name[name], s);
      }
    }
    size largest = 0;
    for (const auto& group : by_name) largest = std::max(largest, group.second);
    return add(shared, largest);
  }

  size function(const node& call, size input) {
    size arguments = 0;
    for (const node& argument : call.children) {
      if (argument.kind != node_kind::expression_type) arguments = add(arguments, visit(argument, input));
    }
    // An expression-type argument runs on every element of the others.
    size per_element = 0;
    for (const node& argument : call.children) {
      if (argument.kind == node_kind::expression_type) {
        per_element = add(per_element, visit(argument, std::max<size>(arguments, 1)));
      }
    }
    const std::string& name = call.text;
    if (returns_scalar(name)) return 0;
    if (name == "to_string") return multiply(arguments, 2);
    if (name == "map") return per_element;
    if (name == "sort_by" || name == "max_by" || name == "min_by") return arguments;
    return add(arguments, per_element);
  }

  size let(const node& n, size input) {
    const auto saved = variables_;
    for (std::size_t i = 0; i < n.names.size(); ++i) {
      variables_[n.names[i]] = visit(n.children[i], input);
    }
    const size result = visit(n.children.back(), input);
    variables_ = saved;
    return result;
  }

  const parsed_expression& expression_;
  const size limit_;
  std::map<std::string, size> variables_;
};

}  // namespace

void check_result_growth(const parsed_expression& expression) { growth(expression).run(); }

}  // namespace vellomar
