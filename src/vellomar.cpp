#include "vellomar.h"

#include <cstring>
#include <stdexcept>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

#include "expression_guard.h"
#include "result_growth.h"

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

}  // namespace

std::string cpp_jmespath(std::string data, std::string path) {
  const jsoncons::basic_json_decode_options<char> options;
  sorted_json document = sorted_json::parse(data, options);
  guard_expression(path);
  // Compiling first, as search() does, lets the library report its own errors
  // before the growth check reads the expression.
  auto expression = jsoncons::jmespath::make_expression<sorted_json>(path);
  check_result_growth(path);
  sorted_json result = expression.evaluate(document);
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

std::string cpp_version() {
  return std::to_string(JSONCONS_VERSION_MAJOR) + "." +
         std::to_string(JSONCONS_VERSION_MINOR) + "." +
         std::to_string(JSONCONS_VERSION_PATCH);
}
