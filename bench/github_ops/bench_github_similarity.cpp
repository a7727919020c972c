// Name similarity of the contributor lookup: 1,000 name pairs (logins against logins and
// display names, some accented) through name_similarity, beside Python's
// difflib.SequenceMatcher(None, a.lower(), b.lower()).ratio() on the same pairs in the same
// run: µs per pair each, and the speed ratio. The sums of both ratios must agree.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "kivo_server_plugins/github/helper/contributions.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::pair<std::string, std::string>> name_pairs() {
  const std::vector<std::string> first = {"John",  "Mona", "José",   "Zoë",   "Anna",
                                          "Björn", "Li",   "Fatima", "Oscar", "Émile"};
  const std::vector<std::string> last = {"Smith",  "Lisa",  "García", "Okafor", "Nguyen",
                                         "Müller", "Kowal", "Tanaka", "Berg",   "Dubois"};
  // The fixed seed makes repeated runs of one build draw the same pairs, so their timings can be
  // compared.
  std::mt19937 random(12345);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 1000; ++i) {
    const std::string f = pick(first), l = pick(last);
    std::string input;
    switch (i % 4) {
      case 0:
        input = f + " " + l;
        break;
      case 1:
        // The initial is one byte for ASCII but two for the É of Émile, whose first byte has the
        // high bit set. Cutting after one byte would leave invalid UTF-8, which the Python script
        // could not read.
        input = f.substr(0, (f[0] & 0x80) ? 2 : 1) + l + std::to_string(i % 97);
        break;
      case 2:
        input = f + "." + l + "@example.com";
        break;
      default:
        input = l + "-" + f;
        break;
    }
    // Odd pairs get a name drawn independently; even pairs keep the input's last name, so the set
    // mixes weak and strong matches.
    std::string candidate = i % 2 ? pick(first) + "-" + pick(last) : pick(first) + " " + l;
    pairs.emplace_back(std::move(input), std::move(candidate));
  }
  return pairs;
}

std::string run(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The output is read to its end before pclose waits for the command. A non-zero status throws
  // with what was captured, which is standard output; errors go straight to the terminal.
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  return out;
}

}  // namespace

int main() {
  try {
    const auto pairs = name_pairs();
    const std::string path = "/tmp/bench_github_similarity_" + std::to_string(::getpid());
    {
      // The enclosing block closes the file, so the pairs are flushed before Python opens it. Tab
      // and newline can separate them because no name contains either.
      std::ofstream file(path);
      for (const auto& [a, b] : pairs) file << a << '\t' << b << '\n';
    }
    constexpr int ROUNDS = 20;
    double sum = 0;
    const auto start = Clock::now();
    for (int round = 0; round < ROUNDS; ++round)
      for (const auto& [a, b] : pairs) sum += kivo::github::name_similarity(a, b);
    const double cpp_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                          (ROUNDS * pairs.size());
    // Reduces the total to one pass over the pairs. The script resets its sum in each round, so
    // the two values are comparable.
    sum /= ROUNDS;

    // The script starts its clock after loading the pairs, so interpreter start and file reading
    // are left out. It prints µs per pair, then the sum, in the order sscanf reads them below.
    const std::string script =
        "import sys, time\n"
        "from difflib import SequenceMatcher\n"
        "pairs = [l.rstrip('\\n').split('\\t') for l in open(sys.argv[1], encoding='utf-8')]\n"
        "t = time.perf_counter(); s = 0.0\n"
        "for _ in range(" +
        std::to_string(ROUNDS) +
        "):\n"
        "    s = 0.0\n"
        "    for a, b in pairs: s += SequenceMatcher(None, a.lower(), b.lower()).ratio()\n"
        "e = time.perf_counter() - t\n"
        "print(e * 1e6 / (" +
        std::to_string(ROUNDS) + " * len(pairs)), s)\n";
    const std::string script_path = path + ".py";
    {
      std::ofstream file(script_path);
      file << script;
    }
    const std::string out = run("python3 " + script_path + " " + path);
    std::remove(path.c_str());
    std::remove(script_path.c_str());
    double python_us = 0, python_sum = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &python_us, &python_sum) != 2)
      throw std::runtime_error("unexpected Python output: " + out);
    std::printf("name similarity, %zu pairs x %d rounds\n", pairs.size(), ROUNDS);
    std::printf("  kivo name_similarity   %8.3f us/pair (sum of ratios %.9f)\n", cpp_us, sum);
    std::printf("  python difflib ratio   %8.3f us/pair (sum of ratios %.9f)\n", python_us,
                python_sum);
    std::printf("  speed ratio            %8.1f x (target >= 10)\n", python_us / cpp_us);
    // The tolerance absorbs floating-point rounding but not a different match: in a pair of 30
    // characters in total, one more matching character changes the ratio by 2/30, about 0.067. A
    // disagreement fails the run, while a speed ratio below the target is just printed.
    if (std::fabs(sum - python_sum) > 1e-6) {
      std::fprintf(stderr, "bench_github_similarity: the ratios differ from difflib's\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_github_similarity: %s\n", e.what());
    return 1;
  }
  return 0;
}
