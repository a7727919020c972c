// One Markdown update conversion of a deeply nested input, then the process's resident memory:
// run under /usr/bin/time -v for the peak. Inputs: "lists N" ("- " N times, then "x"), "quotes N"
// ("> " N times, then "x"), "ordered N" ("1. " N times, then "x"); "lines N": lines of N "- "
// and an "x", repeated up to 2 MiB.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s lists|quotes|ordered|lines N\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const std::size_t n = std::strtoul(argv[2], nullptr, 10);
  const std::string piece = kind == "quotes" ? "> " : kind == "ordered" ? "1. " : "- ";
  std::string line;
  for (std::size_t i = 0; i < n; ++i) line += piece;
  line += "x";
  std::string markdown = line;
  if (kind == "lines") {
    markdown.clear();
    while (markdown.size() + line.size() + 1 <= (std::size_t{2} << 20)) markdown += line + "\n";
  }
  const long before = resident_kib();
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  try {
    bytes = kivo::google_docs::helper::_convert_markdown_to_docx(markdown).size();
  } catch (const std::exception& e) {
    std::printf("refused: %s\n", e.what());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("input %zu bytes, docx %zu bytes, %.2f s, RSS before %ld KiB, after %ld KiB\n",
              markdown.size(), bytes, seconds, before, resident_kib());
  return 0;
}
