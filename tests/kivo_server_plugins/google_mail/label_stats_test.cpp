/*
 * Runs label statistics requests against a fake Google server and compares the answers, the cache
 * and the recorded HTTP requests. A request goes through the process-wide task queue: the inline
 * queue computes within the call, while the Redis test hands the work to a separate worker
 * process. Both sides meet in the cache, which holds the finished statistics and the encrypted
 * credentials parked for the task. A cache and a current queue must therefore be in place before
 * statistics are asked for. Answers are two-element arrays of result and error, with null in the
 * slot that does not apply.
 */
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google/services/user_info.h"
#include "kivo_server_plugins/google_mail/helper/labels.h"
#include "kivo_server_plugins/google_mail/tasks/label_stats_task.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_queue.h"
// Only the process helpers of the task-queue tests are used, not their test worker.
#define TASKQ_TEST_WORKER ""
#include "tests/platform/taskq/worker_process.h"
#include "tests/support/fake_google/fake_gmail.h"
#include "tests/support/google_discovery/google_discovery.h"

namespace kivo::google_mail {
namespace {

namespace json = boost::json;
using kivo::testing::FakeGmail;
using kivo::testing::FakeGoogle;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* ACCOUNT = "ana@example.com";

// Three labels: full details, no counts, no colour.
void add_labels(FakeGmail& gmail) {
  gmail.add_label(json::parse(R"({"id": "INBOX", "name": "INBOX", "type": "system",
      "labelListVisibility": "labelShow", "messageListVisibility": "hide", "messagesTotal": 10,
      "messagesUnread": 3, "threadsTotal": 7, "threadsUnread": 2,
      "color": {"backgroundColor": "#000000", "textColor": "#ffffff"}})")
                      .as_object());
  gmail.add_label(json::parse(R"({"id": "Label_9", "name": "Work"})").as_object());
  gmail.add_label(json::parse(R"({"id": "Label_3", "name": "Été", "type": "user",
      "messagesTotal": 1, "messagesUnread": 1})")
                      .as_object());
}

// Keys are positions in the order the labels were added, not label ids. The read counts appear in
// no label; they are total minus unread, so INBOX has 10 - 3 = 7 messages and 7 - 2 = 5 threads
// read. Counts that a label lacks become 0 and missing texts become "", so each entry has the same
// fields.
const char* EXPECTED_STATS = R"({
  "0": {"id": "INBOX", "name": "INBOX", "type": "system", "label_list_visibility": "labelShow",
        "message_list_visibility": "hide", "messages_total": 10, "messages_unread": 3,
        "messages_read": 7, "threads_total": 7, "threads_unread": 2, "threads_read": 5,
        "bg_color": "#000000", "text_color": "#ffffff"},
  "1": {"id": "Label_9", "name": "Work", "type": "", "label_list_visibility": "",
        "message_list_visibility": "", "messages_total": 0, "messages_unread": 0,
        "messages_read": 0, "threads_total": 0, "threads_unread": 0, "threads_read": 0,
        "bg_color": "", "text_color": ""},
  "2": {"id": "Label_3", "name": "Été", "type": "user", "label_list_visibility": "",
        "message_list_visibility": "", "messages_total": 1, "messages_unread": 1,
        "messages_read": 0, "threads_total": 0, "threads_unread": 0, "threads_read": 0,
        "bg_color": "", "text_color": ""}})";

