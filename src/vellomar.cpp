#include "vellomar.h"

#include <cstring>
#include <stdexcept>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

#include "expression.h"
#include "library_functions.h"

namespace {

using vellomar::sorted_json;

// The writer's nesting limit. jsoncons 1.x does not report a deeper result
// cleanly (an internal assertion escapes), so it is checked before writing.
constexpr int max_result_depth = 1024;

bool nested_deeper_than(const sorted_json& value, int levels) {
  if (value.is_array()) {
    if (levels == 0) return true;
    for (const auto& item : value.array_range()) {
      if (nested_deeper_than(item, levels - 1)) return true;
    }
  } else if (value.is_object()) {
    if (levels == 0) return true;
    for (const auto& member : value.object_range()) {
      if (nested_deeper_than(member.value(), levels - 1)) return true;
    }
  }
  return false;
}

bool holds_big_integer(const sorted_json& value) {
  if (vellomar::is_big_integer(value)) return true;
  if (value.is_array()) {
    for (const auto& item : value.array_range()) {
      if (holds_big_integer(item)) return true;
    }
  } else if (value.is_object()) {
    for (const auto& member : value.object_range()) {
      if (holds_big_integer(member.value())) return true;
    }
  }
  return false;
}

bool literal_holds_big_integer(const vellomar::parsed_expression& parsed) {
  for (const vellomar::token& t : parsed.tokens) {
    if (t.kind != vellomar::token_kind::literal) continue;
    std::size_t digits = 0;
    for (std::size_t i = t.begin; i < t.end; ++i) {
      digits = parsed.source[i] >= '0' && parsed.source[i] <= '9' ? digits + 1 : 0;
      if (digits >= 19) return true;
    }
  }
  return false;
}


bool calls_merge_without_arguments(const vellomar::node& n) {
  if (n.kind == vellomar::node_kind::function && n.text == "merge" && n.children.empty()) return true;
  for (const auto& child : n.children) {
    if (calls_merge_without_arguments(child)) return true;
  }
  return false;
}

// Compiles `text`, the library's form of the parsed expression. The
// library's own errors (an unknown function, a wrong number of arguments)
// point into that text; they are moved back to the same place in the
// user's text.
jsoncons::jmespath::jmespath_expression<sorted_json> compile(const vellomar::parsed_expression& parsed,
                                                             const std::string& text,
                                                             const std::vector<std::size_t>& origins) {
  try {
#if VELLOMAR_LIBRARY_FUNCTIONS
    return jsoncons::jmespath::make_expression<sorted_json>(text, vellomar::registered_functions());
#else
    return jsoncons::jmespath::make_expression<sorted_json>(text);
#endif
  } catch (const jsoncons::jmespath::jmespath_error& e) {
    // Releases before 1.3 refuse `merge()` while compiling (later ones get
    // a form of their own); the language makes it an evaluation error.
    if (calls_merge_without_arguments(parsed.root)) {
      throw jsoncons::jmespath::jmespath_error(jsoncons::jmespath::jmespath_errc::invalid_arity);
    }
    if (e.line() != 1 || e.column() == 0) throw;
    const std::size_t at = e.column() - 1;
    const std::size_t offset = at < origins.size() ? origins[at] : parsed.source.size();
    const vellomar::position where = vellomar::source_position(parsed, offset);
    throw jsoncons::jmespath::jmespath_error(e.code(), where.line, where.column);
  }
}

// The text handed to the library for `parsed`, once the release check has
// found it safe; `parsed` is the user's expression or, with `to_user`
// mapping its bytes back to the user's, another text of it. Where the check
// refuses, a form that fails loudly where it is left out may be what the
// release cannot evaluate safely: the copies that let reverse() and sort()
// take any array ("Not an array" without them), then `||` and `&&` that
// evaluate one side only (an error of the other side).
std::string checked_library_text(const vellomar::parsed_expression& user, const vellomar::parsed_expression& parsed,
                                 const std::vector<std::size_t>* to_user, std::vector<std::size_t>& origins,
                                 vellomar::loud_forms& forms, bool own_comparisons) {
  auto text_of = [&] {
    std::string text = vellomar::library_text(parsed, &origins, nullptr, forms, own_comparisons);
    if (to_user != nullptr) {
      for (std::size_t& at : origins) at = at < to_user->size() ? (*to_user)[at] : user.source.size();
    }
    return text;
  };
  std::string text = text_of();
  for (bool vellomar::loud_forms::*form : {&vellomar::loud_forms::copy_items, &vellomar::loud_forms::short_circuit}) {
    try {
      vellomar::check_release_safety(user, text, origins);
      return text;
    } catch (const std::invalid_argument&) {
      forms.*form = false;
      std::string without = text_of();
      // a form the expression does not hold leaves the text as it was
      if (without == text) forms.*form = true;
      text = std::move(without);
    }
  }
  vellomar::check_release_safety(user, text, origins);
  return text;
}

// Where the release refuses the user's text, a hash that selects from a
// value the evaluation made may be what it cannot free safely: the same
// expression with such hashes making the value anew is tried before
// refusing. `parsed` is the user's expression or, with `to_user` mapping
// its bytes back to the user's, a part of it.
std::string safe_library_text(const vellomar::parsed_expression& user, const vellomar::parsed_expression& parsed,
                              const std::vector<std::size_t>* to_user, std::vector<std::size_t>& origins,
                              vellomar::loud_forms& forms, bool own_comparisons) {
  try {
    return checked_library_text(user, parsed, to_user, origins, forms, own_comparisons);
  } catch (const std::invalid_argument&) {
    std::vector<std::size_t> reselected_to_user;
    const std::string reselected =
        vellomar::release_frees_in_order() ? vellomar::reselect_hashes(parsed, reselected_to_user) : "";
    if (reselected.empty()) throw;
    if (to_user != nullptr) {
      for (std::size_t& at : reselected_to_user) at = at < to_user->size() ? (*to_user)[at] : user.source.size();
    }
    try {
      const vellomar::parsed_expression again = vellomar::parse_expression(reselected, vellomar::library_has_variables());
      vellomar::loud_forms again_forms;
      std::string text =
          checked_library_text(user, again, &reselected_to_user, origins, again_forms, own_comparisons);
      forms = again_forms;
      return text;
    } catch (const std::exception&) {
      // the refusal of the user's own text says where the fault is
    }
    throw;
  }
}

// Without the form of `||` and `&&` that evaluates one side only, a type
// error may come from the side the language leaves alone: the error says so.
sorted_json evaluate(jsoncons::jmespath::jmespath_expression<sorted_json>& expression, const sorted_json& document,
                     bool short_circuit) {
  try {
    return expression.evaluate(document);
  } catch (const jsoncons::jmespath::jmespath_error& e) {
    if (short_circuit || !vellomar::release_evaluates_both_sides() ||
        e.code() != jsoncons::jmespath::jmespath_errc::invalid_type) {
      throw;
    }
    throw std::runtime_error(std::string(e.what()) + " (jsoncons " + vellomar::library_release() +
                             " cannot evaluate `||` and `&&` here one side only: the error may come from a side"
                             " the language leaves unevaluated)");
  }
}

// JMESPath's truth: null, false, and an empty string, array or object are
// false.
bool is_true(const sorted_json& value) {
  if (value.is_null()) return false;
  if (value.is_bool()) return value.as_bool();
  if (value.is_string()) return !value.as_string_view().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Whether `n` holds `||` or `&&` with a call on its right side.
bool holds_short_circuit(const vellomar::node& n) {
  if ((n.kind == vellomar::node_kind::or_expression || n.kind == vellomar::node_kind::and_expression) &&
      vellomar::holds_call(n.children[1])) {
    return true;
  }
  for (const vellomar::node& child : n.children) {
    if (holds_short_circuit(child)) return true;
  }
  return false;
}

// A text standing for part of the user's expression, with a map from its
// bytes to the user's.
struct part_text {
  std::string text;
  std::vector<std::size_t> to_user;

  void add_source(const vellomar::parsed_expression& user, std::size_t begin, std::size_t end) {
    text += user.source.substr(begin, end - begin);
    for (std::size_t at = begin; at < end; ++at) to_user.push_back(at);
  }
  void add(const std::string& inserted, std::size_t at) {
    text += inserted;
    to_user.insert(to_user.end(), inserted.size(), at);
  }
};

// The text of `n`, each of `operands` (its children, in order) written as
// the corresponding item of `replacements`.
part_text text_with_operands(const vellomar::parsed_expression& user, const vellomar::node& n,
                             const std::vector<const vellomar::node*>& operands,
                             const std::vector<std::string>& replacements) {
  part_text out;
  std::size_t at = user.tokens[n.first].begin;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const std::size_t begin = user.tokens[operands[i]->first].begin;
    out.add_source(user, at, begin);
    out.add(replacements[i], begin);
    at = user.tokens[operands[i]->last].end;
  }
  out.add_source(user, at, user.tokens[n.last].end);
  out.to_user.push_back(user.tokens[n.last].end);
  return out;
}

// Evaluates a text of part of the user's expression on `current`, in the
// library's form of it.
sorted_json evaluate_text(const vellomar::parsed_expression& user, const part_text& part, const sorted_json& current,
                          bool own_comparisons) {
  const vellomar::parsed_expression parsed = vellomar::parse_expression(part.text, vellomar::library_has_variables());
  std::vector<std::size_t> origins;
  vellomar::loud_forms forms;
  const std::string library_text = safe_library_text(user, parsed, &part.to_user, origins, forms, own_comparisons);
  auto expression = compile(user, library_text, origins);
  return evaluate(expression, current, forms.short_circuit);
}

bool is_selection_chain(vellomar::node_kind kind) {
  using vellomar::node_kind;
  return kind == node_kind::index || kind == node_kind::slice || kind == node_kind::flatten ||
         kind == node_kind::list_projection || kind == node_kind::value_projection || kind == node_kind::filter;
}

sorted_json evaluate_in_steps(const vellomar::parsed_expression& user, const vellomar::node& n,
                              const sorted_json& current, bool own_comparisons);

// `n` with each operand (all but expression arguments) evaluated in steps
// on `current`, and the rest of its text on a list of their values.
sorted_json evaluate_operands(const vellomar::parsed_expression& user, const vellomar::node& n,
                              const sorted_json& current, bool own_comparisons) {
  std::vector<const vellomar::node*> operands;
  std::vector<std::string> replacements;
  sorted_json values(jsoncons::json_array_arg);
  for (const vellomar::node& child : n.children) {
    if (child.kind == vellomar::node_kind::expression_type) continue;
    replacements.push_back("@[" + std::to_string(operands.size()) + "]");
    operands.push_back(&child);
    values.push_back(evaluate_in_steps(user, child, current, own_comparisons));
  }
  return evaluate_text(user, text_with_operands(user, n, operands, replacements), values, own_comparisons);
}

// Evaluates `n`, part of the user's expression, on `current`, step by step
// down to each `||` and `&&` that holds a call, as the language does: the
// left side, then the right side where the left side's value says so.
// Above them, each step is a part evaluated on the current node (an
// operand, a list item, a hash value, an argument) or on the value of one
// (the right side of a pipe or a dot, what follows the left side of an
// index, slice or projection); the rest is evaluated whole, in the
// library's form of its text.
sorted_json evaluate_in_steps(const vellomar::parsed_expression& user, const vellomar::node& n,
                              const sorted_json& current, bool own_comparisons) {
  using vellomar::node_kind;
  auto step = [&](const vellomar::node& part, const sorted_json& on) {
    return evaluate_in_steps(user, part, on, own_comparisons);
  };
  auto rest_on = [&](const vellomar::node& left, const sorted_json& value) {
    return evaluate_text(user, text_with_operands(user, n, {&left}, {"@"}), value, own_comparisons);
  };
  if (holds_short_circuit(n)) {
    switch (n.kind) {
      case node_kind::or_expression:
      case node_kind::and_expression: {
        sorted_json left = step(n.children[0], current);
        if (is_true(left) == (n.kind == node_kind::or_expression)) return left;
        return step(n.children[1], current);
      }
      case node_kind::pipe:
        return step(n.children[1], step(n.children[0], current));
      case node_kind::subexpression: {
        const sorted_json left = step(n.children[0], current);
        // what follows a dot is read as it is there (`.[*]` is a list)
        return holds_short_circuit(n.children[1]) ? step(n.children[1], left) : rest_on(n.children[0], left);
      }
      case node_kind::list:
      case node_kind::hash:
        // a multi-select of null is null, and nothing in it is evaluated
        return current.is_null() ? current : evaluate_operands(user, n, current, own_comparisons);
      case node_kind::not_expression:
      case node_kind::comparison:
      case node_kind::function:
        return evaluate_operands(user, n, current, own_comparisons);
      default:
        if (is_selection_chain(n.kind)) {
          // the chain on the value of what it starts from (an implicit
          // current node, as in `[?a]` or `*`, holds nothing)
          const vellomar::node* left = &n.children[0];
          while (is_selection_chain(left->kind)) left = &left->children[0];
          if (holds_short_circuit(*left)) return rest_on(*left, step(*left, current));
        }
    }
  }
  return evaluate_text(user, text_with_operands(user, n, {}, {}), current, own_comparisons);
}

// Whether `||` and `&&` are evaluated step by step: where the release
// evaluates both sides and cannot evaluate the form that runs one side
// only. Variables are bound by the text around them, so an expression with
// any is evaluated whole.
bool evaluates_in_steps(const vellomar::parsed_expression& parsed, const vellomar::loud_forms& forms) {
  if (forms.short_circuit || !vellomar::release_evaluates_both_sides()) return false;
  for (const vellomar::token& t : parsed.tokens) {
    if (t.kind == vellomar::token_kind::variable) return false;
  }
  return true;
}

}  // namespace

