// The four searches on real Redis with a `kivo worker` process: the chords and the queued task
// give what the inline runs give, results reach the callback receiver, a saved callback list
// lapses after a day, the caller's token is nowhere in Redis or in the worker's log, and callback
// deliveries to dead peers leave the other tasks their worker processes.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/entities/commit_search.h"
#include "kivo_server_plugins/github/helper/commits.h"
#include "kivo_server_plugins/github/helper/issues.h"
#include "kivo_server_plugins/github/helper/projects.h"
#include "kivo_server_plugins/github/helper/pull_requests.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "kivo_server_plugins/github/utils/commit.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_connection.h"
#include "platform/taskq/redis_queue.h"
#include "tests/kivo_server_plugins/github/callback_receiver.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"
#include "tests/platform/taskq/worker_process.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace tq = kivo::taskq;
using namespace std::chrono_literals;
using kivo::testing::json_reply;
using testing::js;

// Builds one listing item that serves as an issue and as a pull request. Odd numbers are merged,
// even ones have a null merged_at. Repository i lists 2i and 2i+1, so the merged ones are 3, 5 and
// 7, one for each repository.
json::object raw_item(int number, const std::string& day) {
  return json::object{{"number", number},
                      {"title", "t" + std::to_string(number)},
                      {"user", {{"login", "u"}}},
                      {"html_url", "https://github.invalid/" + std::to_string(number)},
                      {"state", "closed"},
                      {"created_at", day},
                      {"updated_at", day},
                      {"merged_at", number % 2 ? json::value(day) : json::value(nullptr)}};
}

class SearchDispatchWorker : public testing::GithubTest {
 protected:
  void SetUp() override {
    GithubTest::SetUp();
    url_ = tq::testing::test_redis_url();
    const char* kivo = std::getenv("KIVO_BIN");
    // GTEST_SKIP returns from SetUp here, but TearDown still runs, which is why TearDown tests
    // worker_ and dir_ before using them.
    if (url_.empty()) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
    if (!kivo || access(kivo, X_OK) != 0) GTEST_SKIP() << "KIVO_BIN is not set";
    register_github_tasks();
    prefix_ = tq::testing::fresh_prefix();
    // The token is derived from this run's prefix, so the later scan of the whole database looks
    // for a text tied to this run. substr(10) throws if the prefix is shorter than ten characters.
    token_ = "tok-" + prefix_.substr(10);
    caller_ = std::make_unique<kivo::auth::BearerTokenAuthentication>(token_);
    kivo::common::callback::CallbackSettings settings;
    // This setting reaches the test process alone. The worker gets its own through
    // KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES below, since the receivers are on this machine.
    settings.address_policy = kivo::http::AddressPolicy::any;
    kivo::common::callback::set_callback_settings(settings);

    // Repository 1 lists items 2 and 3 dated 1 March, repository 2 lists 4 and 5 dated 2 March,
    // repository 3 lists 6 and 7 dated 3 March. The same listing answers for issues and pulls.
    for (int i = 1; i <= 3; ++i) {
      const std::string repo = "o/r" + std::to_string(i);
      const std::string day = "2024-03-0" + std::to_string(i) + "T00:00:00Z";
      github.reply("GET", "/repos/" + repo, json_reply(200, json::object{{"full_name", repo}}));
      const json::array listing{raw_item(2 * i, day), raw_item(2 * i + 1, day)};
      github.reply("GET", "/repos/" + repo + "/issues", json_reply(200, listing));
      github.reply("GET", "/repos/" + repo + "/pulls", json_reply(200, listing));
      github.reply("GET", "/repos/" + repo + "/pulls/1",
                   json_reply(200, json::object{{"number", 1}}));
      github.reply("GET", "/repos/" + repo + "/pulls/1/commits",
                   json_reply(200, js(R"([{"sha": "S", "author": {"login": "alice"},
                     "commit": {"message": "m", "author": {"name": "Alice"}}}])")));
    }
    // The found number 1 leads to the pulls/1 answers above, which hold one commit for each
    // repository.
    github.reply("GET", "/search/issues",
                 json_reply(200, js(R"({"total_count": 1, "items": [{"number": 1}]})")));
    github.reply("POST", "/graphql", json_reply(200, js(R"({"data": {"organization": {"projectV2":
      {"items": {"pageInfo": {"hasNextPage": false, "endCursor": null}, "nodes": [
        {"id": "PVTI_1", "type": "ISSUE", "createdAt": "2024-05-01T10:00:00Z",
         "updatedAt": "2024-05-02T10:00:00Z", "fieldValues": {"nodes": []},
         "content": {"title": "t"}}]}}}}})")));

