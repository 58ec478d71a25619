// Differential check of the package against jsoncons alone.
//
// For every expression (the seed list plus generated mutants) and every
// document, runs jsoncons alone (parse, search, write) and the package's
// cpp_jmespath, each in a forked child with a time limit, and sorts the pair
// of answers:
//
//   agreed          the same text
//   caught          jsoncons crashed or hung; the package answered
//   refused         the package found the expression malformed where
//                   jsoncons answered (the library is lenient)
//   mended          jsoncons refused a well-formed expression (or failed an
//                   internal assertion on it); the package evaluates it
//   rewritten       the answers differ on an expression the package hands
//                   over rewritten (parentheses added, an index made decimal,
//                   a part put in a form jsoncons evaluates as the language
//                   does)
//   refused-growth  the package refused it as too costly
//   error-text      both report an error, with different texts; counted as
//                   agreement figures for malformed expressions
//   DISAGREE        any other difference: the package changed an answer
//   PACKAGE FAULT   the package crashed or hung
//
// It also checks that every rewritten text parses back to the same tree,
// unless a part was put in another form.
// Exits non-zero on any DISAGREE, PACKAGE FAULT or tree mismatch.
//
//   differential EXPRESSIONS DOCUMENTS [MUTANTS] [SEED] [SHARD/SHARDS]

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

#include "describe_meaning.h"
#include "expression.h"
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

std::string package(const std::string& data, const std::string& path) {
  try {
    return "result: " + cpp_jmespath(data, path);
  } catch (const std::exception& e) {
    // the note on jsoncons evaluating both sides of `||` and `&&` adds to
    // the library's text without changing it
    std::string text = e.what();
    const std::size_t note = text.find(" (jsoncons ");
    if (note != std::string::npos && text.find("evaluates both sides", note) != std::string::npos) {
      text.erase(note);
    }
    return "error: " + text;
  }
}

enum class fate { returned, crashed, hung };

// Runs `call` in a child with a time limit; its answer comes back through a pipe.
template <typename F>
fate in_child(F call, long milliseconds, std::string& answer) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (int sig : {SIGALRM, SIGSEGV, SIGABRT, SIGBUS}) signal(sig, SIG_DFL);
    // glibc reports heap corruption on the terminal or stderr; keep it quiet
    setenv("LIBC_FATAL_STDERR_", "1", 1);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(4);
    itimerval limit{};
    limit.it_value.tv_sec = milliseconds / 1000;
    limit.it_value.tv_usec = (milliseconds % 1000) * 1000;
    setitimer(ITIMER_REAL, &limit, nullptr);
    const std::string text = call();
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
    "{a: b}", "[a, b]", "\\u00e9", "\\ud83d", "&!", "{x: a || b}", "[ 0 ]", "010", "in"};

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

std::string quoted(const std::string& s, std::size_t most = 160) {
  std::string q = jsoncons::json(s).to_string();
  return q.size() > most ? q.substr(0, most) + "..." : q;
}

bool is_error(const std::string& answer) { return answer.compare(0, 7, "error: ") == 0; }

// Whether the package hands the library something other than the user's
// tokens: added parentheses or a rewritten number. Checks on the way that
// the text parses back to the same tree.
struct reading {
  bool parsed = false;
  bool rewritten = false;
  bool same_tree = true;
  std::string text;
};

reading read_expression(const std::string& path) {
  reading r;
  std::string answer;
  // The parser runs in a child too: a fault there must not end the run.
  const fate f = in_child([&] {
    try {
      const bool variables = vellomar::library_has_variables();
      auto parsed = vellomar::parse_expression(path, variables);
      bool tree_changed = false;
      const std::string text = vellomar::library_text(parsed, nullptr, &tree_changed);
      auto again = vellomar::parse_expression(text, variables, true);
      int parens = 0, parens_again = 0;
      std::string numbers, numbers_again;
      for (const auto& t : parsed.tokens) {
        parens += t.kind == vellomar::token_kind::lparen;
        if (t.kind == vellomar::token_kind::number) numbers += path.substr(t.begin, t.end - t.begin) + " ";
      }
      for (const auto& t : again.tokens) {
        parens_again += t.kind == vellomar::token_kind::lparen;
        if (t.kind == vellomar::token_kind::number) numbers_again += text.substr(t.begin, t.end - t.begin) + " ";
      }
      // a mend that puts a part in another form reads as another tree
      const bool same = tree_changed || vellomar::describe_meaning(parsed.root) == vellomar::describe_meaning(again.root);
      const bool rewritten = tree_changed || parens != parens_again || numbers != numbers_again;
      return std::string(same ? "S" : "D") + (rewritten ? "R" : "-") + text;
    } catch (const std::exception&) {
      return std::string("E");
    }
  }, 5000, answer);
  if (f != fate::returned || answer.empty()) {
    r.same_tree = false;
    return r;
  }
  if (answer[0] == 'E') return r;
  r.parsed = true;
  r.same_tree = answer[0] == 'S';
  r.rewritten = answer[1] == 'R';
  r.text = answer.substr(2);
  return r;
}

