// The cache, the broker and the start-up check read a Redis URL alike.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "apps/kivo/startup.h"
#include "platform/kivo_core/cache.h"
#include "platform/taskq/redis_queue.h"
#include "tests/support/redis_url_cases.h"

namespace kivo::app {
namespace {

// Three helpers each hand one URL to a different consumer and turn the outcome into a verdict:
// true when it returns, false when it throws the refusal type that consumer uses. Any other
// exception escapes the helper and fails the test, so it is never counted as a refusal. The test
// compares every verdict with the shared case table, where a null problem marks a URL that must be
// accepted.
bool cache_takes(const std::string& url) {
  try {
    kivo_core::make_redis_cache_service(url);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

bool broker_takes(const std::string& url) {
  taskq::RedisQueueOptions options;
  options.url = url;
  try {
    // Construction alone gives the verdict: no task is queued, and the queue is destroyed on
    // leaving the block.
    taskq::RedisTaskQueue queue(options, {});
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

bool start_up_takes(const char* setting, const std::string& url) {
  try {
    check_settings(kivo_core::ConfigService(std::map<std::string, std::string>{{setting, url}}));
    return true;
  } catch (const StartupError& e) {
    // These expectations do not stop the helper, so the verdict is still returned and compared.
    EXPECT_EQ(e.status(), EXIT_BAD_SETTING) << url;
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    return false;
  }
}

TEST(RedisUrlAgreement, CacheBrokerAndStartUpGiveTheSameVerdict) {
  for (const auto& c : test_support::REDIS_URL_CASES) {
    const bool accepted = c.problem == nullptr;
    EXPECT_EQ(cache_takes(c.url), accepted) << "cache: " << c.url;
    EXPECT_EQ(broker_takes(c.url), accepted) << "broker: " << c.url;
    EXPECT_EQ(start_up_takes("KIVO_CACHE_URL", c.url), accepted) << "KIVO_CACHE_URL: " << c.url;
    EXPECT_EQ(start_up_takes("KIVO_BROKER_URL", c.url), accepted) << "KIVO_BROKER_URL: " << c.url;
  }
}

}  // namespace
}  // namespace kivo::app
