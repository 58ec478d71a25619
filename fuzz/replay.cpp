// Runs cpp_jmespath on every case of a generated set (fuzz/generate.py) and
// writes one line per document of a case: the case's number, the document's
// number, "value" or "error", and the result or the error's text as a JSON
// string. Built with the sanitizers, it is how generated well-formed
// expressions are checked for memory faults; built plainly, it gives the
// module's answers to compare with other implementations.
//
//   replay DOCUMENTS.jsonl CASES.tsv [SHARD/SHARDS]
//   replay --has-variables      exits 0 when the release knows `let`
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <jsoncons/json.hpp>

#include "expression.h"
#include "vellomar.h"

namespace {

std::string quoted(const std::string& text) {
  std::string out;
  jsoncons::json(text).dump(out);
  return out;
}

std::vector<std::string> lines_of(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--has-variables") return vellomar::library_has_variables() ? 0 : 1;
  if (argc < 3) {
    std::cerr << "usage: replay DOCUMENTS.jsonl CASES.tsv [SHARD/SHARDS]\n";
    return 2;
  }
  const std::vector<std::string> documents = lines_of(argv[1]);
  const std::vector<std::string> cases = lines_of(argv[2]);
  unsigned shard = 0, shards = 1;
  if (argc > 3 && std::sscanf(argv[3], "%u/%u", &shard, &shards) != 2) shards = 1;
  for (std::size_t c = shard; c < cases.size(); c += shards) {
    const std::size_t tab = cases[c].find('\t');
    const std::string expression = cases[c].substr(tab + 1);
    std::istringstream chosen(cases[c].substr(0, tab));
    std::string number;
    while (std::getline(chosen, number, ',')) {
      const std::size_t d = std::stoul(number);
      std::string answer;
      try {
        answer = "value\t" + quoted(cpp_jmespath(documents.at(d), expression));
      } catch (const std::exception& e) {
        answer = "error\t" + quoted(e.what());
      }
      std::cout << c << '\t' << d << '\t' << answer << std::endl;
    }
  }
  return 0;
}
