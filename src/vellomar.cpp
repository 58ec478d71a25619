#include "vellomar.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

#include "expression.h"

namespace {

// Objects keep their members ordered by key, so output is deterministic.
using sorted_json = jsoncons::basic_json<char, jsoncons::sorted_policy>;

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
  if (value.is_array()) {
    for (const auto& item : value.array_range()) {
      if (holds_big_integer(item)) return true;
    }
  } else if (value.is_object()) {
    for (const auto& member : value.object_range()) {
      if (holds_big_integer(member.value())) return true;
    }
  }
  return value.is_string() && value.tag() == jsoncons::semantic_tag::bigint;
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

// jsoncons takes functions of the caller's own from 1.3 (measured on 1.3.2);
// release_takes_library_functions() says the same to the rewriter.
#define VELLOMAR_LIBRARY_FUNCTIONS \
  (JSONCONS_VERSION_MAJOR > 1 || (JSONCONS_VERSION_MAJOR == 1 && JSONCONS_VERSION_MINOR >= 3))

#if VELLOMAR_LIBRARY_FUNCTIONS
using parameter = jsoncons::jmespath::parameter<sorted_json>;

// merge() as the language defines it, for releases whose own keeps an
// earlier value. Values are copied whole: the result outlives the
// evaluation's temporaries that an argument may point into.
sorted_json merge_in_order(jsoncons::span<const parameter> arguments,
                           jsoncons::jmespath::eval_context<sorted_json>&, std::error_code& ec) {
  sorted_json merged(jsoncons::json_object_arg);
  for (const parameter& argument : arguments) {
    if (!argument.is_value() || !argument.value().is_object()) {
      ec = jsoncons::jmespath::jmespath_errc::invalid_type;
      return sorted_json::null();
    }
    for (const auto& member : argument.value().object_range()) {
      merged.insert_or_assign(member.key(), deep_copy(member.value()));
    }
  }
  return merged;
}

bool equal(const sorted_json& a, const sorted_json& b);

// Numbers by value: integers exactly, anything else as doubles. An integer
// beyond 64 bits is its digits, never equal to one within them.
bool equal_numbers(const sorted_json& a, const sorted_json& b) {
  // a number the library keeps as its text (an integer beyond 64 bits)
  const bool a_big = !a.is_int64() && !a.is_uint64() && !a.is_double();
  const bool b_big = !b.is_int64() && !b.is_uint64() && !b.is_double();
  if (a_big && b_big) return a.as_string_view() == b.as_string_view();
  if ((a_big && !b.is_double()) || (b_big && !a.is_double())) return false;
  if (a.is_int64() && b.is_int64()) return a.as<std::int64_t>() == b.as<std::int64_t>();
  if (a.is_uint64() && b.is_uint64()) return a.as<std::uint64_t>() == b.as<std::uint64_t>();
  if (!a.is_double() && !b.is_double()) {
    // one of each: equal only where both are the same non-negative integer
    const bool a_negative = a.is_int64() && a.as<std::int64_t>() < 0;
    const bool b_negative = b.is_int64() && b.as<std::int64_t>() < 0;
    return !a_negative && !b_negative && a.as<std::uint64_t>() == b.as<std::uint64_t>();
  }
  return a.as_double() == b.as_double();
}

// Members of both objects in key order (the objects keep it), pairwise.
bool equal_objects(const sorted_json& a, const sorted_json& b) {
  if (a.size() != b.size()) return false;
  auto left = a.object_range(), right = b.object_range();
  auto j = right.begin();
  for (auto i = left.begin(); i != left.end(); ++i, ++j) {
    if (i->key() != j->key() || !equal(i->value(), j->value())) return false;
  }
  return true;
}

// The language's equality: values of one type with the same value, arrays
// item by item, objects member by member. A null is a null, whether the
// evaluation made it or points to one.
bool equal(const sorted_json& a, const sorted_json& b) {
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && equal_numbers(a, b);
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_bool() || b.is_bool()) return a.is_bool() && b.is_bool() && a.as_bool() == b.as_bool();
  if (a.is_string() || b.is_string()) {
    return a.is_string() && b.is_string() && a.as_string_view() == b.as_string_view();
  }
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    auto left = a.array_range(), right = b.array_range();
    return std::equal(left.begin(), left.end(), right.begin(), equal);
  }
  return a.is_object() && b.is_object() && equal_objects(a, b);
}

