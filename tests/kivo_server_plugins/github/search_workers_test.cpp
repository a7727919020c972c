// The issue search as a chord over a real Redis and two worker processes, one of them killed
// mid-chord; the result is posted to a loopback receiver.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "kivo_server_plugins/github/tasks/search_issues_task.h"
#include "kivo_server_plugins/github/tasks/search_support.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/redis_queue.h"
#include "platform/taskq/result.h"
#include "platform/web/app.h"
#include "platform/web/server.h"
#include "tests/kivo_server_plugins/github/callback_receiver.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"
#include "tests/platform/taskq/worker_process.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace tq = kivo::taskq;

using testing::Receiver;

// Runs the same search twice and compares the outcomes: first inline in this process, which gives
// the expected value, then as a chord spread over two worker processes. Both runs read the same
// GitHub replies and the same encrypted token, but from separate caches. The chord has to give the
// inline result although one worker is killed, and its last task also posts that result to two
// callback URLs. At the end the worker logs and the cache entry are searched for the plaintext
// token.
class GithubSearchWorkers : public testing::GithubTest {};

TEST_F(GithubSearchWorkers, IssueChordSurvivesAKilledWorkerAndPostsToEveryUrl) {
  const std::string url = tq::testing::test_redis_url();
  if (url.empty()) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
  register_github_tasks();
  const std::string prefix = tq::testing::fresh_prefix();
  auto cache = kivo_core::make_cache_service(url);
  auto encryption = std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'));
  const std::string auth_key = prefix + ":auth";
  cache->set(auth_key, kivo::common::serialize_cache_data(encryption->encrypt("gh-token")), 600);

  std::vector<std::string> repositories;
  for (int i = 0; i < 5; ++i) {
    const std::string repo = "o/r" + std::to_string(i);
    repositories.push_back(repo);
    github.reply("GET", "/repos/" + repo,
                 kivo::testing::json_reply(200, json::object{{"full_name", repo}}));
    // Creation dates differ, so sorting by created, descending, has one right order: i = 4 gives
    // issue 5 by u4 on 2024-01-05, which comes before issue 4 of 2024-01-04.
    kivo::testing::GithubReply listing = kivo::testing::json_reply(
        200, json::array{
                 json::object{{"number", i + 1},
                              {"title", "t"},
                              {"user", json::object{{"login", "u" + std::to_string(i)}}},
                              {"created_at", "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z"}}});
    listing.delay = std::chrono::milliseconds(400);
    github.reply("GET", "/repos/" + repo + "/issues", listing);
  }
  // A fresh digest per run keeps earlier runs' cache entries out.
  const std::string digest = search::sha512_hex(prefix);
  const json::object parameters{{"state", "all"}, {"sort", "created"}, {"direction", "desc"}};
  const json::array fields{"repository", "number", "creator"};
  // Header tasks for both runs are built here, so their arguments cannot drift apart. The token is
  // not among them: a task gets the cache key and a digest of the run's prefix.
  const auto fetch = [&](const std::string& repo) {
    return tq::Task(FETCH_REPO_ISSUES_DATA_TASK)
        .s({}, json::object{{"auth_key", auth_key},
                            {"encrypted_token", digest},
                            {"repository", repo},
                            {"parameters", parameters},
                            {"query_project_details", false}});
  };

  // The inline runs, on a cache of their own.
  auto memory = kivo_core::make_memory_cache_service();
  // Copies the entry as it stands, still encrypted. Sharing the Redis cache instead could let the
  // workers answer from what the inline run had left there.
  memory->set(auth_key, *cache->get(auth_key), 600);
  tq::TaskDefaults defaults;
  tq::InlineTaskQueue inline_queue(tq::TaskServices{memory, nullptr, encryption}, defaults);
  json::array inline_results;
  for (const std::string& repo : repositories)
    inline_results.push_back(inline_queue.apply(fetch(repo)).get());
  // Run by hand, the processing task gets the fetch results as its first argument. The chord below
  // leaves that argument out, because the queue puts the header's results in front. No callback
  // URLs are passed here, so this run posts nothing.
  const json::value expected =
      inline_queue
          .apply(tq::Task(PROCESS_REPO_ISSUES_TASK).s({inline_results, fields, parameters, false}))
          .get();
  // Five repositories with one issue each. Without this check, two equally empty results would
  // also compare as equal.
  ASSERT_EQ(expected.at("meta").at("total"), 5);

  const std::string log_a = ::testing::TempDir() + "github_worker_a.log";
  const std::string log_b = ::testing::TempDir() + "github_worker_b.log";
  // The receiver is on loopback, which callbacks refuse by default.
  const std::vector<std::string> loopback{"KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES=false"};
  // The worker takes 1500 as its dead-after time in milliseconds. It has to stay well above the
  // 200 ms heartbeat interval set there, or a live worker could be taken for dead.
  const pid_t first = tq::testing::spawn(
      {GITHUB_SEARCH_WORKER, url, prefix, github.base_url(), "1500"}, loopback, log_a);
  const pid_t second = tq::testing::spawn(
      {GITHUB_SEARCH_WORKER, url, prefix, github.base_url(), "1500"}, loopback, log_b);
  tq::RedisQueueOptions options;
  options.url = url;
  // Has to be the prefix the workers were started with, or they and this queue would not meet in
  // Redis.
  options.prefix = prefix;
  tq::RedisTaskQueue queue(options, tq::TaskServices{cache, nullptr, encryption});
  // Both workers must answer before the chord is queued; otherwise the one killed later might
  // never have joined.
  ASSERT_TRUE(
      tq::testing::eventually([&] { return queue.ping(std::chrono::seconds(3)).size() == 2; }));

  Receiver receiver;
  std::vector<tq::Signature> header;
  for (const std::string& repo : repositories) header.push_back(fetch(repo));
  tq::AsyncResult chord =
      queue.chord(header, tq::Task(PROCESS_REPO_ISSUES_TASK)
                              .s({fields, parameters, false,
                                  json::array{receiver.url("/first"), receiver.url("/second")}}));
  // Kill one worker while the listings are still being read.
  ASSERT_TRUE(tq::testing::eventually([&] { return !github.requests().empty(); }));
  // SIGKILL cannot be caught, so the process gets no chance to finish its work or hand it back.
  kill(first, SIGKILL);
  tq::testing::wait_exit(first);
  const json::value result = chord.get(std::chrono::seconds(60));
  // Comparing the serialized text also pins the order of object members, which comparing JSON
  // values ignores.
  EXPECT_EQ(json::serialize(result), json::serialize(expected));

  ASSERT_TRUE(tq::testing::eventually([&] { return receiver.posts().size() == 2; }));
  // The URLs of one result are posted to side by side: their order is not fixed.
  std::vector<std::string> posts = receiver.posts();
  // Sorting puts "/first ..." ahead of "/second ..." whichever post arrived first.
  std::sort(posts.begin(), posts.end());
  EXPECT_EQ(posts.at(0).rfind("/first ", 0), 0u);
  EXPECT_EQ(posts.at(1).rfind("/second ", 0), 0u);
  // A recorded post is the path, a blank and the body; "/first " is 7 characters long, so the body
  // starts at index 7.
  EXPECT_EQ(json::parse(posts.at(0).substr(7)), expected);

  EXPECT_EQ(tq::testing::stop_worker(second), 0);
  for (const std::string& path : {log_a, log_b}) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The workers had to decrypt the token to use it, so a careless log line could have printed
    // it.
    EXPECT_EQ(text.find("gh-token"), std::string::npos) << path;
  }
  EXPECT_EQ(cache->get(auth_key)->find("gh-token"), std::string::npos);
}

}  // namespace
}  // namespace kivo::github
