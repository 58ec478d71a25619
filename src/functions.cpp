// The 26 standard functions of JMESPath, as the language defines them.
#include <algorithm>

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

}  // namespace

const function_signature* find_function(const std::string& name) {
  const auto& table = signatures();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const function_signature& f) { return name == f.name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace vellomar