sorted_json equal_values(jsoncons::span<const parameter> arguments,
                         jsoncons::jmespath::eval_context<sorted_json>&, std::error_code& ec) {
  if (arguments.size() != 2 || !arguments[0].is_value() || !arguments[1].is_value()) {
    ec = jsoncons::jmespath::jmespath_errc::invalid_type;
    return sorted_json::null();
  }
  return sorted_json(equal(arguments[0].value(), arguments[1].value()));
}

// --- the functions that compare values, as the language defines them ---

using context = jsoncons::jmespath::eval_context<sorted_json>;

void invalid_type(std::error_code& ec) { ec = jsoncons::jmespath::jmespath_errc::invalid_type; }

bool is_text(const sorted_json& v) { return v.is_string() && !v.is_number(); }

// Numbers in order: native ones exactly where both are integers, an
// integer beyond 64 bits by its digits against another, beyond every
// native integer, and as a double against a double.
int compare_numbers(const sorted_json& a, const sorted_json& b) {
  const bool a_big = !a.is_int64() && !a.is_uint64() && !a.is_double();
  const bool b_big = !b.is_int64() && !b.is_uint64() && !b.is_double();
  if (a_big || b_big) {
    if (a.is_double() || b.is_double()) {
      const double x = a.as_double(), y = b.as_double();
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    const int a_sign = a_big ? (a.as_string_view()[0] == '-' ? -1 : 1) : 0;
    const int b_sign = b_big ? (b.as_string_view()[0] == '-' ? -1 : 1) : 0;
    if (!a_big) return -b_sign;
    if (!b_big) return a_sign;
    if (a_sign != b_sign) return a_sign < b_sign ? -1 : 1;
    const auto x = a.as_string_view(), y = b.as_string_view();
    const int magnitude = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
    return a_sign * (magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0));
  }
  if (!a.is_double() && !b.is_double()) {
    const bool a_negative = a.is_int64() && a.as<std::int64_t>() < 0;
    const bool b_negative = b.is_int64() && b.as<std::int64_t>() < 0;
    if (a_negative || b_negative) {
      if (!a_negative || !b_negative) return a_negative ? -1 : 1;
      const std::int64_t x = a.as<std::int64_t>(), y = b.as<std::int64_t>();
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    const std::uint64_t x = a.as<std::uint64_t>(), y = b.as<std::uint64_t>();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  const double x = a.as_double(), y = b.as_double();
  return x < y ? -1 : (y < x ? 1 : 0);
}

// Two numbers or two strings in order; `comparable` is false for any other
// pair, which the language does not order.
int compare_keys(const sorted_json& a, const sorted_json& b, bool& comparable) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  if (is_text(a) && is_text(b)) {
    const int c = a.as_string_view().compare(b.as_string_view());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  comparable = false;
  return 0;
}

// Whether `items` are all numbers or all strings.
bool of_one_sortable_type(const std::vector<sorted_json>& items) {
  if (items.empty()) return true;
  const bool numbers = items[0].is_number();
  return std::all_of(items.begin(), items.end(), [&](const sorted_json& v) {
    return numbers ? v.is_number() : is_text(v);
  });
}

// The array argument's items, copied whole; false where it is not an array.
bool items_of(const parameter& argument, std::vector<sorted_json>& items) {
  if (!argument.is_value() || !argument.value().is_array()) return false;
  for (const auto& item : argument.value().array_range()) items.push_back(deep_copy(item));
  return true;
}

// The key of every item, by the expression-type argument.
bool keys_of(const std::vector<sorted_json>& items, const parameter& key, context& c, std::error_code& ec,
             std::vector<sorted_json>& keys) {
  if (!key.is_expression()) return false;
  for (const sorted_json& item : items) {
    keys.push_back(deep_copy(key.expression().evaluate(item, c, ec)));
    if (ec) return false;
  }
  return of_one_sortable_type(keys);
}

sorted_json array_of(std::vector<sorted_json> items) {
  sorted_json out(jsoncons::json_array_arg);
  for (sorted_json& item : items) out.push_back(std::move(item));
  return out;
}

sorted_json sort_values(jsoncons::span<const parameter> arguments, context&, std::error_code& ec) {
  std::vector<sorted_json> items;
  if (!items_of(arguments[0], items) || !of_one_sortable_type(items)) {
    invalid_type(ec);
    return sorted_json::null();
  }
  bool comparable = true;
  std::stable_sort(items.begin(), items.end(), [&](const sorted_json& a, const sorted_json& b) {
    return compare_keys(a, b, comparable) < 0;
  });
  return array_of(std::move(items));
}

sorted_json sort_by_key(jsoncons::span<const parameter> arguments, context& c, std::error_code& ec) {
  std::vector<sorted_json> items, keys;
  if (!items_of(arguments[0], items) || !keys_of(items, arguments[1], c, ec, keys)) {
    if (!ec) invalid_type(ec);
    return sorted_json::null();
  }
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  bool comparable = true;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_keys(keys[a], keys[b], comparable) < 0;
  });
  std::vector<sorted_json> sorted;
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  return array_of(std::move(sorted));
}

