// The engine alone: the package's module function in a C++ loop, with no R
// around it, as the ceiling the package can approach. Also times the phases
// of one call (parse, search, write, free) with the same jsoncons calls.
//
//   engine DOCUMENT EXPRESSION_FILE ITERATIONS [RESULT_FILE]
//
// Prints: median_ms parse_ms search_ms write_ms free_ms (medians over the
// iterations). With RESULT_FILE, writes the result there.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

#include "vellomar.h"

namespace {
using sorted_json = jsoncons::basic_json<char, jsoncons::sorted_policy>;
using clock_type = std::chrono::steady_clock;

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: engine DOCUMENT EXPRESSION_FILE ITERATIONS [RESULT_FILE]\n";
    return 2;
  }
  const std::string data = slurp(argv[1]);
  std::string path = slurp(argv[2]);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  const int iterations = std::max(1, std::atoi(argv[3]));

  std::vector<double> total, parse, search, write, destroy;
  std::string result = cpp_jmespath(data, path);  // warm-up, not timed
  for (int i = 0; i < iterations; ++i) {
    auto start = clock_type::now();
    result = cpp_jmespath(data, path);  // copies the text, as the R call does
    total.push_back(ms_since(start));
  }
  for (int i = 0; i < iterations; ++i) {
    auto start = clock_type::now();
    auto* document = new sorted_json(sorted_json::parse(data, jsoncons::basic_json_decode_options<char>()));
    parse.push_back(ms_since(start));
    start = clock_type::now();
    auto* found = new sorted_json(jsoncons::jmespath::search(*document, path));
    search.push_back(ms_since(start));
    start = clock_type::now();
    std::string text = found->as_string();
    write.push_back(ms_since(start));
    start = clock_type::now();
    delete found;
    delete document;
    destroy.push_back(ms_since(start));
  }
  std::cout << median(total) << " " << median(parse) << " " << median(search) << " "
            << median(write) << " " << median(destroy) << "\n";
  if (argc > 4) std::ofstream(argv[4], std::ios::binary) << result;
  return 0;
}
