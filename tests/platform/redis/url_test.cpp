#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/redis/url.h"
#include "tests/support/redis_url_cases.h"

namespace kivo::redis {
namespace {

TEST(RedisUrl, RefusalsNameWhatIsWrongAndNeverThePassword) {
  for (const auto& c : test_support::REDIS_URL_CASES) {
    const auto problem = url_problem(c.url);
    if (!c.problem) {
      EXPECT_EQ(problem, std::nullopt) << c.url;
      EXPECT_NO_THROW(parse_url(c.url)) << c.url;
      continue;
    }
    ASSERT_TRUE(problem) << c.url;
    EXPECT_THAT(*problem, ::testing::HasSubstr(c.problem)) << c.url;
    try {
      parse_url(c.url);
      ADD_FAILURE() << c.url << " parsed";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Invalid Redis URL: " + *problem)) << c.url;
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("secret"))) << c.url;
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("ss@"))) << c.url;
    }
  }
}

TEST(RedisUrl, GivesTheEndpointWithDecodedCredentials) {
  const struct {
    const char* url;
    Endpoint expected;
  } cases[] = {
      {"redis://127.0.0.1", {"127.0.0.1", 6379, "", "", 0}},
      {"redis://user:secret@10.0.0.2:6380/3", {"10.0.0.2", 6380, "user", "secret", 3}},
      {"redis://:p%40ss%3Aw%2F%23@cache.internal:6379/15",
       {"cache.internal", 6379, "", "p@ss:w/#", 15}},
      {"redis://us%3Aer@h/", {"h", 6379, "us:er", "", 0}},
      {"redis://[::1]:6390/2", {"::1", 6390, "", "", 2}},
      {"redis://h/007", {"h", 6379, "", "", 7}},
  };
  for (const auto& c : cases) {
    const auto got = parse_url(c.url);
    EXPECT_EQ(got.host, c.expected.host) << c.url;
    EXPECT_EQ(got.port, c.expected.port) << c.url;
    EXPECT_EQ(got.user, c.expected.user) << c.url;
    EXPECT_EQ(got.password, c.expected.password) << c.url;
    EXPECT_EQ(got.db, c.expected.db) << c.url;
  }
  EXPECT_EQ(parse_url("redis://[::1]:6390").address(), "[::1]:6390");
}

}  // namespace
}  // namespace kivo::redis
