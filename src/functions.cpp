// The 26 standard functions of JMESPath, as the language defines them.
#include <algorithm>

#include <jsoncons/json.hpp>

#include "expression.h"

namespace vellomar {

namespace {

const std::vector<function_signature>& signatures() {
  static const std::vector<function_signature> table = {
      {"abs", 1, 1, true, {"number"}},
      {"avg", 1, 1, true, {"array-number"}},
      {"ceil", 1, 1, true, {"number"}},
      {"contains", 2, 2, true, {"array|string", "any"}},
      {"ends_with", 2, 2, true, {"string", "string"}},
      {"floor", 1, 1, true, {"number"}},
      {"join", 2, 2, false, {"string", "array-string"}},
      {"keys", 1, 1, false, {"object"}},
      {"length", 1, 1, true, {"string|array|object"}},
      {"map", 2, 2, false, {"expression", "array"}},
      {"max", 1, 1, false, {"array-number|array-string"}},
      {"max_by", 2, 2, false, {"array", "expression"}},
      // merge() with no arguments is an error of evaluation, not of the text
      {"merge", 0, -1, false, {"object"}},
      {"min", 1, 1, false, {"array-number|array-string"}},
      {"min_by", 2, 2, false, {"array", "expression"}},
      {"not_null", 1, -1, false, {"any"}},
      {"reverse", 1, 1, false, {"string|array"}},
      {"sort", 1, 1, false, {"array-number|array-string"}},
      {"sort_by", 2, 2, false, {"array", "expression"}},
      {"starts_with", 2, 2, true, {"string", "string"}},
      {"sum", 1, 1, true, {"array-number"}},
      {"to_array", 1, 1, false, {"any"}},
      {"to_number", 1, 1, true, {"any"}},
      {"to_string", 1, 1, false, {"any"}},
      {"type", 1, 1, true, {"any"}},
      {"values", 1, 1, false, {"object"}},
  };
  return table;
}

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

const function_signature* find_function(const std::string& name) {
  const auto& table = signatures();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const function_signature& f) { return name == f.name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace vellomar
