// Checks a JMESPath expression, before jsoncons compiles it, for the inputs
// on which the library's compiler would abort, loop for ever, or build an
// expression nested deep enough to overflow the stack. Those throw a
// jsoncons::jmespath::jmespath_error with line and column; every other
// expression passes untouched, and the library reports its own errors.
#ifndef VELLOMAR_EXPRESSION_GUARD_H
#define VELLOMAR_EXPRESSION_GUARD_H

#include <cstddef>
#include <string>

// Most levels of nesting (function calls, multi-select lists and hashes,
// filters) and most projections an expression may hold. A level costs about
// 450 bytes of stack at -O2 and 1 KB at -O0, so this stays under 1 MB.
constexpr std::size_t max_expression_depth = 1024;

void guard_expression(const std::string& path);

#endif