// The first item whose key is greatest (`sign` 1) or least (-1).
sorted_json pick_by(const std::vector<sorted_json>& items, const std::vector<sorted_json>& keys, int sign) {
  if (items.empty()) return sorted_json::null();
  std::size_t best = 0;
  bool comparable = true;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (sign * compare_keys(keys[i], keys[best], comparable) > 0) best = i;
  }
  return items[best];
}

sorted_json pick_value(jsoncons::span<const parameter> arguments, std::error_code& ec, int sign) {
  std::vector<sorted_json> items;
  if (!items_of(arguments[0], items) || !of_one_sortable_type(items)) {
    invalid_type(ec);
    return sorted_json::null();
  }
  return pick_by(items, items, sign);
}

sorted_json pick_by_key(jsoncons::span<const parameter> arguments, context& c, std::error_code& ec, int sign) {
  std::vector<sorted_json> items, keys;
  if (!items_of(arguments[0], items) || !keys_of(items, arguments[1], c, ec, keys)) {
    if (!ec) invalid_type(ec);
    return sorted_json::null();
  }
  return pick_by(items, keys, sign);
}

sorted_json max_value(jsoncons::span<const parameter> a, context&, std::error_code& ec) { return pick_value(a, ec, 1); }
sorted_json min_value(jsoncons::span<const parameter> a, context&, std::error_code& ec) { return pick_value(a, ec, -1); }
sorted_json max_by_key(jsoncons::span<const parameter> a, context& c, std::error_code& ec) {
  return pick_by_key(a, c, ec, 1);
}
sorted_json min_by_key(jsoncons::span<const parameter> a, context& c, std::error_code& ec) {
  return pick_by_key(a, c, ec, -1);
}

// The absolute value of a number: -2^63 becomes 2^63 (an unsigned 64-bit
// integer), and an integer beyond 64 bits loses its sign.
sorted_json abs_value(jsoncons::span<const parameter> arguments, context&, std::error_code& ec) {
  if (!arguments[0].is_value() || !arguments[0].value().is_number()) {
    invalid_type(ec);
    return sorted_json::null();
  }
  const sorted_json& x = arguments[0].value();
  if (x.is_uint64()) return sorted_json(x.as<std::uint64_t>());
  if (x.is_int64()) {
    const std::int64_t v = x.as<std::int64_t>();
    if (v >= 0) return sorted_json(v);
    return sorted_json(static_cast<std::uint64_t>(-(v + 1)) + 1u);
  }
  if (x.is_double()) return sorted_json(std::fabs(x.as_double()));
  const auto digits = x.as_string_view();
  const std::size_t start = !digits.empty() && digits[0] == '-' ? 1 : 0;
  return sorted_json(std::string(digits.substr(start)), jsoncons::semantic_tag::bigint);
}

