// The store's server stops and starts again under a running Database: calls meanwhile are the
// store's outage (503 with Retry-After, logged once), and calls are served again as soon as it is
// back, on the connections it had.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "platform/kivo_core/database.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/log/logger.h"
#include "tests/platform/kivo_core/private_postgres.h"

namespace kivo_core {
namespace {

using ::testing::HasSubstr;
using Header = std::pair<std::string, std::string>;

// The answer a route gives for what `call` throws; 200 when it throws nothing.
ErrorAnswer answer_of(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return map_exception(std::current_exception(), "POST /test");
  }
  return {200, boost::json::object{}, {}};
}

class StoreOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivo::test_support::PrivatePostgres::bin_dir()) GTEST_SKIP() << "no PostgreSQL server";
    pg_.emplace();
    for (const char* name : {"kivo_core.database", "kivo_core.errors"})
      kivo::log::named(name)->sinks().push_back(sink_);
  }
  void TearDown() override {
    for (const char* name : {"kivo_core.database", "kivo_core.errors"}) {
      auto& sinks = kivo::log::named(name)->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }

  std::size_t count_in_log(const std::string& text) const {
    const std::string log = log_.str();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::optional<kivo::test_support::PrivatePostgres> pg_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
};

TEST_F(StoreOutageTest, StoppedStoreIsUnavailableUntilItIsBack) {
  const auto db = Database::open(pg_->url(), 2);
  AdminService admin(db);
  CreateUserService users(db);
  GetUserService lookups(db);
  const std::string key = admin.create_client("outage").api_key;
  users.create_user(key, "before");
  int n = 0;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"read", [&] { db->read([](soci::session& s) { s << "SELECT 1"; }); }},
      {"write", [&] { db->query([](soci::session& s) { s << "SELECT 1"; }); }},
      {"transaction", [&] { db->transaction([](soci::session& s) { s << "SELECT 1"; }); }},
      {"create user", [&] { users.create_user(key, "user-" + std::to_string(++n)); }},
      {"user look-up", [&] { lookups.get_user_by_identifier(key, "before"); }},
  };
  pg_->stop();
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, call] : calls) {
      const ErrorAnswer answer = answer_of(call);
      EXPECT_EQ(answer.status, 503) << name;
      EXPECT_EQ(boost::json::serialize(answer.body), R"({"detail":"The store is unavailable"})")
          << name;
      EXPECT_THAT(answer.headers, ::testing::ElementsAre(Header("Retry-After", "5"))) << name;
    }
  }
  EXPECT_EQ(count_in_log("[warning]"), 1u) << log_.str();
  EXPECT_EQ(count_in_log("is unavailable"), 1u) << log_.str();
  EXPECT_THAT(log_.str(), HasSubstr("127.0.0.1"));  // the cause, for the operator

  pg_->start();
  for (const auto& [name, call] : calls) EXPECT_EQ(answer_of(call).status, 200) << name;
  EXPECT_EQ(count_in_log("answers again"), 1u) << log_.str();
  // With the store up, a faulty statement or a duplicate stays what it is.
  EXPECT_EQ(answer_of([&] {
              db->query([](soci::session& s) { s << "SELECT no_such_column FROM clients"; });
            }).status,
            500);
  EXPECT_EQ(answer_of([&] { users.create_user(key, "before"); }).status, 409);
}

// The server restarts between two calls: the connections it ended are opened anew before use, so
// no call sees the restart, a write (never tried twice) no more than a read.
TEST_F(StoreOutageTest, RestartBetweenCallsIsNotSeen) {
  const auto db = Database::open(pg_->url(), 1);
  db->query([](soci::session& s) { s << "CREATE TABLE marks (n INTEGER)"; });
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"write", [&] { db->query([](soci::session& s) { s << "INSERT INTO marks VALUES (1)"; }); }},
      {"transaction",
       [&] { db->transaction([](soci::session& s) { s << "INSERT INTO marks VALUES (2)"; }); }},
      {"read", [&] { db->read([](soci::session& s) { s << "SELECT COUNT(*) FROM marks"; }); }},
  };
  for (const auto& [name, call] : calls) {
    pg_->stop();
    pg_->start();
    const ErrorAnswer answer = answer_of(call);
    EXPECT_EQ(answer.status, 200) << name << ": " << boost::json::serialize(answer.body);
  }
  EXPECT_EQ(count_in_log("[warning]"), 0u) << log_.str();
}

}  // namespace
}  // namespace kivo_core
