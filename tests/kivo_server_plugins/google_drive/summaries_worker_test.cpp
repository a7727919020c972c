// The file-type summaries on real Redis with a `kivo worker` process: still-processing answers,
// waiting, results and posts from the worker, keys and lifetimes as Redis holds them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "kivo_server_plugins/google_drive/helper/summarize_all_files.h"
#include "kivo_server_plugins/google_drive/helper/summarize_folder_files.h"
#include "kivo_server_plugins/google_drive/tasks/tasks.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_connection.h"
#include "platform/taskq/redis_queue.h"
#include "tests/kivo_server_plugins/google_drive/drive_fixture.h"
#include "tests/kivo_server_plugins/google_drive/drive_tree.h"
#include "tests/platform/taskq/worker_process.h"

namespace kivo::google_drive {
namespace {

namespace json = boost::json;
namespace tq = kivo::taskq;
using namespace std::chrono_literals;
using testing::FOLDER;
using ::testing::HasSubstr;
using ::testing::Not;

// Joins two processes through one Redis: the test enqueues and reads the cache, while a spawned
// worker takes the tasks, calls the fake Google server held here and posts to its /hook route.
// SetUp must register the account, tree and route, install the queue and see the worker answer
// before a test body runs. Skipping or failing in SetUp still leads to TearDown, so TearDown has
// to cope with members that were never filled.
class SummaryWorkerTest : public testing::DriveTest {
 protected:
  void SetUp() override {
    url_ = tq::testing::test_redis_url();
    const char* kivo = std::getenv("KIVO_BIN");
    if (url_.empty()) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
    if (!kivo || access(kivo, X_OK) != 0) GTEST_SKIP() << "KIVO_BIN is not set";
    // The queue gets the whole prefix, but the cache is opened without one. Cache keys contain the
    // email, so deriving the email from the prefix keeps one test's entries apart from another's.
    prefix_ = tq::testing::fresh_prefix();
    email_ = "u" + prefix_.substr(10) + "@example.com";
    fake_.add_refresh_token("refresh-w", email_);
    fake_.serve_userinfo();
    tree_.install(fake_);
    // The arrival is recorded before the outcome is chosen, so a refused post shows up in
    // arrivals_ but not in posts_. Because of that order, the first request sees a size of 1, not
    // 0.
    fake_.route("POST", "/hook", [this](web::Request& r) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(std::chrono::steady_clock::now());
      if (fail_first_ && arrivals_.size() == 1)
        return web::json_response(500, json::object{{"error", "busy"}});
      posts_.push_back(json::parse(r.body));
      return web::json_response(200, json::object{});
    });

    // The same key string goes into the worker's environment below. With different keys, neither
    // process could decrypt what the other had encrypted.
    const std::string key = kivo_core::EncryptionManager::generate_key_setting();
    encryption_ = std::make_shared<kivo_core::EncryptionManager>(
        kivo_core::EncryptionManager::from_setting(key));
    cache_ = kivo_core::make_cache_service(url_);
    tq::RedisQueueOptions options;
    options.url = url_;
    options.prefix = prefix_;
    tasks::register_tasks();
    queue_ = std::make_shared<tq::RedisTaskQueue>(options,
                                                  tq::TaskServices{cache_, config_, encryption_});
    // The summary helpers are not handed a queue by the tests, so this one must be the current
    // queue before any of them is called.
    tq::set_current_queue(queue_);