std::string cpp_jmespath(std::string data, std::string path) {
  const jsoncons::basic_json_decode_options<char> options;
  sorted_json document = sorted_json::parse(data, options);
  const vellomar::parsed_expression parsed =
      vellomar::parse_expression(path, vellomar::library_has_variables());
  std::vector<std::size_t> origins;
  vellomar::check_result_growth(parsed);
  // Integers beyond 64 bits are strings to jsoncons's functions, and some
  // releases abort comparing one with a string: where the release takes
  // functions of the module's own, those that compare values are its own
  // for a document or literal that holds one; elsewhere such a comparison
  // is refused.
  const bool compares = vellomar::release_aborts_on_big_integers(parsed) ||
                        (vellomar::release_takes_library_functions() && vellomar::compares_values(parsed.root));
  const bool big_integers = compares && (literal_holds_big_integer(parsed) || holds_big_integer(document));
  const bool own_comparisons = big_integers && vellomar::release_takes_library_functions();
  vellomar::loud_forms forms;
  const std::string library_text = safe_library_text(parsed, parsed, nullptr, origins, forms, own_comparisons);
  auto expression = compile(parsed, library_text, origins);
  if (big_integers && !own_comparisons) {
    throw std::invalid_argument("Not evaluated: jsoncons " + vellomar::library_release() +
                                " aborts comparing an integer beyond 64 bits with a string");
  }
  // The whole text is compiled first, so that its errors come out whatever
  // is evaluated.
  sorted_json result = evaluates_in_steps(parsed, forms)
                           ? evaluate_in_steps(parsed, parsed.root, document, own_comparisons)
                           : evaluate(expression, document, forms.short_circuit);
  if (nested_deeper_than(result, max_result_depth)) {
    throw jsoncons::ser_error(jsoncons::json_errc::max_nesting_depth_exceeded);
  }
  std::string text = result.as_string();
  // R strings end at the first NUL; only a bare string result can hold one
  // (the writer escapes it everywhere else).
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    throw std::runtime_error("String result contains an embedded NUL");
  }
  return text;
}

std::string cpp_version() { return vellomar::library_release(); }
