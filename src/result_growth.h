// Bounds how many copies of its input an expression can put in its result.
//
// A multi-select list or hash evaluates each of its items against the same
// input, and whatever follows it in a pipe, sub-expression or projection runs
// on every copy, so chained selections multiply: each `[@, @][].` doubles the
// result. jsoncons evaluates such results as shared references, then copies,
// compares or writes them in full, so twenty-odd doublings of a short
// expression take seconds and forty take longer than anyone waits, with no
// way to interrupt them. The check reads the structure of an expression that
// has compiled and refuses it when that factor can pass the limit.
#ifndef VELLOMAR_RESULT_GROWTH_H
#define VELLOMAR_RESULT_GROWTH_H

#include <cstdint>
#include <string>

// Most copies of its input an expression may produce (sums of many items are
// allowed up to the expression's length, which they cannot exceed). The
// fuzzer's build lowers it so that legal but multiplying inputs finish
// within its timeout.
#ifndef VELLOMAR_MAX_RESULT_GROWTH
#define VELLOMAR_MAX_RESULT_GROWTH 65536
#endif
constexpr std::uint64_t max_result_growth = VELLOMAR_MAX_RESULT_GROWTH;

// Throws std::length_error, with line and column, for an expression whose
// result can hold more than max_result_growth copies of its input.
void check_result_growth(const std::string& path);

#endif