// The description of an error text, without its position.
std::string description(const std::string& answer) {
  const std::size_t at = answer.find(" at line ");
  return answer.substr(7, at == std::string::npos ? std::string::npos : at - 7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: differential EXPRESSIONS DOCUMENTS [MUTANTS] [SEED] [SHARD/SHARDS]\n";
    return 2;
  }
  const std::vector<std::string> seeds = read_lines(argv[1]);
  const std::vector<std::string> documents = read_lines(argv[2]);
  const long mutants = argc > 3 ? std::atol(argv[3]) : 20000;
  std::mt19937 rng(argc > 4 ? static_cast<unsigned>(std::atol(argv[4])) : 1u);
  long shard = 0, shards = 1;
  if (argc > 5 && std::sscanf(argv[5], "%ld/%ld", &shard, &shards) != 2) shards = 1;

  // Every shard generates the same list and takes every shards-th entry.
  std::vector<std::string> expressions = seeds;
  for (long i = 0; i < mutants; ++i) {
    expressions.push_back(mutate(seeds[rng() % seeds.size()], rng));
  }

  std::map<std::string, long> count;
  std::map<std::string, long> shown;
  std::map<std::string, long> text_pairs;
  long taken = 0;
  bool failed = false;
  auto report = [&](const std::string& kind, const std::string& lines, long most) {
    if (++shown[kind] <= most) std::cout << kind << " " << lines << "\n";
  };
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    if (static_cast<long>(i % static_cast<std::size_t>(shards)) != shard) continue;
    ++taken;
    const std::string& path = expressions[i];
    const reading r = read_expression(path);
    if (!r.same_tree) {
      ++count["tree-mismatch"];
      failed = true;
      report("TREE MISMATCH", quoted(path) + " -> " + quoted(r.text), 20);
    }
    for (std::size_t d = 0; d < documents.size(); ++d) {
      const std::string& data = documents[d];
      std::string alone, ours;
      const fate library_fate = in_child([&] { return library_alone(data, path); }, 1000, alone);
      const fate package_fate = in_child([&] { return package(data, path); }, 10000, ours);
      const std::string where = quoted(path) + " document " + std::to_string(d + 1);
      if (package_fate != fate::returned) {
        ++count["package-fault"];
        failed = true;
        report("PACKAGE FAULT", where, 20);
        continue;
      }
      if (library_fate != fate::returned) {
        ++count[library_fate == fate::hung ? "caught-hang" : "caught-crash"];
        continue;
      }
      if (alone == ours) {
        ++count["agreed"];
        if (!r.parsed) ++count["error-text-agreed"];
        continue;
      }
      if (!r.parsed) {
        if (is_error(alone)) {
          ++count["error-text-differs"];
          const std::string pair = description(alone) + " | " + description(ours);
          ++text_pairs[pair];
          report("TEXT " + pair, where + "\n  library: " + alone + "\n  package: " + ours,
                 std::getenv("SHOW_TEXTS") ? 3 : 0);
        } else {
          ++count["refused"];
          report("REFUSED", where + "\n  library: " + alone.substr(0, 100) + "\n  package: " + ours, 5);
        }
        continue;
      }
      if (ours.find("Expression can repeat its input") != std::string::npos) {
        ++count["refused-growth"];
        continue;
      }
      // The library refused a well-formed expression while compiling; the
      // package evaluates it (to a result or an evaluation error).
      const bool library_refused = is_error(alone) && (alone.find(" at line ") != std::string::npos ||
                                                       alone.find("error: assertion") == 0);
      if (library_refused && (!is_error(ours) || ours.find(" at line ") == std::string::npos)) {
        ++count["mended"];
        report("MENDED", where + "\n  library: " + alone + "\n  package: " + ours.substr(0, 100), 10);
        continue;
      }
      if (is_error(alone) && is_error(ours) && description(alone) == description(ours)) {
        ++count["position-moved"];
        report("MOVED", where + "\n  library: " + alone + "\n  package: " + ours, 5);
        continue;
      }
      if (r.rewritten) {
        ++count["rewritten"];
        report("REWRITTEN", where + " as " + quoted(r.text) + "\n  library: " + alone.substr(0, 100) +
                                "\n  package: " + ours.substr(0, 100), 10);
        continue;
      }
      ++count["disagreed"];
      failed = true;
      report("DISAGREE", where + "\n  library: " + alone.substr(0, 200) + "\n  package: " + ours.substr(0, 200), 20);
    }
  }
  std::cout << "expressions " << taken;
  for (const auto& c : count) std::cout << " " << c.first << " " << c.second;
  std::cout << "\n";
  for (const auto& p : text_pairs) std::cout << "text-pair " << p.second << " " << p.first << "\n";
  return failed ? 1 : 0;
}
