// A one-line rendering of a parsed tree without the calls of `not_null()`
// with one argument that the rewrite adds: what the text handed to the
// library must parse back to, for the fuzz targets' checks.
#ifndef VELLOMAR_FUZZ_DESCRIBE_MEANING_H
#define VELLOMAR_FUZZ_DESCRIBE_MEANING_H

#include <string>

#include "expression.h"

namespace vellomar {

inline void describe_into(const node& n, std::string& out) {
  if (n.kind == node_kind::function && n.text == "not_null" && n.children.size() == 1) {
    describe_into(n.children[0], out);
    return;
  }
  static const char* const kinds[] = {
      "identity", "current", "field", "literal", "variable", "index", "slice",
      "list_projection", "value_projection", "flatten", "filter", "subexpression", "pipe",
      "or", "and", "not", "comparison", "function", "expression_type", "list", "hash", "let"};
  out += '(';
  out += kinds[static_cast<int>(n.kind)];
  if (!n.text.empty() || n.kind == node_kind::field) out += " \"" + n.text + "\"";
  for (const std::string& name : n.names) out += " " + name + ":";
  for (const node& child : n.children) {
    out += ' ';
    describe_into(child, out);
  }
  out += ')';
}

inline std::string describe_meaning(const node& tree) {
  std::string out;
  describe_into(tree, out);
  return out;
}

}  // namespace vellomar

#endif
