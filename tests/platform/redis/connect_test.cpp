#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/redis/io.h"
#include "tests/support/descriptors.h"

namespace kivo::redis {
namespace {

using namespace std::chrono_literals;

std::string run(redisContext* context, const std::vector<std::string_view>& words) {
  const auto reply = command(context, words, 5s);
  return reply->type == REDIS_REPLY_NIL ? "(nil)" : std::string(reply->str, reply->len);
}

// Each way the set-up of a connection fails has its own error, and none shows the password.
TEST(RedisConnect, EachFailureHasItsOwnErrorWithoutThePassword) {
  const char* url = std::getenv("KIVO_TEST_REDIS_URL");
  if (!url) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  const auto server = parse_url(url);
  const test_support::SilentListener silent;
  const auto with = [&](const std::function<void(Endpoint&)>& change) {
    Endpoint endpoint = server;
    change(endpoint);
    return endpoint;
  };
  const struct {
    const char* name;
    Endpoint endpoint;
    const char* error;  // the error's type
    const char* cause;
  } cases[] = {
      {"closed port", with([](Endpoint& e) { e.port = 1; }), "connect",
       "Cannot connect to Redis at 127.0.0.1:1"},
      {"wrong password", with([](Endpoint& e) { e.password = "wrong-secret"; }), "refused",
       "Redis refused the credentials at "},
      {"database out of range", with([](Endpoint& e) { e.db = 100; }), "refused",
       "Redis refused SELECT 100: "},
      {"silent server", with([&](Endpoint& e) {
         e.port = silent.port();
         e.password = "wrong-secret";
       }),
       "io", "no reply within the command time-out"},
  };
  for (const auto& c : cases) {
    std::string error = "none";
    std::string what;
    try {
      connect(c.endpoint, 2s, 200ms);
    } catch (const ConnectError& e) {
      error = "connect", what = e.what();
    } catch (const RefusedError& e) {
      error = "refused", what = e.what();
    } catch (const IoError& e) {
      error = "io", what = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_THAT(what, ::testing::HasSubstr(c.cause)) << c.name;
    EXPECT_THAT(what, ::testing::Not(::testing::HasSubstr("wrong-secret"))) << c.name;
  }
}

TEST(RedisConnect, SelectsTheDatabaseOfTheEndpoint) {
  const char* url = std::getenv("KIVO_TEST_REDIS_URL");
  if (!url) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  auto endpoint = parse_url(url);
  endpoint.db = 0;
  const auto in_0 = connect(endpoint, 2s, 5s);
  endpoint.db = 3;
  const auto in_3 = connect(endpoint, 2s, 5s);
  const auto key = "kivo-test:" + std::to_string(std::random_device{}()) + ":db";
  run(in_3.get(), {"SET", key, "three"});
  EXPECT_EQ(run(in_0.get(), {"GET", key}), "(nil)");
  EXPECT_EQ(run(in_3.get(), {"GET", key}), "three");
  run(in_3.get(), {"DEL", key});
}

}  // namespace
}  // namespace kivo::redis