class LabelStatsTest : public ::testing::Test {
 protected:
  // Configuration and token both come from the running fake server, so requests made with these
  // credentials reach it instead of Google. The cache stays null here, because each test picks its
  // own.
  LabelStatsTest()
      : gmail_(google_, ACCOUNT),
        config_(std::make_shared<kivo_core::ConfigService>(
            std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", google_.root_url()}})),
        token_(google_.issue_access_token(ACCOUNT)),
        credentials_(token_, std::nullopt, std::nullopt, config_),
        key_(kivo_core::EncryptionManager::generate_key_setting()),
        encryption_(std::make_shared<kivo_core::EncryptionManager>(
            kivo_core::EncryptionManager::from_setting(key_))) {
    google_.serve_userinfo();
    add_labels(gmail_);
  }
  // The current queue is global and would otherwise outlive the test, still holding its cache,
  // configuration and encryption services.
  ~LabelStatsTest() override { kivo::taskq::set_current_queue(nullptr); }

  // The queue receives the same cache object that `stats` reads, which is how results and parked
  // credentials become visible to the test. Changing `cache_` afterwards would separate the two.
  void use_inline_queue() {
    cache_ = kivo_core::make_cache_service("memory");
    kivo::taskq::set_current_queue(std::make_shared<kivo::taskq::InlineTaskQueue>(
        kivo::taskq::TaskServices{cache_, config_, encryption_}));
  }
  // Dereferences `cache_`, so it must be set first. An empty optional means the work was queued
  // and no answer is there yet; a failed task still gives an array, with its error text at index
  // 1.
  std::optional<json::array> stats(bool waiting = false) {
    kivo::google::services::GoogleUserInfoService user_info(credentials_);
    return helper::handle_label_stats_request(credentials_, user_info, *cache_, waiting);
  }
  // Counts over the whole life of the server, so tests compare running totals. The slash after
  // "labels" leaves out the request that lists the labels and counts just those for a single
  // label.
  std::size_t label_gets() const {
    std::size_t n = 0;
    for (const auto& r : google_.requests())
      if (r.path.starts_with(std::string(FakeGmail::PREFIX) + "/labels/")) ++n;
    return n;
  }
  // Checks the recorded requests against Gmail's discovery description. The path filter drops the
  // user information requests, which belong to another API.
  void expect_conforming() const {
    auto discovery = kivo::testing::GoogleDiscovery::load("gmail", "v1");
    std::vector<kivo::testing::RecordedRequest> gmail_requests;
    for (const auto& r : google_.requests())
      if (r.path.starts_with("/gmail/")) gmail_requests.push_back(r);
    EXPECT_THAT(discovery.check_all(gmail_requests), IsEmpty());
  }

  // Members are initialised in this order, whatever the constructor's list says: the server must
  // exist before the mailbox, the configuration and the token are made from it, and `key_` before
  // `encryption_`.
  FakeGoogle google_;
  FakeGmail gmail_;
  std::shared_ptr<kivo_core::ConfigService> config_;
  std::string token_;
  kivo::google::auth::GoogleCredentials credentials_;
  // Kept as text beside the manager built from it, because the worker process needs the same key
  // in its environment to decrypt the parked credentials.
  std::string key_;
  std::shared_ptr<kivo_core::EncryptionManager> encryption_;
  std::shared_ptr<kivo_core::CacheService> cache_;
};

TEST_F(LabelStatsTest, InlineWithoutWorkerThenFromTheCache) {
  use_inline_queue();
  const auto first = stats();  // no worker: computed in this call, whatever `waiting` says
  ASSERT_TRUE(first);
  EXPECT_EQ(json::value(*first), json::value(json::array{json::parse(EXPECTED_STATS), nullptr}));
  EXPECT_EQ(label_gets(), 3u);
  const auto stored = cache_->get(tasks::get_label_stats_cache_key(ACCOUNT));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(*stored), json::parse(EXPECTED_STATS));
  const auto parked = cache_->get(tasks::get_label_stats_auth_key(ACCOUNT));
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->find(token_), std::string::npos);  // encrypted
  // Decrypting with the fixture's manager shows that the parked text is JSON carrying the very
  // token the request was made with.
  EXPECT_EQ(json::parse(encryption_->decrypt(*parked)).at("token"), json::value(token_));

  // Removing the parked credentials first gives the later check its meaning: if the key is still
  // absent after the second call, that call parked nothing.
  cache_->delete_(tasks::get_label_stats_auth_key(ACCOUNT));
  const auto again = stats(true);
  EXPECT_EQ(json::value(*again), json::value(*first));
  EXPECT_EQ(label_gets(), 3u);  // answered from the cache, credentials not parked again
  EXPECT_FALSE(cache_->get(tasks::get_label_stats_auth_key(ACCOUNT)));