// An item equal to `search`, or in a string the text `search`.
sorted_json contains_value(jsoncons::span<const parameter> arguments, context&, std::error_code& ec) {
  if (!arguments[0].is_value() || !arguments[1].is_value()) {
    invalid_type(ec);
    return sorted_json::null();
  }
  const sorted_json& subject = arguments[0].value();
  const sorted_json& search = arguments[1].value();
  if (subject.is_array()) {
    const auto items = subject.array_range();
    return sorted_json(std::any_of(items.begin(), items.end(), [&](const sorted_json& v) { return equal(v, search); }));
  }
  if (is_text(subject)) {
    return sorted_json(is_text(search) && subject.as_string_view().find(search.as_string_view()) != std::string::npos);
  }
  invalid_type(ec);
  return sorted_json::null();
}

const jsoncons::jmespath::custom_functions<sorted_json>& library_functions() {
  static const jsoncons::jmespath::custom_functions<sorted_json> functions = [] {
    jsoncons::jmespath::custom_functions<sorted_json> f;
    f.register_function("merge_in_order", jsoncons::optional<std::size_t>(), merge_in_order);
    f.register_function("equal_values", 2, equal_values);
    f.register_function("abs_value", 1, abs_value);
    f.register_function("contains_value", 2, contains_value);
    f.register_function("max_value", 1, max_value);
    f.register_function("max_by_key", 2, max_by_key);
    f.register_function("min_value", 1, min_value);
    f.register_function("min_by_key", 2, min_by_key);
    f.register_function("sort_values", 1, sort_values);
    f.register_function("sort_by_key", 2, sort_by_key);
    return f;
  }();
  return functions;
}
#endif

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
    return jsoncons::jmespath::make_expression<sorted_json>(text, library_functions());
#else
    return jsoncons::jmespath::make_expression<sorted_json>(text);
#endif
  } catch (const jsoncons::jmespath::jmespath_error& e) {
    // Releases before 1.x refuse `merge()` while compiling; the language
    // makes it an evaluation error.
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

// The text handed to the library, once the release check has found it
// safe. Where it does not, a form that fails loudly where it is left out
// may be what the release cannot evaluate safely: the copies that let
// reverse() and sort() take any array ("Not an array" without them), then
// `||` and `&&` that evaluate one side only (an error of the other side).
std::string safe_library_text(const vellomar::parsed_expression& parsed, std::vector<std::size_t>& origins,
                              vellomar::loud_forms& forms, bool own_comparisons) {
  std::string text = vellomar::library_text(parsed, &origins, nullptr, forms, own_comparisons);
  for (bool vellomar::loud_forms::*form : {&vellomar::loud_forms::copy_items, &vellomar::loud_forms::short_circuit}) {
    try {
      vellomar::check_release_safety(parsed, text, origins);
      return text;
    } catch (const std::invalid_argument&) {
      forms.*form = false;
      std::string without = vellomar::library_text(parsed, &origins, nullptr, forms, own_comparisons);
      // a form the expression does not hold leaves the text as it was
      if (without == text) forms.*form = true;
      text = std::move(without);
    }
  }
  vellomar::check_release_safety(parsed, text, origins);
  return text;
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
                        (vellomar::release_takes_library_functions() && vellomar::calls_comparing_function(parsed.root));
  const bool big_integers = compares && (literal_holds_big_integer(parsed) || holds_big_integer(document));
  const bool own_comparisons = big_integers && vellomar::release_takes_library_functions();
  vellomar::loud_forms forms;
  const std::string library_text = safe_library_text(parsed, origins, forms, own_comparisons);
  auto expression = compile(parsed, library_text, origins);
  if (big_integers && !own_comparisons) {
    throw std::invalid_argument("Not evaluated: jsoncons " + vellomar::library_release() +
                                " aborts comparing an integer beyond 64 bits with a string");
  }
  sorted_json result = evaluate(expression, document, forms.short_circuit);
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
