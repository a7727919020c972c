// The escaping formatter: logged values cannot break the one-record-per-line layout. The
// standard error sink in forked children.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "platform/log/logger.h"

#include "platform/request/context.h"

namespace {

std::string logged(std::string_view value) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_formatter(kivo::log::escaping_formatter("%l [%n] %v"));
  spdlog::logger logger("t", sink);
  logger.info("GET {} 404", value);
  return out.str();
}

TEST(EscapingFormatter, ControlCharactersInValuesStayOnTheRecordsLine) {
  struct Case {
    std::string value;
    const char* line;
  };
  const Case cases[] = {
      {"/api/x\r\n2026-12-17T00:00:00.000 error [kivo] FORGED",
       "info [t] GET /api/x\\r\\n2026-12-17T00:00:00.000 error [kivo] FORGED 404\n"},
      {"a\x1b[2Jb", "info [t] GET a\\x1b[2Jb 404\n"},
      {std::string("a\0b", 3), "info [t] GET a\\x00b 404\n"},
      {"a\tb\x7f\x01", "info [t] GET a\\tb\\x7f\\x01 404\n"},
      {"caf\xc3\xa9 \\n", "info [t] GET caf\xc3\xa9 \\n 404\n"},  // UTF-8 and backslashes stay
      // Line ends to Unicode-aware readers: NEL, line and paragraph separators; C1 controls.
      {"/a\xc2\x85"
       "FORGED",
       "info [t] GET /a\\u0085FORGED 404\n"},
      {"/a\xe2\x80\xa8x\xe2\x80\xa9y", "info [t] GET /a\\u2028x\\u2029y 404\n"},
      {"\xc2\x9b"
       "2J\xc2\x80\xc2\x9f",
       "info [t] GET \\u009b2J\\u0080\\u009f 404\n"},
      // Printable neighbours stay (U+00A0, U+2027, U+2030), as does a sequence cut short.
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xb0\xe2\x80",
       "info [t] GET \xc2\xa0\xe2\x80\xa7\xe2\x80\xb0\xe2\x80 404\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logged(c.value), c.line) << c.line;
}

// Inside a request's scope every line starts with its id; outside, none does.
TEST(EscapingFormatter, LinesOfARequestStartWithItsId) {
  kivo::request::Context request;
  request.id = "req-9";
  {
    kivo::request::Scope scope(&request);
    EXPECT_EQ(logged("/a\nb"), "info [t] request=req-9 GET /a\\nb 404\n");
  }
  EXPECT_EQ(kivo::request::current(), nullptr);
  EXPECT_EQ(logged("/a"), "info [t] GET /a 404\n");
}

// A child forked while other threads log, or while the sink's writer holds its lock, logs and
// ends: it does not wait for a lock that no thread of its own will give back.
TEST(StderrSink, ForkedChildrenLogWhileOtherThreadsDo) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kivo-log-fork-" + std::to_string(::getpid()) + ".log");
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  constexpr int CHILDREN = 200;
  int stuck = 0;
  {
    auto sink = kivo::log::stderr_sink();
    sink->set_pattern("%v");
    spdlog::logger logger("fork", sink);
    kivo::log::buffer_lines(true);
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
      for (int n = 0; !stop && n < 5'000'000; ++n) logger.info("p");
    });
    for (int i = 0; i < CHILDREN && stuck == 0; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        logger.info("child {}", i);
        ::_exit(0);
      }
      ASSERT_GT(pid, 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          ++stuck;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    stop = true;
    chatter.join();
    kivo::log::buffer_lines(false);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(stuck, 0);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  for (int i = 0; i < CHILDREN && stuck == 0; ++i)
    EXPECT_NE(text.find("child " + std::to_string(i) + "\n"), std::string::npos) << i;
}

}  // namespace