  cache_->set(tasks::get_label_stats_cache_key(ACCOUNT), "");  // empty counts as none
  stats();
  // The count rises from 3 to 6, one request for each of the three labels, so the statistics were
  // computed anew.
  EXPECT_EQ(label_gets(), 6u);
  expect_conforming();
}

TEST_F(LabelStatsTest, AnyFailureFailsTheWholeTaskAndStoresNothing) {
  use_inline_queue();
  // Just one of the three labels fails. The null result below shows that the figures of the other
  // two are not handed out as a partial answer.
  gmail_.fail("GET", "/labels/Label_9", 500, "Backend Error");
  const auto failed = stats();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->at(0).is_null());
  EXPECT_THAT(std::string(failed->at(1).as_string()),
              StartsWith("Failed to compute label stats: "));
  EXPECT_THAT(std::string(failed->at(1).as_string()), ::testing::HasSubstr("Backend Error"));
  EXPECT_FALSE(cache_->get(tasks::get_label_stats_cache_key(ACCOUNT)));

  // A task that finds no parked credentials (they expired).
  const auto queue = kivo::taskq::current_queue();
  // Applies the task directly, for an address whose credentials this test has not parked. The
  // failure comes back as an ordinary outcome with an error text; `get` does not throw it.
  const auto outcome =
      queue->apply(tasks::register_label_stats_task(), json::array{"bo@example.org"}).get();
  EXPECT_TRUE(outcome.at(0).is_null());
  EXPECT_THAT(std::string(outcome.at(1).as_string()),
              StartsWith("Failed to compute label stats: "));

  // Google's user information without an address: Google's fault, nothing parked.
  google_.route("GET", "/oauth2/v2/userinfo", [](web::Request&) {
    return web::json_response(200, json::object{{"id", "1"}});
  });
  // Unlike a failed task, this error leaves the call as an exception, so reaching the line after
  // `stats` is itself a failure.
  try {
    stats();
    ADD_FAILURE() << "answered";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_EQ(e.message(),
              "Google sent an answer of an unexpected shape: its user information names no "
              "e-mail address");
  }
}

// A cached value that is no statistics is computed again and stored afresh.
TEST_F(LabelStatsTest, AnUnreadableCachedValueIsAMiss) {
  use_inline_queue();
  const std::string key = tasks::get_label_stats_cache_key(ACCOUNT);
  std::size_t gets = 0;
  // Covers text that is not JSON, valid JSON of the wrong kind (array, string, null) and bytes
  // that are not valid UTF-8.
  for (const std::string garbage : {"not json", "[1, 2]", "\"text\"", "null", "\xff\xfe{}"}) {
    SCOPED_TRACE(garbage);
    cache_->set(key, garbage);
    const auto answer = stats();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::value(*answer), json::value(json::array{json::parse(EXPECTED_STATS), nullptr}));
    // `gets` is the running total, 3 after the first value and 15 after the fifth; a value taken
    // for a hit would leave the count behind.
    EXPECT_EQ(label_gets(), gets += 3);
    EXPECT_EQ(json::parse(*cache_->get(key)), json::parse(EXPECTED_STATS));
  }
}