    // One generated key goes to this process and to the worker's environment. With different keys
    // the worker could not decrypt what is encrypted here.
    const std::string key = kivo_core::EncryptionManager::generate_key_setting();
    encryption_ = std::make_shared<kivo_core::EncryptionManager>(
        kivo_core::EncryptionManager::from_setting(key));
    cache_ = kivo_core::make_cache_service(url_);
    tq::RedisQueueOptions options;
    options.url = url_;
    options.prefix = prefix_;
    queue_ = std::make_shared<tq::RedisTaskQueue>(options,
                                                  tq::TaskServices{cache_, nullptr, encryption_});
    // The searches take no queue argument and use the current one, so it has to be set before a
    // test starts a search.
    tq::set_current_queue(queue_);
    dir_ = std::filesystem::temp_directory_path() / prefix_.substr(10);
    std::filesystem::create_directories(dir_);
    // The worker writes its log at debug level into dir_, where log() reads it both for failure
    // messages and for the token check.
    worker_ = tq::testing::spawn(
        {kivo, "worker", "--concurrency", "2"},
        {"KIVO_BROKER_URL=" + url_, "KIVO_TASKQ_PREFIX=" + prefix_, "KIVO_CACHE_URL=" + url_,
         "KIVO_DATA_DIR=" + dir_.string(), "KIVO_ENCRYPTION_KEY=" + key, "KIVO_LOG_LEVEL=debug",
         "GITHUB_API_URL=" + github.base_url(), "GITHUB_GRAPHQL_URL=" + github.graphql_url(),
         "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=false"},
        (dir_ / "worker.log").string());
    // Waits until a worker answers a ping, so the tests' own timeouts don't have to cover the
    // process start.
    ASSERT_TRUE(tq::testing::eventually([&] { return !queue_->ping(3s).empty(); })) << log();
  }
  void TearDown() override {
    // The worker is stopped before its directory is removed, because its log and data live there.
    // Zero means that none was started or that the test has already ended it.
    if (worker_ > 0) tq::testing::stop_worker(worker_);
    tq::set_current_queue(nullptr);
    kivo::common::callback::set_callback_settings(kivo::common::callback::CallbackSettings{});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    GithubTest::TearDown();
  }
  // Reads the file afresh on each call, so polling sees new lines. A file that can't be opened
  // gives an empty string.
  std::string log() const {
    std::ifstream file(dir_ / "worker.log");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  // The same search on an inline queue with a memory cache of its own.
  template <class Search>
  auto inline_run(Search&& search) {
    // This cache dies on return, so the search must return values that don't refer to it. Having
    // its own cache also keeps the inline results out of Redis, where the worker could otherwise
    // find them ready.
    auto memory = kivo_core::make_memory_cache_service();
    tq::set_current_queue(
        std::make_shared<tq::InlineTaskQueue>(tq::TaskServices{memory, nullptr, encryption_}));
    auto out = search(*memory);
    tq::set_current_queue(queue_);
    return out;
  }
  // Every key and every stored text (strings, hashes, lists, sets, sorted sets, streams).
  std::vector<std::string> redis_texts() {
    tq::detail::RedisConnection redis({kivo::redis::parse_url(url_)});
    std::vector<std::string> out;
    // Replies can be nested, as stream entries are, so the function calls itself for the elements.
    // It is a std::function because a plain lambda can't name itself.
    const std::function<void(const tq::detail::RedisReply&)> collect =
        [&](const tq::detail::RedisReply& reply) {
          if (!reply.str.empty()) out.push_back(reply.str);
          for (const auto& element : reply.elements) collect(element);
        };
    std::string cursor = "0";
    // SCAN begins and ends with cursor "0", so the test has to come after the first page. Redis
    // may return a key twice, which does no harm when texts are only searched.
    do {
      const tq::detail::RedisReply page = redis.checked({"SCAN", cursor, "COUNT", "1000"});
      cursor = page.elements.at(0).str;
      for (const auto& entry : page.elements.at(1).elements) {
        const std::string& key = entry.str;
        out.push_back(key);
        // A key that expires after the scan has type "none" and matches no branch, so only its
        // name is kept.
        const std::string type = redis.checked({"TYPE", key}).str;
        if (type == "string") collect(redis.checked({"GET", key}));
        if (type == "hash") collect(redis.checked({"HGETALL", key}));
        if (type == "list") collect(redis.checked({"LRANGE", key, "0", "-1"}));
        if (type == "set") collect(redis.checked({"SMEMBERS", key}));
        if (type == "zset") collect(redis.checked({"ZRANGE", key, "0", "-1"}));
        if (type == "stream") collect(redis.checked({"XRANGE", key, "-", "+"}));
      }
    } while (cursor != "0");
    return out;
  }

  std::string url_, prefix_, token_;
  std::unique_ptr<kivo::auth::BearerTokenAuthentication> caller_;
  std::filesystem::path dir_;
  // Zero while there is no process for TearDown to stop.
  pid_t worker_ = 0;
  std::shared_ptr<kivo_core::EncryptionManager> encryption_;
  std::shared_ptr<kivo_core::CacheService> cache_;
  std::shared_ptr<tq::RedisTaskQueue> queue_;
  testing::Receiver receiver_;
};

