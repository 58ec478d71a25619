// The JSON type the module evaluates with, and the functions of the module's
// own that the library is given with each expression.
#ifndef VELLOMAR_LIBRARY_FUNCTIONS_H
#define VELLOMAR_LIBRARY_FUNCTIONS_H

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

// The library takes functions of the caller's own from 1.3 (measured on
// 1.3.2); release_takes_library_functions() says the same to the rewriter.
#define VELLOMAR_LIBRARY_FUNCTIONS \
  (JSONCONS_VERSION_MAJOR > 1 || (JSONCONS_VERSION_MAJOR == 1 && JSONCONS_VERSION_MINOR >= 3))

namespace vellomar {

// Objects keep their members ordered by key, so output is deterministic.
using sorted_json = jsoncons::basic_json<char, jsoncons::sorted_policy>;

#if VELLOMAR_LIBRARY_FUNCTIONS
// Each of library_functions() (expression.h), by name.
const jsoncons::jmespath::custom_functions<sorted_json>& registered_functions();
#endif

// An integer beyond 64 bits, which the library keeps as its digits.
bool is_big_integer(const sorted_json& value);

}  // namespace vellomar

#endif
