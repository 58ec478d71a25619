#include "vellomar.h"

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

namespace {
// Objects keep their members ordered by key, so output is deterministic.
using sorted_json = jsoncons::basic_json<char, jsoncons::sorted_policy>;
}  // namespace

std::string cpp_jmespath(std::string data, std::string path) {
  const jsoncons::basic_json_decode_options<char> options;
  sorted_json document = sorted_json::parse(data, options);
  sorted_json result = jsoncons::jmespath::search(document, path);
  return result.as_string();
}

std::string cpp_version() {
  return std::to_string(JSONCONS_VERSION_MAJOR) + "." +
         std::to_string(JSONCONS_VERSION_MINOR) + "." +
         std::to_string(JSONCONS_VERSION_PATCH);
}
