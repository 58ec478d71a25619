// Functions of the module's own, registered with every expression where
// the library takes them: the rewriter calls them where a release's standard
// function answers otherwise than the language (see library_functions() in
// expression.h for their signatures).
#include "library_functions.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expression.h"

namespace vellomar {

#if VELLOMAR_LIBRARY_FUNCTIONS
namespace {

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

// merge() called with no objects; its one argument is the current node,
// which makes the library evaluate it only where it is reached.
sorted_json merge_without_objects(jsoncons::span<const parameter>, jsoncons::jmespath::eval_context<sorted_json>&,
                                  std::error_code& ec) {
  ec = jsoncons::jmespath::jmespath_errc::invalid_arity;
  return sorted_json::null();
}

bool equal(const sorted_json& a, const sorted_json& b);

// Numbers by value: integers exactly, anything else as doubles. An integer
// beyond 64 bits is its digits, never equal to one within them.
bool equal_numbers(const sorted_json& a, const sorted_json& b) {
  const bool a_big = is_big_integer(a), b_big = is_big_integer(b);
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
  const bool a_big = is_big_integer(a), b_big = is_big_integer(b);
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

// Two numbers, or two strings, in order (callers check that the values
// are of one of those types).
int compare_keys(const sorted_json& a, const sorted_json& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  const int c = a.as_string_view().compare(b.as_string_view());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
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
  std::stable_sort(items.begin(), items.end(),
                   [](const sorted_json& a, const sorted_json& b) { return compare_keys(a, b) < 0; });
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
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return compare_keys(keys[a], keys[b]) < 0; });
  std::vector<sorted_json> sorted;
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  return array_of(std::move(sorted));
}

// The first item whose key is greatest (`sign` 1) or least (-1).
sorted_json pick_by(const std::vector<sorted_json>& items, const std::vector<sorted_json>& keys, int sign) {
  if (items.empty()) return sorted_json::null();
  std::size_t best = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (sign * compare_keys(keys[i], keys[best]) > 0) best = i;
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

// floor() or ceil() of a number, by `round`: an integer is itself (one
// beyond 64 bits included), and a double rounds to an integer, written as
// one where it fits 64 bits, as the language's numbers are.
sorted_json rounded_value(jsoncons::span<const parameter> arguments, std::error_code& ec, double (*round)(double)) {
  if (!arguments[0].is_value() || !arguments[0].value().is_number()) {
    invalid_type(ec);
    return sorted_json::null();
  }
  const sorted_json& x = arguments[0].value();
  if (!x.is_double()) return x;
  const double rounded = round(x.as_double());
  // -2^63 <= rounded < 2^63, so the cast is exact
  if (rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0) {
    return sorted_json(static_cast<std::int64_t>(rounded));
  }
  return sorted_json(rounded);
}

sorted_json floor_value(jsoncons::span<const parameter> a, context&, std::error_code& ec) {
  return rounded_value(a, ec, [](double v) { return std::floor(v); });
}
sorted_json ceil_value(jsoncons::span<const parameter> a, context&, std::error_code& ec) {
  return rounded_value(a, ec, [](double v) { return std::ceil(v); });
}

// The sum of an array of numbers: of integers an integer, as long as it
// fits 64 bits; otherwise, and with any other number, a double as
// jsoncons's own gives.
sorted_json sum_value(jsoncons::span<const parameter> arguments, context&, std::error_code& ec) {
  if (!arguments[0].is_value() || !arguments[0].value().is_array()) {
    invalid_type(ec);
    return sorted_json::null();
  }
  const sorted_json& numbers = arguments[0].value();
  std::int64_t whole = 0;
  bool integers = true;
  double sum = 0;
  for (const auto& x : numbers.array_range()) {
    if (!x.is_number()) {
      invalid_type(ec);
      return sorted_json::null();
    }
    sum += x.as_double();
    if (integers && x.is_int64()) {
      integers = !__builtin_add_overflow(whole, x.as<std::int64_t>(), &whole);
    } else {
      integers = false;
    }
  }
  return integers ? sorted_json(whole) : sorted_json(sum);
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

}  // namespace

const jsoncons::jmespath::custom_functions<sorted_json>& registered_functions() {
  using implementation = sorted_json (*)(jsoncons::span<const parameter>, context&, std::error_code&);
  static const std::pair<const char*, implementation> implementations[] = {
      {"merge_in_order", merge_in_order}, {"merge_without_objects", merge_without_objects}, {"equal_values", equal_values}, {"abs_value", abs_value}, {"sum_value", sum_value},
      {"floor_value", floor_value},       {"ceil_value", ceil_value},
      {"contains_value", contains_value}, {"max_value", max_value},       {"max_by_key", max_by_key},
      {"min_value", min_value},           {"min_by_key", min_by_key},     {"sort_values", sort_values},
      {"sort_by_key", sort_by_key}};
  // every function of the table, with the table's number of arguments; one
  // without an implementation is a fault of the build, found at once
  static const jsoncons::jmespath::custom_functions<sorted_json> functions = [] {
    jsoncons::jmespath::custom_functions<sorted_json> f;
    for (const function_signature& signature : library_functions()) {
      const auto* found = std::find_if(std::begin(implementations), std::end(implementations),
                                       [&](const std::pair<const char*, implementation>& i) {
                                         return std::string(i.first) == signature.name;
                                       });
      if (found == std::end(implementations)) {
        throw std::logic_error(std::string("no implementation of the library function ") + signature.name);
      }
      const jsoncons::optional<std::size_t> arity =
          signature.min_arguments == signature.max_arguments
              ? jsoncons::optional<std::size_t>(static_cast<std::size_t>(signature.max_arguments))
              : jsoncons::optional<std::size_t>();
      f.register_function(signature.name, arity, found->second);
    }
    return f;
  }();
  return functions;
}
#endif

bool is_big_integer(const sorted_json& value) {
  return value.is_number() && !value.is_int64() && !value.is_uint64() && !value.is_double();
}

}  // namespace vellomar