TEST_F(SearchDispatchWorker, ChordsAndTaskMatchInlineRunsAndLeaveNoToken) {
  const std::vector<std::string> repos{"o/r1", "o/r2", "o/r3"};
  const auto& auth = *caller_;

  // Pull requests: a waiting chord over the worker equals the inline run.
  const SearchPullRequestsOptions pulls{.repositories = repos,
                                        .merged = true,
                                        .since = "2024-01-01",
                                        .fields = std::vector<std::string>{"repository", "number"},
                                        .waiting = true};
  const auto expected_pulls =
      inline_run([&](kivo_core::CacheService& c) { return search_pull_requests(auth, c, pulls); });
  ASSERT_TRUE(expected_pulls);
  EXPECT_EQ(expected_pulls->second.at("total"), 3);
  const auto pull_result = search_pull_requests(auth, *cache_, pulls);
  ASSERT_TRUE(pull_result) << log();
  // Comparing the serialized texts also checks member order, which equality of two JSON objects
  // ignores.
  EXPECT_EQ(json::serialize(pull_result->first), json::serialize(expected_pulls->first));
  EXPECT_EQ(json::serialize(pull_result->second), json::serialize(expected_pulls->second));

  // Issues with a callback URL: no answer; the worker's join posts what the inline run gives.
  SearchIssuesOptions issues{.repositories = repos,
                             .fields = std::vector<std::string>{"number", "created_at"}};
  const auto expected_issues =
      inline_run([&](kivo_core::CacheService& c) { return search_issues(auth, c, issues); });
  ASSERT_TRUE(expected_issues);
  // The URL is added after the expected result was taken, so the inline run has nothing to post
  // to.
  issues.callback_urls = std::vector<std::string>{receiver_.url("/issues")};
  issues.waiting = true;
  EXPECT_FALSE(search_issues(auth, *cache_, issues));
  ASSERT_TRUE(tq::testing::eventually([&] { return receiver_.posts().size() == 1; })) << log();
  // Eight characters are cut before the JSON starts, the length of "/issues" and one separator.
  const json::value posted = json::parse(receiver_.posts()[0].substr(8));
  EXPECT_EQ(posted.at("data"), json::value(expected_issues->first));
  // Three repositories with two items apiece, with no merge filter here.
  EXPECT_EQ(posted.at("meta").at("total"), 6);

  // Commits: the chord of the collection tasks and the joining task, waited for.
  const SearchRepositoryCommitsOptions commits{
      .repositories = repos, .author = "alice", .cache_service = cache_.get(), .waiting = true};
  const auto [record, errors] = search_repository_commits(auth, commits);
  EXPECT_EQ(record.at("total_commits"), 3) << json::serialize(record) << log();
  EXPECT_TRUE(errors.empty());

  // A saved callback list lapses after a day.
  const SearchFilters filters{"bob", std::nullopt, std::nullopt, std::nullopt};
  // Marks the three repositories as being collected already, so the search below finds them in
  // progress and saves its callback list. The keys must be built from the same digest and filters
  // as the search uses, hence author "bob" in both.
  for (const std::string& repo : repos)
    cache_->set(CommitSearchContext{repo, filters, {}, {}, false}.cache_key(token_digest(auth)),
                "processing", 60);
  SearchRepositoryCommitsOptions parked = commits;
  parked.author = "bob";
  parked.callback_urls = std::vector<std::string>{receiver_.url("/later")};
  EXPECT_TRUE(search_repository_commits(auth, parked).first.at("is_processing").as_bool());
  {
    tq::detail::RedisConnection redis({kivo::redis::parse_url(url_)});
    const long long ttl =
        redis
            .checked({"TTL", kivo::common::callback::_generate_callback_cache_key(
                                 generate_search_commit_key(token_digest(auth), repos, filters))})
            .integer;
    // A day is 86400 seconds, and the lower bound leaves 400 for a slow run. Redis answers -1 for
    // a key without expiry and -2 for a missing key, and both fail here.
    EXPECT_GT(ttl, 86000);
    EXPECT_LE(ttl, 86400);
  }

  // Project items: the queued task, waited for.
  const auto items =
      get_items_from_project("org", 7, auth, {.cache_service = cache_.get(), .waiting = true});
  ASSERT_TRUE(items) << log();
  EXPECT_EQ(items->second.at("total"), 1);

  // The token went to GitHub from the worker, and nowhere else in the clear.
  bool sent = false;
  for (const auto& request : github.requests())
    sent = sent || request.header("Authorization") == "Bearer " + token_;
  EXPECT_TRUE(sent);
  for (const std::string& text : redis_texts())
    EXPECT_EQ(text.find(token_), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(log().find(token_), std::string::npos);
  // Finding a repository name also shows that the log was readable and not empty, without which
  // the check before it would prove nothing.
  EXPECT_NE(log().find("o/r3"), std::string::npos) << "the worker did the work";
}

TEST_F(SearchDispatchWorker, DeadCallbackPeersLeaveOtherCallersTheirWorkers) {
  namespace cb = kivo::common::callback;
  cb::register_deliver_callbacks_task();
  kivo::testing::SilentServer silent;  // accepts and never answers
  json::array urls;
  // Ten peers that hang until the timeout and ten that refuse at once, in turn, so a delivery
  // meets both kinds of failure.
  for (int i = 0; i < 10; ++i) {
    urls.emplace_back(silent.base_url() + "/hook/" + std::to_string(i));
    urls.emplace_back("http://127.0.0.1:1/hook/" + std::to_string(i));  // refuses
  }
  // Three deliveries against a concurrency of two: if each held a worker process while waiting on
  // the silent peers, none would be left.
  for (int request = 0; request < 3; ++request)
    cb::deliver_in_background(urls, json::object{{"request", request}}, cb::DEFAULT_TIMEOUT);
  // The other caller's task must be queued after a delivery has reached the worker, or it could
  // simply be first in line.
  ASSERT_TRUE(tq::testing::eventually([&] {
    return log().find("Task deliver_callbacks[") != std::string::npos;
  })) << log();

  // Another caller's queued task is answered while those deliveries run (`kivo worker
  // --concurrency 2`); a ResultTimeout here means it waited for a worker process.
  kivo::auth::BearerTokenAuthentication other("tok-other-" + prefix_.substr(10));
  const auto items = get_items_from_project(
      "org", 7, other, {.cache_service = cache_.get(), .waiting = true, .wait_timeout = 20s});
  ASSERT_TRUE(items) << log();
  EXPECT_EQ(items->second.at("total"), 1);
  // SIGKILL doesn't wait for deliveries still held by the silent server. wait_exit then collects
  // the process, and clearing worker_ keeps TearDown from signalling a process id that is no
  // longer ours.
  kill(worker_, SIGKILL);  // the deliveries need not end here
  tq::testing::wait_exit(worker_);
  worker_ = 0;
}

}  // namespace
}  // namespace kivo::github
