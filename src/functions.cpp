// The 26 standard functions of JMESPath, as the language defines them.
#include <algorithm>

#include <jsoncons/json.hpp>

#include "expression.h"

namespace vellomar {

// name, arguments (least, most), scalar result, argument kinds, what it
// returns (for the help), compares values, copies an argument, builds an
// array or object
const std::vector<function_signature>& standard_functions() {
  static const std::vector<function_signature> table = {
      {"abs", 1, 1, true, {"number"}, "number", false, false, false},
      {"avg", 1, 1, true, {"array-number"}, "number", false, false, false},
      {"ceil", 1, 1, true, {"number"}, "number", false, false, false},
      {"contains", 2, 2, true, {"array|string", "any"}, "boolean", true, false, false},
      {"ends_with", 2, 2, true, {"string", "string"}, "boolean", false, false, false},
      {"floor", 1, 1, true, {"number"}, "number", false, false, false},
      {"join", 2, 2, false, {"string", "array-string"}, "string", false, false, false},
      {"keys", 1, 1, false, {"object"}, "array of strings", false, false, true},
      {"length", 1, 1, true, {"string|array|object"}, "number", false, false, false},
      {"map", 2, 2, false, {"expression", "array"}, "array", false, false, true},
      {"max", 1, 1, false, {"array-number|array-string"}, "number or string", true, false, false},
      {"max_by", 2, 2, false, {"array", "expression"}, "element", true, false, false},
      // merge() with no arguments is an error of evaluation, not of the text
      {"merge", 0, -1, false, {"object"}, "object", false, true, true},
      {"min", 1, 1, false, {"array-number|array-string"}, "number or string", true, false, false},
      {"min_by", 2, 2, false, {"array", "expression"}, "element", true, false, false},
      {"not_null", 1, -1, false, {"any"}, "the first argument not null", false, false, false},
      {"reverse", 1, 1, false, {"string|array"}, "string or array", false, true, true},
      {"sort", 1, 1, false, {"array-number|array-string"}, "array", true, true, true},
      {"sort_by", 2, 2, false, {"array", "expression"}, "array", true, true, true},
      {"starts_with", 2, 2, true, {"string", "string"}, "boolean", false, false, false},
      {"sum", 1, 1, true, {"array-number"}, "number", false, false, false},
      {"to_array", 1, 1, false, {"any"}, "array", false, true, true},
      {"to_number", 1, 1, true, {"any"}, "number or null", false, false, false},
      {"to_string", 1, 1, false, {"any"}, "string", false, false, false},
      {"type", 1, 1, true, {"any"}, "string", false, false, false},
      {"values", 1, 1, false, {"object"}, "array", false, true, true},
  };
  return table;
}

const std::vector<function_signature>& library_functions() {
  static const std::vector<function_signature> table = {
      // merge() as the language defines it: a later object's value replaces
      // an earlier one's
      {"merge_in_order", 1, -1, false, {"object"}, "object", false, true, true},
      // merge() of no objects, an error wherever it is evaluated: the
      // library's own raises it also where the language never evaluates it
      {"merge_without_objects", 1, 1, false, {"any"}, "object", false, false, false},
      // abs() of any number, the least 64-bit integer and those beyond 64
      // bits included
      {"abs_value", 1, 1, true, {"number"}, "number", false, false, false},
      // floor() and ceil() that give integers, and take those beyond 64 bits
      {"floor_value", 1, 1, true, {"number"}, "number", false, false, false},
      {"ceil_value", 1, 1, true, {"number"}, "number", false, false, false},
      // sum() that adds integers as integers
      {"sum_value", 1, 1, true, {"array-number"}, "number", false, false, false},
      // `==` as the language defines it
      {"equal_values", 2, 2, true, {"any", "any"}, "boolean", false, false, false},
      // the functions that compare values, for documents that hold an
      // integer beyond 64 bits, which some releases abort comparing
      {"contains_value", 2, 2, true, {"array|string", "any"}, "boolean", false, false, false},
      {"max_value", 1, 1, false, {"array-number|array-string"}, "number or string", false, false, false},
      {"max_by_key", 2, 2, false, {"array", "expression"}, "element", false, false, false},
      {"min_value", 1, 1, false, {"array-number|array-string"}, "number or string", false, false, false},
      {"min_by_key", 2, 2, false, {"array", "expression"}, "element", false, false, false},
      {"sort_values", 1, 1, false, {"array-number|array-string"}, "array", false, true, true},
      {"sort_by_key", 2, 2, false, {"array", "expression"}, "array", false, true, true},
  };
  return table;
}

namespace {

bool value_is(const jsoncons::json& value, const std::string& kind) {
  if (kind == "any") return true;
  if (kind == "number") return value.is_number();
  if (kind == "string") return value.is_string();
  if (kind == "object") return value.is_object();
  if (kind == "array") return value.is_array();
  if (kind.compare(0, 6, "array-") == 0) {
    if (!value.is_array()) return false;
    const std::string item = kind.substr(6);
    for (const auto& element : value.array_range()) {
      if (!value_is(element, item)) return false;
    }
    return true;
  }
  return false;  // an expression type
}

}  // namespace

bool literal_fits(const std::string& json, bool raw_string, const std::string& kinds) {
  jsoncons::json value;
  if (raw_string) {
    value = jsoncons::json("");
  } else {
    try {
      value = jsoncons::json::parse(json);
    } catch (const std::exception&) {
      return true;
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = kinds.find('|', start);
    if (value_is(value, kinds.substr(start, bar - start))) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

const char* own_comparison(const std::string& name) {
  static const std::pair<const char*, const char*> own[] = {
      {"contains", "contains_value"}, {"max", "max_value"},     {"max_by", "max_by_key"}, {"min", "min_value"},
      {"min_by", "min_by_key"},       {"sort", "sort_values"}, {"sort_by", "sort_by_key"}};
  for (const auto& pair : own) {
    if (name == pair.first) return pair.second;
  }
  return nullptr;
}

const function_signature* find_function(const std::string& name, bool library_names) {
  const auto named = [&](const function_signature& f) { return name == f.name; };
  const auto& table = standard_functions();
  const auto it = std::find_if(table.begin(), table.end(), named);
  if (it != table.end()) return &*it;
  if (!library_names) return nullptr;
  const auto& own = library_functions();
  const auto at = std::find_if(own.begin(), own.end(), named);
  return at == own.end() ? nullptr : &*at;
}

}  // namespace vellomar