TEST_F(LabelStatsTest, AnEmptyMailboxIsAnEmptyMapping) {
  // A server of its own is needed, as the fixture's mailbox already holds three labels.
  // Configuration, credentials and queue are rebuilt to point at it; just the encryption is
  // shared.
  FakeGoogle google;
  FakeGmail empty(google, ACCOUNT);
  google.serve_userinfo();
  auto config = std::make_shared<kivo_core::ConfigService>(
      std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", google.root_url()}});
  kivo::google::auth::GoogleCredentials credentials(google.issue_access_token(ACCOUNT),
                                                    std::nullopt, std::nullopt, config);
  cache_ = kivo_core::make_cache_service("memory");
  kivo::taskq::set_current_queue(std::make_shared<kivo::taskq::InlineTaskQueue>(
      kivo::taskq::TaskServices{cache_, config, encryption_}));
  kivo::google::services::GoogleUserInfoService user_info(credentials);
  const auto answer = helper::handle_label_stats_request(credentials, user_info, *cache_);
  EXPECT_EQ(json::value(*answer), json::parse(R"([{}, null])"));
  // The empty mapping is stored too, so a mailbox without labels also leaves an entry in the
  // cache.
  EXPECT_EQ(json::parse(*cache_->get(tasks::get_label_stats_cache_key(ACCOUNT))), json::object{});
}

// `kivo worker` on a throwaway Redis computes the statistics the web side queued.
TEST_F(LabelStatsTest, QueuedForAWorker) {
  const std::string url = kivo::taskq::testing::test_redis_url();
  const char* kivo = std::getenv("KIVO_BIN");
  if (url.empty() || !kivo) GTEST_SKIP() << "KIVO_TEST_REDIS_URL or KIVO_BIN is not set";
  const std::string prefix = kivo::taskq::testing::fresh_prefix();
  // Skips the first ten characters of the prefix, which must be at least that long or `substr`
  // throws.
  const auto dir = std::filesystem::temp_directory_path() / ("gmail-" + prefix.substr(10));
  std::filesystem::create_directories(dir);
  // The worker shares broker, queue prefix, cache and encryption key with this process. A
  // different prefix would leave the task unseen, and a different key would make the parked
  // credentials unreadable.
  const pid_t worker = kivo::taskq::testing::spawn(
      {kivo, "worker", "--concurrency", "1"},
      {"KIVO_BROKER_URL=" + url, "KIVO_TASKQ_PREFIX=" + prefix, "KIVO_CACHE_URL=" + url,
       "KIVO_DATA_DIR=" + dir.string(), "KIVO_ENCRYPTION_KEY=" + key_,
       "GOOGLE_API_ROOT_URL=" + google_.root_url()},
      (dir / "worker.log").string());
  cache_ = kivo_core::make_cache_service(url);
  kivo::taskq::RedisQueueOptions options;
  options.url = url;
  options.prefix = prefix;
  auto queue = std::make_shared<kivo::taskq::RedisTaskQueue>(
      options, kivo::taskq::TaskServices{cache_, config_, encryption_});
  kivo::taskq::set_current_queue(queue);
  const std::string account_key = tasks::get_label_stats_cache_key(ACCOUNT);
  // The key depends on the account and not on the fresh prefix, so an entry left in Redis by an
  // earlier run would be answered instead of queueing anything.
  cache_->delete_(account_key);
  ASSERT_TRUE(kivo::taskq::testing::eventually([&] { return !queue->ping(1s).empty(); }))
      << "the worker did not start";

  EXPECT_EQ(stats(false), std::nullopt);  // queued: the caller does not wait
  // With no answer to wait on, the arrival of the cache entry is the sign that the worker has
  // finished.
  ASSERT_TRUE(
      kivo::taskq::testing::eventually([&] { return cache_->get(account_key).has_value(); }));
  EXPECT_EQ(json::value(*stats(false)),
            json::value(json::array{json::parse(EXPECTED_STATS), nullptr}));

  // Without this the waiting call would be served from the cache and would not reach the worker.
  cache_->delete_(account_key);
  EXPECT_EQ(json::value(*stats(true)),
            json::value(json::array{json::parse(EXPECTED_STATS), nullptr}));

  cache_->delete_(account_key);
  gmail_.fail("GET", "/labels/INBOX", 403, "Insufficient Permission");
  // Shows that the error text travels back from the worker process to the waiting caller.
  const auto failed = stats(true);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->at(0).is_null());
  EXPECT_THAT(std::string(failed->at(1).as_string()),
              ::testing::HasSubstr("Insufficient Permission"));
  cache_->delete_(account_key);
  cache_->delete_(tasks::get_label_stats_auth_key(ACCOUNT));
  // The worker has to stop before its directory goes, since its log and data live there.
  EXPECT_EQ(kivo::taskq::testing::stop_worker(worker), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo::google_mail
