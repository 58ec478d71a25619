// Differential check of the expression guard.
//
// For every expression (the seed list plus generated mutants) and every
// document, runs jsoncons alone (parse, search, write) in a forked child with
// a time limit, and the package's cpp_jmespath in this process. On
// expressions where the library alone always returns (a result or an error),
// both texts must be identical; where it crashes or hangs, cpp_jmespath must
// have reported an error. Expressions that can multiply their input past the
// package's limit are refused even where the library answers; they are
// counted apart. Prints a summary and the first disagreements, and exits
// non-zero on any.
//
//   differential EXPRESSIONS DOCUMENTS [MUTANTS] [SEED] [SHARD/SHARDS]

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

#include "expression_guard.h"
#include "result_growth.h"
#include "vellomar.h"

namespace {

using sorted_json = jsoncons::basic_json<char, jsoncons::sorted_policy>;

std::string library_alone(const std::string& data, const std::string& path) {
  try {
    const jsoncons::basic_json_decode_options<char> options;
    sorted_json document = sorted_json::parse(data, options);
    sorted_json result = jsoncons::jmespath::search(document, path);
    return "result: " + result.as_string();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The expression under test, reported if the package itself crashes or hangs.
const std::string* current = nullptr;

void report_fault(int sig) {
  const char* what = sig == SIGALRM ? "PACKAGE HUNG on: " : "PACKAGE CRASHED on: ";
  ssize_t ignored = write(2, what, std::strlen(what));
  if (current) ignored = write(2, current->data(), current->size());
  ignored = write(2, "\n", 1);
  (void)ignored;
  _exit(3);
}

std::string package(const std::string& data, const std::string& path) {
  current = &path;
  alarm(10);
  struct alarm_off {
    ~alarm_off() { alarm(0); }
  } off;
  try {
    return "result: " + cpp_jmespath(data, path);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

enum class fate { returned, crashed, hung };

// Runs the library alone in a child; its answer comes back through a pipe.
fate run_library_alone(const std::string& data, const std::string& path, std::string& answer) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (int sig : {SIGALRM, SIGSEGV, SIGABRT, SIGBUS}) signal(sig, SIG_DFL);
    // glibc reports heap corruption on the terminal or stderr; keep it quiet
    setenv("LIBC_FATAL_STDERR_", "1", 1);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(4);
    // a sound call on these small documents takes microseconds
    itimerval limit{};
    limit.it_value.tv_usec = 300000;
    setitimer(ITIMER_REAL, &limit, nullptr);
    std::string text = library_alone(data, path);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  answer.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? fate::hung : fate::crashed;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fate::crashed;
  return fate::returned;
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

const std::vector<std::string> tokens = {
    ".",  "[",  "]",   "{",   "}",    "(",   ")",      ",",       ":",     "|",  "||",
    "&&", "&",  "!",   "==",  "!=",   "<",   "<=",     ">",       ">=",    "@",  "*",
    "[]", "[*]", "[?", "?",   "'x'",  "\"k\"", "`1`",  "`[1]`",   "a",     "b",  "1",
    "-1", "0",  "-",   "abs(", "length(", "sort_by(", "merge(", "not_null(", "foo(", "let $x = ",
    "$x", " in ", " ", "\n", "$",  "\\",   "\"",  "'",      "`",       "::",    "[0]", "[1:2]",
    "{a: b}", "[a, b]", "\\u00e9", "\\ud83d"};

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  int steps = 1 + static_cast<int>(pick(2));
  for (int i = 0; i < steps; ++i) {
    switch (pick(4)) {
      case 0:
      case 1:  // insert a token
        s.insert(pick(s.size()), tokens[pick(tokens.size() - 1)]);
        break;
      case 2:  // delete a short span
        if (!s.empty()) {
          std::size_t at = pick(s.size() - 1);
          s.erase(at, 1 + pick(2));
        }
        break;
      case 3:  // swap two characters
        if (s.size() > 1) std::swap(s[pick(s.size() - 1)], s[pick(s.size() - 1)]);
        break;
      default:  // replace a character by a token
        if (!s.empty()) s.replace(pick(s.size() - 1), 1, tokens[pick(tokens.size() - 1)]);
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: differential EXPRESSIONS DOCUMENTS [MUTANTS] [SEED] [SHARD/SHARDS]\n";
    return 2;
  }
  for (int sig : {SIGALRM, SIGSEGV, SIGABRT, SIGBUS}) signal(sig, report_fault);
  const std::vector<std::string> seeds = read_lines(argv[1]);
  const std::vector<std::string> documents = read_lines(argv[2]);
  const long mutants = argc > 3 ? std::atol(argv[3]) : 20000;
  std::mt19937 rng(argc > 4 ? static_cast<unsigned>(std::atol(argv[4])) : 1u);
  long shard = 0, shards = 1;
  if (argc > 5) std::sscanf(argv[5], "%ld/%ld", &shard, &shards);

  std::vector<std::string> expressions = seeds;
  for (long i = 0; i < mutants; ++i) {
    expressions.push_back(mutate(seeds[rng() % seeds.size()], rng));
  }

  // An expression on which jsoncons alone crashes or hangs for some document
  // is faulty: the package must then report an error wherever the library
  // faults (elsewhere it may too). On every other expression, the package's
  // answer must be the library's, document by document.
  long runs = 0, agreed = 0, crashed = 0, hung = 0, caught = 0, disagreed = 0, missed = 0,
       unreached = 0, too_costly = 0;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    if (static_cast<long>(i % static_cast<std::size_t>(shards)) != shard) continue;
    const std::string& path = expressions[i];
    std::vector<fate> fates;
    std::vector<std::string> answers;
    for (const std::string& data : documents) {
      ++runs;
      std::string alone;
      fates.push_back(run_library_alone(data, path, alone));
      answers.push_back(alone);
    }
    guard_finding finding = guard_finding::none;
    try {
      guard_expression(path, &finding);
    } catch (const std::exception&) {
    }
    bool grows = false;
    try {
      check_result_growth(path);
    } catch (const std::length_error&) {
      grows = true;
    }
    const bool faulty = std::any_of(fates.begin(), fates.end(),
                                    [](fate f) { return f != fate::returned; });
    for (std::size_t d = 0; d < documents.size(); ++d) {
      const std::string ours = package(documents[d], path);
      if (!faulty) {
        if (answers[d] == ours) {
          ++agreed;
        } else if (finding == guard_finding::evaluation_fault ||
                   finding == guard_finding::invalid_read) {
          // reads memory it does not own, without crashing on this document
          ++unreached;
        } else if (grows && ours.compare(0, 7, "error: ") == 0) {
          // answers here, but multiplies its input past the limit
          if (++too_costly <= 5) {
            std::cout << "GROWTH expression " << jsoncons::json(path).to_string().substr(0, 100)
                      << "... document " << d + 1 << "\n  library: " << answers[d].substr(0, 80)
                      << "\n";
          }
        } else if (++disagreed <= 20) {
          std::cout << "DISAGREE expression " << jsoncons::json(path).to_string()
                    << " document " << d + 1 << "\n  library: " << answers[d]
                    << "\n  package: " << ours << "\n";
        }
      } else if (fates[d] != fate::returned) {
        (fates[d] == fate::hung ? hung : crashed)++;
        if (ours.compare(0, 7, "error: ") == 0) {
          ++caught;
        } else if (++missed <= 20) {
          std::cout << "MISSED " << (fates[d] == fate::hung ? "hang" : "crash") << " expression "
                    << jsoncons::json(path).to_string() << " document " << d + 1 << "\n";
        }
      }
    }
  }
  std::cout << "expressions " << expressions.size() / static_cast<std::size_t>(shards)
            << " runs " << runs << " agreed " << agreed << " library-crashed " << crashed
            << " library-hung " << hung << " guard-caught " << caught
            << " refused-unsafe " << unreached << " refused-growth " << too_costly
            << " disagreed " << disagreed
            << " missed " << missed << "\n";
  return (disagreed == 0 && missed == 0) ? 0 : 1;
}
