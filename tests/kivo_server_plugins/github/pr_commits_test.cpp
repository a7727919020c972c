// The commit search's pure parts: field records, the search query and the author match.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/entities/commit_search.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "kivo_server_plugins/github/utils/commit.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// The login "Alice" and the git author name "alice" differ in case and the e-mail differs from
// both, so a match test shows which of the three was compared and whether case counts. Both tests
// below read this one value and neither changes it.
const json::value RAW = json::parse(R"({"sha": "abc", "html_url": "https://github.invalid/c/abc",
  "author": {"login": "Alice"},
  "commit": {"message": "Fix", "author": {"name": "alice", "email": "a@x.invalid",
  "date": "2024-01-02T03:04:05Z"}}})");

// Rows compare serialized text, so the order of the keys is checked along with their values. The
// record follows the order of the request, not that of the source: asking for message and then sha
// puts message first.
TEST(GithubCommitRecordsOfASearch, TakeTheRequestedFieldsInOrder) {
  struct Case {
    const char* name;
    // Unset and an empty list must both give the default fields, which is why the two appear as
    // separate rows.
    std::optional<std::vector<std::string>> fields;
    // Null means the row expects the same text as a call without a field list.
    const char* record;
  } cases[] = {
      {"default", std::nullopt,
       R"({"sha":"abc","message":"Fix","author_name":"alice","author_email":"a@x.invalid",)"
       R"("author_date":"2024-01-02T03:04:05Z","html_url":"https://github.invalid/c/abc","repository":"o/r"})"},
      {"empty is default", std::vector<std::string>{}, nullptr},
      {"sha and pr_state", std::vector<std::string>{"sha", "pr_state"}, R"({"sha":"abc"})"},
      {"pr_number only", std::vector<std::string>{"pr_number"}, "{}"},
      {"url", std::vector<std::string>{"url"}, R"({"url":"https://github.invalid/c/abc"})"},
      {"repeated name keeps its place", std::vector<std::string>{"message", "sha", "message"},
       R"({"message":"Fix","sha":"abc"})"},
      {"unknown names ignored", std::vector<std::string>{"nope", "sha"}, R"({"sha":"abc"})"},
  };
  // The two-argument call supplies the text for rows without a record. The "default" row spells
  // the same text out, so the comparison is not circular.
  const std::string defaults = json::serialize(_extract_commit_data(RAW, "o/r"));
  for (const auto& c : cases)
    EXPECT_EQ(json::serialize(_extract_commit_data(RAW, "o/r", c.fields)),
              c.record ? c.record : defaults)
        << c.name;

  // The sink made below keeps a reference to this stream, so the stream must outlive any logging
  // through it. The name is dropped first because spdlog throws when a logger is registered under
  // a name already taken.
  std::ostringstream log;
  spdlog::drop("kivo_server_plugins.github.tasks.get_all_pr_commits_task");
  auto logger =
      std::make_shared<spdlog::logger>("kivo_server_plugins.github.tasks.get_all_pr_commits_task",
                                       std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  // Level and message alone, with no time or logger name, so the searches below can look for fixed
  // text such as "warning Could not extract field author_name: ".
  logger->set_pattern("%l %v");
  spdlog::register_logger(logger);
  // Two cases in one: the message key is present but null, and the author object is absent.
  // Neither reaches the record, and sha and repository still do.
  const json::value no_author = json::parse(R"({"sha": "s", "commit": {"message": null}})");
  EXPECT_EQ(json::serialize(_extract_commit_data(no_author, "o/r")),
            R"({"sha":"s","repository":"o/r"})");
  EXPECT_TRUE(log.str().empty()) << "absent keys are no failure";
  // Here the author key exists but holds null, so reading a name, e-mail or date from it fails.
  // The failing fields are logged and left out one by one, and the rest of the record is still
  // built.
  const json::value null_author = json::parse(R"({"sha": "s", "commit": {"author": null}})");
  EXPECT_EQ(json::serialize(_extract_commit_data(null_author, "o/r")),
            R"({"sha":"s","repository":"o/r"})");
  // The search stops at the colon, so the reason given after it may change without breaking the
  // test.
  for (const char* field : {"author_name", "author_email", "author_date"})
    EXPECT_NE(log.str().find(std::string("warning Could not extract field ") + field + ": "),
              std::string::npos)
        << field;
  // The stream is local to this test. Leaving the logger registered would leave its sink pointing
  // at a destroyed object.
  spdlog::drop("kivo_server_plugins.github.tasks.get_all_pr_commits_task");
}

TEST(GithubCommitRecordsOfASearch, QueryAndAuthorMatch) {
  const auto at = [](const char* t) { return kivo::datetime::parse_iso8601(t); };
  struct Case {
    // An unset author and an empty one both leave the author term out of the query.
    std::optional<std::string> author;
    // Both bounds give a range, one alone gives >= or <=. The query carries whole days:
    // 2024-01-31T23:00:00 becomes 2024-01-31.
    std::optional<kivo::datetime::DateTime> since, until;
    const char* query;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "repo:octo/widgets is:pr"},
      {"", std::nullopt, std::nullopt, "repo:octo/widgets is:pr"},
      {"alice", at("2024-01-01"), at("2024-01-31T23:00:00"),
       "repo:octo/widgets is:pr author:alice created:2024-01-01..2024-01-31"},
      {"alice", std::nullopt, at("2024-03-31"),
       "repo:octo/widgets is:pr author:alice created:<=2024-03-31"},
      {std::nullopt, at("2024-03-01"), std::nullopt,
       "repo:octo/widgets is:pr created:>=2024-03-01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_build_pr_search_query("octo/widgets", c.author, c.since, c.until), c.query);

  // The login is compared with case: "ALICE" misses "Alice", and the next line shows the exact
  // spelling matching.
  EXPECT_FALSE(_is_author_match(std::string("Alice"), RAW, "ALICE"));
  EXPECT_TRUE(_is_author_match(std::string("Alice"), RAW, "Alice"));
  // With no login the name comes from the raw record's commit.author.name, which is "alice" in
  // lower case.
  EXPECT_TRUE(_is_author_match(std::nullopt, RAW, "alice")) << "the git author name";
  EXPECT_FALSE(_is_author_match(std::nullopt, RAW, "a@x.invalid")) << "never the e-mail";
  // This record has no commit object at all, so the fallback has nothing to read. That must count
  // as no match and not throw.
  EXPECT_FALSE(_is_author_match(std::nullopt, json::parse(R"({"author": null})"), "alice"));
  // Field names are parsed with case, and an unknown spelling gives an empty optional instead of
  // an error.
  EXPECT_EQ(commit_field_from("pr_state"), CommitFields::PR_STATE);
  EXPECT_EQ(commit_field_from("PR_STATE"), std::nullopt);
}

// Builds one commit as GitHub lists it. A null login becomes "author": null, so such a commit can
// be matched by its git name alone.
json::object commit(const char* sha, const char* login, const char* git_name) {
  json::object out{{"sha", sha},
                   {"html_url", std::string("https://github.invalid/c/") + sha},
                   {"commit", {{"message", "m"}, {"author", {{"name", git_name}}}}}};
  out["author"] = login ? json::value(json::object{{"login", login}}) : json::value(nullptr);
  return out;
}

// Prepares what a queued collection needs: registered tasks, credentials parked in the cache and
// GitHub's answers for three pull requests. The tests build their queue from the same cache and
// encryption objects, which is how a task finds what SetUp stored.
class GithubCommitSearchTasks : public testing::GithubTest {
 protected:
  void SetUp() override {
    // The base runs first because the lines below use its github and auth members.
    GithubTest::SetUp();
    register_github_tasks();
    kivo::common::callback::CallbackSettings settings;
    // A wait taken through this hook returns at once, so callback delivery costs the test no
    // sleeping time.
    settings.sleep = [](std::chrono::duration<double>) {};
    kivo::common::callback::set_callback_settings(settings);
    // Retries follow without a pause. It has to be set before a test passes these defaults to its
    // queue.
    defaults.default_retry_delay = 0;
    // The task is given the name "ctx", not the token; it looks this entry up and decrypts it.
    // Deleting the entry is how the second test plays expired credentials.
    cache->set(auth_cache_key("ctx"), encryption->encrypt(auth.to_json()), 300);
    github.reply("GET", "/repos/o/r",
                 kivo::testing::json_reply(200, json::object{{"full_name", "o/r"}}));
    // The pull request state in the collected records has to come from these items, because the
    // single pull request answers below carry none.
    github.reply("GET", "/search/issues",
                 kivo::testing::json_reply(200, json::parse(R"({"total_count": 3, "items": [
                   {"number": 1, "state": "closed"}, {"number": 2, "state": "open"},
                   {"number": 3, "state": "open"}]})")));
    // Both bodies say number 1, yet commit C is expected with pr_number 2, so the number in a
    // record cannot come from here.
    for (const char* n : {"1", "2"})
      github.reply("GET", std::string("/repos/o/r/pulls/") + n,
                   kivo::testing::json_reply(200, json::object{{"number", 1}}));
    // The chord test still expects its two commits, so one pull request that answers 404 does not
    // fail the repository.
    github.reply("GET", "/repos/o/r/pulls/3",
                 kivo::testing::json_reply(404, json::object{{"message", "Not Found"}}));
    // Commit A is in both pull requests, with another git name in the second, so the result shows
    // which one won. B has login bob and git name alice2, which must not match alice on a shared
    // beginning.
    github.reply("GET", "/repos/o/r/pulls/1/commits",
                 kivo::testing::json_reply(200, json::array{commit("A", "alice", "Alice A"),
                                                            commit("B", "bob", "alice2")}));
    github.reply("GET", "/repos/o/r/pulls/2/commits",
                 kivo::testing::json_reply(
                     200, json::array{commit("A", "alice", "x"), commit("C", nullptr, "alice")}));
  }
  void TearDown() override {
    // The settings are set through a free function and outlive the fixture, so the silent sleep
    // would otherwise leak into later tests.
    kivo::common::callback::set_callback_settings(
        kivo::common::callback::CallbackSettings::from_env());
    GithubTest::TearDown();
  }
  // Gives the filters in the mapping form that tasks take as an argument. A null author leaves
  // that filter unset.
  json::object filters(const char* author) {
    SearchFilters f;
    if (author) f.author = author;
    f.since_date = kivo::datetime::parse_iso8601("2024-01-01T00:00:00");
    f.fields = std::vector<std::string>{"sha", "author_name"};
    return f.to_mapping();
  }
  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_memory_cache_service();
  std::shared_ptr<kivo_core::EncryptionManager> encryption =
      std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'));
  kivo::taskq::TaskDefaults defaults;
  // Initialized while the fixture is constructed, before SetUp runs, so it relies on auth being
  // ready once the base class is constructed.
  std::string digest = token_digest(auth);
};

// The chord runs the collection task and hands its results to the body task as a first argument,
// ahead of those in s(). The body's list here therefore starts at the repositories.
TEST_F(GithubCommitSearchTasks, CollectsByAuthorOnceAndJoinsInAChord) {
  kivo::taskq::InlineTaskQueue queue(kivo::taskq::TaskServices{cache, nullptr, encryption},
                                     defaults);
  // The key is made of the digest, the repositories and the filters. The body task has to arrive
  // at the same key to find these URLs, so all three must equal the task arguments below.
  kivo::common::callback::save_callback_urls(
      *cache,
      generate_search_commit_key(digest, {"o/r"}, SearchFilters::from_mapping(filters("alice"))),
      {"http://127.0.0.1:9/cb"});
  const json::value result =
      queue
          .chord({kivo::taskq::Task(GET_ALL_PR_COMMITS_TASK)
                      .s({"ctx", "o/r", filters("alice"), digest})},
                 kivo::taskq::Task(HANDLE_CHORD_RESULT_TASK)
                     .s({json::array{"o/r"}, filters("alice"), false, 5, digest}))
          .get();
  // Four commits were listed: A matches by login and is kept once from pull request 1, B matches
  // neither way, the second A is a duplicate, and C matches by git name. Only sha and author_name
  // were asked for; number, state and repository are added to them.
  EXPECT_EQ(
      json::serialize(result.at(0).at("commits")),
      R"([{"sha":"A","author_name":"Alice A","pr_number":1,"pr_state":"closed","repository":"o/r"},)"
      R"({"sha":"C","author_name":"alice","pr_number":2,"pr_state":"open","repository":"o/r"}])")
      << "by login or git name, once, named by the first pull request";
  EXPECT_EQ(result.at(0).at("total_commits"), 2);
  EXPECT_TRUE(result.at(1).as_array().empty());
  EXPECT_TRUE(kivo::common::callback::get_callback_urls(
                  *cache, generate_search_commit_key(digest, {"o/r"},
                                                     SearchFilters::from_mapping(filters("alice"))))
                  .empty())
      << "the search's callback URLs were taken";

  std::string query;
  for (const auto& r : github.requests())
    if (r.path == "/search/issues") query = r.raw_query;
  // The raw query is checked as sent: spaces become plus signs, the slash %2F and >= %3E%3D, while
  // the colons stay as they are.
  EXPECT_NE(query.find("q=repo:o%2Fr+is:pr+author:alice+created:%3E%3D2024-01-01"),
            std::string::npos)
      << query;

  // A second run finds the cache and calls nothing; another token has entries of its own.
  github.clear();
  // Run without the chord this time: same repository, filters and digest, so the same cache key.
  queue.apply(kivo::taskq::Task(GET_ALL_PR_COMMITS_TASK), {"ctx", "o/r", filters("alice"), digest})
      .get();
  EXPECT_TRUE(github.requests().empty());
  CommitSearchContext other;
  other.repository = "o/r";
  other.filters = SearchFilters::from_mapping(filters("alice"));
  EXPECT_FALSE(
      cache->get(other.cache_key(token_digest(kivo::auth::BearerTokenAuthentication("x")))));
}

TEST_F(GithubCommitSearchTasks, ExpiredCredentialsRetryThenFailAndUnknownFiltersFailAtOnce) {
  kivo::taskq::InlineTaskQueue queue(kivo::taskq::TaskServices{cache, nullptr, encryption},
                                     defaults);
  // Without this entry the task cannot obtain a token. It must give up before calling GitHub, as
  // the empty request list shows.
  cache->delete_(auth_cache_key("ctx"));
  EXPECT_ANY_THROW(queue
                       .apply(kivo::taskq::Task(GET_ALL_PR_COMMITS_TASK),
                              {"ctx", "o/r", filters(nullptr), digest})
                       .get());
  EXPECT_TRUE(github.requests().empty());
  // One extra key beside valid filters. The credentials are still missing here, yet the error
  // asked for is the one about the filters.
  json::object odd = filters(nullptr);
  odd["page"] = 2;
  EXPECT_THROW(
      queue.apply(kivo::taskq::Task(GET_ALL_PR_COMMITS_TASK), {"ctx", "o/r", odd, digest}).get(),
      std::invalid_argument);

  // A chord whose member fails for good never runs its body: the waiter gets the member's error.
  EXPECT_ANY_THROW(queue
                       .chord({kivo::taskq::Task(GET_ALL_PR_COMMITS_TASK)
                                   .s({"ctx", "o/r", filters(nullptr), digest})},
                              kivo::taskq::Task(HANDLE_CHORD_RESULT_TASK)
                                  .s({json::array{"o/r"}, filters(nullptr), true, 5, digest}))
                       .get());

  // Every repository still being collected: "Processing in progress".
  CommitSearchContext marker;
  marker.repository = "o/m";
  marker.filters = SearchFilters::from_mapping(filters(nullptr));
  // The marker sits under the key a finished commit list would use, so the body task meets it when
  // it looks the repository up.
  cache->set(marker.cache_key(digest), GITHUB_PR_COMMITS_PROCESSING_VALUE, 60);
  try {
    // Called without a chord, the task gets its list of member results by hand. It is empty, so
    // the cache is the one place left to look.
    queue
        .apply(kivo::taskq::Task(HANDLE_CHORD_RESULT_TASK),
               {json::array{}, json::array{"o/m"}, filters(nullptr), true, 5, digest})
        .get();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Processing in progress"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::github
