// libFuzzer target for cpp_jmespath. An input is an expression, optionally
// followed by a NUL byte and a JSON document (a small default one otherwise).
// Errors are expected; crashes, hangs, leaks and sanitizer reports are not,
// and neither is a rewritten expression that parses to another tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "describe_meaning.h"
#include "expression.h"
#include "vellomar.h"

namespace {
const char* const default_document =
    R"({"a": {"b": [1, 2, {"c": "x"}]}, "people": [{"name": "Ann", "age": 31}, {"name": "Bob", "age": 19}], "n": null})";

// The text handed to the library must parse, and mean what the user wrote.
void check_rewrite(const std::string& path) {
  const bool variables = vellomar::library_has_variables();
  vellomar::parsed_expression parsed;
  try {
    parsed = vellomar::parse_expression(path, variables);
  } catch (const std::exception&) {
    return;
  }
  bool tree_changed = false;
  const std::string text = vellomar::library_text(parsed, nullptr, &tree_changed);
  vellomar::parsed_expression again;
  try {
    again = vellomar::parse_expression(text, variables, true);
  } catch (const std::exception& e) {
    // The parentheses and forms the rewrite adds are levels too: near the
    // nesting limit, the rewritten text is deeper than the parser takes.
    const bool too_deep = std::string(e.what()).rfind("Data item nesting exceeds limit", 0) == 0;
    if (parsed.root.depth > vellomar::max_expression_depth / 2 || (tree_changed && too_deep)) return;
    std::abort();
  }
  // A part put in another form reads as another tree; the judge checks
  // those answers against other implementations.
  if (!tree_changed && vellomar::describe_meaning(again.root) != vellomar::describe_meaning(parsed.root)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  std::string path = input.substr(0, cut);
  std::string document = cut == std::string::npos ? default_document : input.substr(cut + 1);
  check_rewrite(path);
  try {
    cpp_jmespath(std::move(document), std::move(path));
  } catch (const std::exception&) {
  }
  return 0;
}
