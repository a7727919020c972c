// Runs the tests in a fiber, as the server runs its requests, so that what they call takes the
// fiber paths. At the end it names the tests during which something still waited outside a
// fiber (a thread of the test's own, a thread of the code under test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "platform/fiber/run.h"

namespace {

using Counts = std::array<std::uint64_t, kivo::fiber::THREAD_WAIT_KINDS>;

Counts counts() {
  Counts out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = kivo::fiber::thread_waits(static_cast<kivo::fiber::ThreadWait>(i));
  return out;
}

class ThreadWaitReport : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { before_ = counts(); }

  void OnTestEnd(const testing::TestInfo& test) override {
    const Counts after = counts();
    std::string line;
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i] == before_[i]) continue;
      line += (line.empty() ? "" : ", ") +
              std::string(kivo::fiber::thread_wait_name(static_cast<kivo::fiber::ThreadWait>(i))) +
              " " + std::to_string(after[i] - before_[i]);
    }
    if (!line.empty())
      lines_.push_back(std::string(test.test_suite_name()) + "." + test.name() + ": " + line);
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (lines_.empty()) return;
    std::cerr << "Waits outside fibers, by test:\n";
    for (const auto& line : lines_) std::cerr << "  " << line << "\n";
  }

 private:
  Counts before_{};
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ThreadWaitReport);
  return kivo::fiber::run([] { return RUN_ALL_TESTS(); }, kivo::fiber::MAIN_STACK_BYTES);
}
