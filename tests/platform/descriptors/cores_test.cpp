// The cores the process may run on: its affinity within its control group's CPU quota.
#include "platform/descriptors/cores.h"

#include <sched.h>

#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace {

using kivo::descriptors::cores_within;
using kivo::descriptors::quota_cores;
using kivo::descriptors::usable_cores;

TEST(QuotaCores, CpuMaxTexts) {
  struct Case {
    std::string_view text;
    std::optional<double> cores;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0},          {"150000 100000", 1.5},
      {"50000 100000\n", 0.5},        {"100000", std::nullopt},          {"", std::nullopt},
      {"0 100000", std::nullopt},     {"-1 100000", std::nullopt},       {"100000 0", std::nullopt},
      {"abc 100000", std::nullopt},   {"100000 100000 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_cores(c.text), c.cores) << '"' << c.text << '"';
}

// Here quota and period arrive as separate texts, and -1 stands for no limit.
TEST(QuotaCores, CfsQuotaAndPeriod) {
  EXPECT_EQ(quota_cores("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(quota_cores("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(quota_cores("25000", "100000"), 0.25);
  EXPECT_EQ(quota_cores("", "100000"), std::nullopt);
}

TEST(CoresWithin, TheQuotaRoundedUpLowersTheAffinity) {
  struct Case {
    std::size_t affinity;
    std::optional<double> quota;
    std::size_t cores;
  };
  // A quota of 1.5 counts as 2 cores and 0.25 as 1. A quota of 8 does not raise an affinity of 2,
  // and the result is at least 1 even for an affinity of 0.
  const Case cases[] = {
      {15, std::nullopt, 15}, {15, 2.0, 2}, {15, 1.5, 2},
      {15, 0.25, 1},          {2, 8.0, 2},  {0, std::nullopt, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cores_within(c.affinity, c.quota), c.cores)
        << c.affinity << " cores, quota " << c.quota.value_or(-1);
}

// A thread pinned to fewer cores than the machine has counts those.
TEST(UsableCores, FollowsTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core only";
  std::size_t pinned_one = 0, pinned_two = 0;
  // Pid 0 means the calling thread, so the pinning is done in a thread of its own and ends with
  // it. A failed ASSERT leaves only the lambda; a count still at 0 then fails the checks after the
  // join.
  std::thread([&] {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        // The first core found is pinned alone and measured; the loop then adds a second for the
        // measurement after it.
        if (++taken == 1) {
          ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
          pinned_one = usable_cores();
        }
      }
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    pinned_two = usable_cores();
  }).join();
  EXPECT_EQ(pinned_one, 1u);
  // A CPU quota may hold the count at 1 although two cores are pinned, so a range is checked.
  EXPECT_GE(pinned_two, 1u);
  EXPECT_LE(pinned_two, 2u);
  EXPECT_LE(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&all)));
}

}  // namespace