    dir_ = std::filesystem::temp_directory_path() / prefix_.substr(10);
    std::filesystem::create_directories(dir_);
    // The worker gets the same Redis URL, prefix and key as this process, and its Google calls are
    // pointed at the fake server. Refusal of private addresses is switched off because the
    // callback goes to that local server too.
    worker_ = tq::testing::spawn(
        {kivo, "worker", "--concurrency", "2"},
        {"KIVO_BROKER_URL=" + url_, "KIVO_TASKQ_PREFIX=" + prefix_, "KIVO_CACHE_URL=" + url_,
         "KIVO_DATA_DIR=" + dir_.string(), "KIVO_ENCRYPTION_KEY=" + key, "KIVO_LOG_LEVEL=info",
         "GOOGLE_API_ROOT_URL=" + fake_.root_url(), "GOOGLE_CLIENT_ID=fake-client-id",
         "GOOGLE_CLIENT_SECRET=fake-client-secret", "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=false"},
        (dir_ / "worker.log").string());
    // Waiting for a ping reply keeps the worker's start-up time out of the timeouts used later. On
    // failure the worker's own log becomes the message.
    ASSERT_TRUE(tq::testing::eventually([&] { return !queue_->ping(3s).empty(); })) << log();
  }
  void TearDown() override {
    // The worker goes first, since it still uses the fake server and writes its log in the
    // directory removed last.
    if (worker_ > 0) tq::testing::stop_worker(worker_);
    testing::DriveTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string log() const {
    std::ifstream file(dir_ / "worker.log");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  kivo::google::auth::GoogleCredentials creds() {
    return kivo::google::auth::GoogleCredentials(fake_.issue_access_token(email_), "refresh-w",
                                                 std::nullopt, config_);
  }
  // Redis answers in whole seconds, with -1 for a key that has no expiry and -2 for a missing key.
  // A lower bound on the result therefore also proves that the key exists and will expire.
  long long ttl(const std::string& key) {
    tq::detail::RedisConnection redis({kivo::redis::parse_url(url_)});
    return redis.checked({"TTL", key}).integer;
  }
  // Returns a copy made under the lock, so a test can poll it while the route handler is still
  // appending.
  std::vector<json::value> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  json::value hooks() const { return json::array{fake_.root_url() + "/hook"}; }

  std::string url_, prefix_, email_;
  std::filesystem::path dir_;
  // Zero means no worker was started, and TearDown then has nothing to stop.
  pid_t worker_ = 0;
  testing::DriveTree tree_;
  std::shared_ptr<kivo_core::EncryptionManager> encryption_;
  std::shared_ptr<kivo_core::CacheService> cache_;
  std::shared_ptr<tq::RedisTaskQueue> queue_;
  // Guards arrivals_ and posts_, which the route handler and the test body both touch.
  std::mutex mutex_;
  bool fail_first_ = false;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::vector<json::value> posts_;
};

TEST_F(SummaryWorkerTest, FolderCountedByTheWorkerAndPostedFromThere) {
  tree_.add("d1", "application/pdf", {"top"});
  tree_.add("sub", FOLDER, {"top"});
  tree_.add("s1", "text/csv", {"sub"});
  fail_first_ = true;  // the receiver fails once: the worker tries again
  auto c = creds();
  const std::vector<std::string> urls{fake_.root_url() + "/hook"};
  // Callback URLs rule out waiting.
  const auto answer =
      helper::summarize_folder_total_files_by_type(c, cache_.get(), "top", urls, true);
  EXPECT_EQ(json::serialize(answer), R"({"is_processing":true,"folder_id":"top","summary":{}})");
  // The refused first attempt adds nothing to posts_, so this wait ends only after the retry has
  // been accepted.
  ASSERT_TRUE(tq::testing::eventually([&] { return !posts().empty(); })) << log();
  EXPECT_EQ(json::serialize(posts().at(0)),
            R"({"folder_id":"top","summary":{"documents":1,"spreadsheets":1}})");
  {
    std::lock_guard lock(mutex_);
    // One refused arrival plus one accepted arrival; a third would mean the worker posted again
    // after success.
    ASSERT_EQ(arrivals_.size(), 2u);
    const auto gap = arrivals_[1] - arrivals_[0];
    // The lower bound shows that the worker paused before retrying: a gap of 500 ms passes, an
    // immediate second attempt does not.
    EXPECT_GE(gap, 450ms);
    EXPECT_LT(gap, 2s);
  }
  EXPECT_THAT(log(), HasSubstr("Sending folder summary for folder ID: top"));

  // Keys and lifetimes as Redis holds them; the parked credentials are not readable.
  const std::string auth_key = "google_drive::auth:" + email_;
  const auto parked = cache_->get(auth_key);
  ASSERT_TRUE(parked);
  EXPECT_THAT(*parked, Not(HasSubstr("refresh-w")));
  EXPECT_THAT(*parked, Not(HasSubstr(*c.token())));
  // The lifetime is 1800 seconds, and the ten seconds of slack cover the time elapsed since the
  // entry was written.
  EXPECT_GT(ttl(auth_key), 1790);
  EXPECT_LE(ttl(auth_key), 1800);
  // Counting "top" also leaves an entry for the nested "sub", each under its own key with a
  // lifetime of 3600 seconds. The last part of this test relies on that second entry.
  for (const char* folder : {"top", "sub"}) {
    const std::string key = utils::get_summarize_files_cache_key(email_, folder);
    EXPECT_GT(ttl(key), 3590) << key;
    EXPECT_LE(ttl(key), 3600) << key;
  }

  // Waiting without URLs: the finished result of a new folder (sub's entry is reused).
  tree_.add("above", FOLDER, {});
  tree_.add("sub", FOLDER, {"above"});
  const auto waited =
      helper::summarize_folder_total_files_by_type(c, cache_.get(), "above", std::nullopt, true);
  EXPECT_EQ(json::serialize(waited), R"({"folder_id":"above","summary":{"spreadsheets":1}})");
  const auto listed = tree_.listed();
  // "sub" was listed once while "top" was counted. A second listing would mean its cached count
  // was ignored when "above" was summarised.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "sub"), 1);
}

TEST_F(SummaryWorkerTest, DriveWideNotWaitingThenWaiting) {
  tree_.add("r1", "application/vnd.google-apps.presentation", {tree_.root_id()});
  auto c = creds();
  EXPECT_EQ(json::serialize(helper::summarize_total_files_by_type(c, cache_.get(), std::nullopt)),
            R"({"is_processing":true,"total_all_files":{},"total_my_drive_files":{},)"
            R"("total_shared_with_me_files":{}})");
  const std::string key = utils::get_summarize_all_files_cache_key(email_);
  // The entry appearing in the cache is the sign that the worker has finished the first request.
  ASSERT_TRUE(tq::testing::eventually([&] { return cache_->get(key).has_value(); })) << log();
  EXPECT_GT(ttl(key), 3590);
  // Without this removal the waiting call could be answered from the cached result and would not
  // exercise the wait.
  cache_->delete_(key);
  // The comparison is on serialized text, so member order counts too. The single file under the
  // root adds one to the overall and My Drive totals and leaves the shared total empty.
  EXPECT_EQ(json::serialize(helper::summarize_total_files_by_type(c, cache_.get(), true)),
            R"({"total_all_files":{"presentations":1},"total_shared_with_me_files":{},)"
            R"("total_my_drive_files":{"presentations":1}})");
  EXPECT_THAT(log(), HasSubstr("Finish processing all files for email: " + email_));
}

}  // namespace
}  // namespace kivo::google_drive
