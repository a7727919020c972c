#pragma once
// What a shell command prints: for tests that have another program (python-docx, Python's
// e-mail package, pdftotext) read what the code under test wrote.
#include <cstdio>
#include <string>

namespace kivo::test_support {

// Everything `command` writes to its standard output; empty when it cannot be started.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace kivo::test_support
