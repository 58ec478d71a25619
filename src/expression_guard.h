// Checks a JMESPath expression, before jsoncons compiles it, for the inputs
// on which the library's compiler would abort, loop for ever, build an
// expression nested deep enough to overflow the stack, or read memory it
// does not own while compiling or evaluating. Those throw a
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

// Which kind of input the guard refused, for tools that compare the package
// with the library alone.
enum class guard_finding {
  none,
  abort,             // an unmatched ")" would corrupt the heap
  endless_loop,      // the compiler would never consume the next character
  too_deep,          // nesting beyond max_expression_depth
  evaluation_fault,  // a "!" the compiler strands in `&expr`, read when evaluated
  invalid_read,      // a hash whose first key is raw corrupts the token list
};

void guard_expression(const std::string& path, guard_finding* finding = nullptr);

#endif
