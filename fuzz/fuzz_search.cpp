// libFuzzer target for cpp_jmespath. An input is an expression, optionally
// followed by a NUL byte and a JSON document (a small default one otherwise).
// Errors are expected; crashes, hangs, leaks and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "vellomar.h"

namespace {
const char* const default_document =
    R"({"a": {"b": [1, 2, {"c": "x"}]}, "people": [{"name": "Ann", "age": 31}, {"name": "Bob", "age": 19}], "n": null})";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  std::string path = input.substr(0, cut);
  std::string document = cut == std::string::npos ? default_document : input.substr(cut + 1);
  try {
    cpp_jmespath(std::move(document), std::move(path));
  } catch (const std::exception&) {
  }
  return 0;
}
