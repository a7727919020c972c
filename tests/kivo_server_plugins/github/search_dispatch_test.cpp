// Where the four background searches take their answer from: the per-caller cache, inline runs
// when no worker answers, or queued work that the caller waits for (within a bound) or receives
// at its callback URLs. The queue is the inline one, with a worker probe the test decides.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/entities/commit_search.h"
#include "kivo_server_plugins/github/helper/commits.h"
#include "kivo_server_plugins/github/helper/issues.h"
#include "kivo_server_plugins/github/helper/projects.h"
#include "kivo_server_plugins/github/helper/pull_requests.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "kivo_server_plugins/github/utils/commit.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"
#include "tests/kivo_server_plugins/github/callback_receiver.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace tq = kivo::taskq;
using namespace std::chrono_literals;
using kivo::testing::json_reply;
using testing::js;
using testing::Receiver;

// A handle whose work never ends (a lost chord).
class NeverSource : public tq::ResultSource {
 public:
  // No outcome means the work is still unfinished, so a caller that asks again gets the same
  // answer each time.
  std::optional<tq::TaskOutcome> fetch(const std::string&) override { return std::nullopt; }
  std::optional<tq::TaskOutcome> wait_for(const std::string&,
                                          std::chrono::milliseconds w) override {
    // Sleeping for at most 5 ms keeps a caller that polls in a loop from spinning, yet hands
    // control back often enough for it to notice its own deadline soon after it passes.
    std::this_thread::sleep_for(std::min(w, std::chrono::milliseconds(5)));
    return std::nullopt;
  }
};

// NONE leaves the probe unanswered, so searches run inline. INLINE answers the probe and runs
// queued work on the spot. LOST answers the probe too, but the handle it returns stays unfinished
// and the queued work is not run.
enum class Workers { NONE, INLINE, LOST };

// Runs everything inline; the probe finds a worker unless NONE, and LOST queues work that never
// ends. Every chord and send is recorded.
class TestQueue : public tq::InlineTaskQueue {
 public:
  TestQueue(tq::TaskServices services, tq::TaskDefaults defaults)
      : tq::InlineTaskQueue(std::move(services), defaults) {}
  Workers workers = Workers::NONE;
  std::vector<std::pair<std::vector<tq::Signature>, tq::Signature>> chords;
  std::vector<tq::Signature> sends;

  std::vector<tq::Json> ping(std::chrono::milliseconds) override {
    // An empty list of replies is how the searches learn that no worker is there; one reply is
    // enough to make them queue.
    if (workers == Workers::NONE) return {};
    return {json::object{{"worker", "test"}}};
  }
  tq::AsyncResult chord(const std::vector<tq::Signature>& header,
                        const tq::Signature& body) override {
    // Recorded before the LOST check, so a test can inspect what was queued even when nothing is
    // run. Under LOST the return below skips the base class, hence no GitHub request, no cache
    // entry and no callback come from the chord.
    chords.emplace_back(header, body);
    if (workers == Workers::LOST) return tq::AsyncResult("lost", std::make_shared<NeverSource>());
    return tq::InlineTaskQueue::chord(header, body);
  }
  tq::AsyncResult send(const tq::Signature& signature) override {
    sends.push_back(signature);
    if (workers == Workers::LOST) return tq::AsyncResult("lost", std::make_shared<NeverSource>());
    return tq::InlineTaskQueue::send(signature);
  }
};

// Creation and update carry the same time, so sorting by either field gives the same order and a
// test can change the sort field without changing the fixture data.
json::object raw_issue(int number, const std::string& created) {
  return json::object{{"number", number},
                      {"title", "issue " + std::to_string(number)},
                      {"user", {{"login", "u"}}},
                      {"html_url", "https://github.invalid/i/" + std::to_string(number)},
                      {"created_at", created},
                      {"updated_at", created}};
}

json::object raw_pull(int number, const char* updated, const char* merged_at) {
  json::object out = raw_issue(number, updated);
  // GitHub reports a closed but unmerged pull request with a null merged_at. Since state is
  // "closed" in both cases, merged_at is what tells merged and unmerged apart here.
  out["merged_at"] = merged_at ? json::value(merged_at) : json::value(nullptr);
  out["state"] = "closed";
  return out;
}

// Fixture that joins a stubbed GitHub, an in-memory cache, a recording queue and a callback
// receiver. Tests pick the worker situation through queue->workers, run a search, and then read
// the evidence: the request count, the recorded chords and sends, the cache entries and the
// received posts.
class SearchDispatch : public testing::GithubTest {
 protected:
  void SetUp() override {
    GithubTest::SetUp();
    // The queue finds its tasks by name, so they have to be registered before a search builds a
    // signature and runs it.
    register_github_tasks();
    kivo::common::callback::CallbackSettings settings;
    settings.address_policy = kivo::http::AddressPolicy::any;  // the receiver is on loopback
    // Pauses between callback attempts become no-ops, so a failing post cannot slow the tests
    // down.
    settings.sleep = [](std::chrono::duration<double>) {};
    kivo::common::callback::set_callback_settings(settings);
    tq::TaskDefaults defaults;
    defaults.default_retry_delay = 0;
    // The queue's services hold the same cache and encryption manager as the fixture. A task can
    // therefore read back the token that a search parked in the cache, and a test can decrypt that
    // same entry to check it.
    queue = std::make_shared<TestQueue>(tq::TaskServices{cache, nullptr, encryption}, defaults);
    // Searches are not handed a queue; they use the process-wide current one, which is why it is
    // set here and cleared in TearDown.
    tq::set_current_queue(queue);
    // o/a holds issue 1 (1 March), o/b issue 2 (2 March); both the same two pull requests.
    for (int i = 1; i <= 2; ++i) {
      const std::string repo = i == 1 ? "o/a" : "o/b";
      const std::string path = "/repos/" + repo;
      const std::string day = "2024-03-0" + std::to_string(i) + "T00:00:00Z";
      // An issue search costs two requests per repository, this one and the issue list, so a first
      // search over both repositories makes four.
      github.reply("GET", path, json_reply(200, json::object{{"full_name", repo}}));
      github.reply("GET", path + "/issues", json_reply(200, json::array{raw_issue(i, day)}));
      github.reply(
          "GET", path + "/pulls",
          json_reply(200, json::array{raw_pull(10, "2024-03-05T00:00:00Z", "2024-03-05T00:00:00Z"),
                                      raw_pull(11, "2024-03-04T00:00:00Z", nullptr)}));
    }
  }
  void TearDown() override {
    // Callback settings and the current queue are process-wide. Left in place, they would carry
    // the loopback address policy and a queue bound to this fixture's cache into later tests.
    kivo::common::callback::set_callback_settings(kivo::common::callback::CallbackSettings{});
    tq::set_current_queue(nullptr);
    GithubTest::TearDown();
  }
  // Comparing this count before and after a search shows whether its answer came from the cache or
  // from GitHub.
  std::size_t github_calls() const { return github.requests().size(); }

  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_memory_cache_service();
  std::shared_ptr<kivo_core::EncryptionManager> encryption =
      std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'));
  std::shared_ptr<TestQueue> queue;
  // A second caller with another token, and therefore another digest. Cache keys include the
  // digest, so this caller must see none of the entries made for auth.
  kivo::auth::BearerTokenAuthentication other{"other-token"};
  Receiver receiver;
};

// The fixture's cache, but reads of parked credentials answer what `parked` makes of them.
class ParkedReadsCache : public kivo_core::CacheService {
 public:
  // parked is called on each matching read and may return a text, return nothing or throw, which
  // covers a damaged entry, a lost one and a failing cache.
  ParkedReadsCache(std::shared_ptr<kivo_core::CacheService> inner,
                   std::function<std::optional<std::string>()> parked)
      : inner_(std::move(inner)), parked_(std::move(parked)) {}
  std::optional<std::string> get(const std::string& key) override {
    // Keys of parked tokens contain a part ending in "_auth" followed by the separator, and this
    // match relies on that. Other reads reach the inner cache, so results and locks behave
    // normally.
    return key.find("_auth:") != std::string::npos ? parked_() : inner_->get(key);
  }
  void set(const std::string& key, std::string_view value, std::optional<long long> ttl) override {
    // Writes go through even for parked tokens: parking succeeds, and the failure appears later,
    // when a task reads the token back.
    inner_->set(key, value, ttl);
  }
  void delete_(const std::string& key) override { inner_->delete_(key); }
  std::optional<std::string> take(const std::string& key) override { return inner_->take(key); }
  void update(const std::string& key, const Updater& fn, std::optional<long long> ttl) override {
    inner_->update(key, fn, ttl);
  }
  bool add(const std::string& key, std::string_view value, std::chrono::milliseconds ttl) override {
    return inner_->add(key, value, ttl);
  }
  bool delete_if(const std::string& key, std::string_view expected) override {
    return inner_->delete_if(key, expected);
  }

 private:
  std::shared_ptr<kivo_core::CacheService> inner_;
  std::function<std::optional<std::string>()> parked_;
};

std::vector<std::string> numbers(const json::array& data) {
  std::vector<std::string> out;
  // Numbers are returned as JSON text, so issue 2 becomes "2". Comparing the list checks both
  // which records came back and their order.
  for (const json::value& record : data) out.push_back(json::serialize(record.at("number")));
  return out;
}

TEST_F(SearchDispatch, IssueSearchFromInlineRunsThenCacheThenChord) {
  const SearchIssuesOptions base{.repositories = std::vector<std::string>{"o/a", "o/b"},
                                 .state = IssueState::ALL,
                                 .fields = std::vector<std::string>{"number", "updated_at"}};
  // No worker: the fetches and the join run inline; the token is parked all the same,
  // encrypted.
  auto first = search_issues(auth, *cache, base);
  ASSERT_TRUE(first);
  EXPECT_EQ(numbers(first->first), (std::vector<std::string>{"2", "1"})) << "updated, newest first";
  EXPECT_EQ(first->second.at("total"), 2);
  // The key has to be built from the same parts as the search uses: section, entry name and the
  // caller's token digest. If they differed, get would return nothing and the dereference would be
  // invalid.
  const std::string parked = *cache->get(kivo_core::CacheService::build_key(
      {"github::issues", "search_issue_auth", token_digest(auth)}));
  EXPECT_EQ(parked.find("gh-token"), std::string::npos);
  EXPECT_EQ(encryption->decrypt(parked), "gh-token");
  const std::size_t fetched = github_calls();
  // Two repositories, each with one request for the repository and one for its issues.
  EXPECT_EQ(fetched, 4u);

  // Another sort, direction and end: the same entries, answered inline from the cache (even
  // with a worker), and posted to the callback URL; nothing queued.
  queue->workers = Workers::INLINE;
  SearchIssuesOptions resorted = base;
  resorted.sort = IssueOrderBy::CREATED;
  resorted.direction = Direction::ASC;
  // The far end date keeps both issues inside the window. Sort, direction and end are applied to
  // the cached entries when the answer is put together, so changing them needs no new request.
  resorted.until = "2030-01-01";
  resorted.callback_urls = std::vector<std::string>{receiver.url("/hook")};
  auto cached = search_issues(auth, *cache, resorted);
  ASSERT_TRUE(cached);
  EXPECT_EQ(numbers(cached->first), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(github_calls(), fetched);
  EXPECT_TRUE(queue->chords.empty());
  ASSERT_EQ(receiver.posts().size(), 1u);
  // Each received post is recorded as the path, a space and the body; "/hook " is 6 characters,
  // and what follows is JSON.
  EXPECT_EQ(json::parse(receiver.posts()[0].substr(6)).at("meta").at("total"), 2);

  // Another token shares nothing: a chord of one fetch per repository, carrying its digest.
  SearchIssuesOptions waiting = base;
  // With a worker about, the chord is queued and the caller waits on its handle. The inline queue
  // has already run it by then, so the answer is there at once.
  waiting.waiting = true;
  auto theirs = search_issues(other, *cache, waiting);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->second.at("total"), 2);
  ASSERT_EQ(queue->chords.size(), 1u);
  const auto& [header, body] = queue->chords[0];
  ASSERT_EQ(header.size(), 2u);
  // Header tasks follow the order of the repositories option, so index 1 is o/b.
  EXPECT_EQ(header[1].kwargs.at("repository"), "o/b");
  // Despite its name, encrypted_token carries the token digest. The digest is also part of the key
  // of the parked token, so the queued message need not contain the token itself.
  EXPECT_EQ(header[0].kwargs.at("encrypted_token"), json::value(token_digest(other)));
  EXPECT_EQ(body.task, PROCESS_REPO_ISSUES_TASK);
  EXPECT_GT(github_calls(), fetched);

  // Queued with callback URLs: no waiting, no answer; the join posts.
  SearchIssuesOptions posted = base;
  // A start date makes this a search that the earlier entries, fetched without one, cannot answer,
  // so it has to be queued.
  posted.since = "2024-01-01";
  posted.waiting = true;
  posted.callback_urls = std::vector<std::string>{receiver.url("/late")};
  // Callback URLs win over waiting: the call returns nothing although waiting is set. The inline
  // queue has run the join before the call returns, so the post can be checked immediately.
  EXPECT_FALSE(search_issues(auth, *cache, posted));
  ASSERT_EQ(receiver.posts().size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means the post begins with
  // "/late ".
  EXPECT_EQ(receiver.posts()[1].rfind("/late ", 0), 0u);
}

// The inline fetches read the token back from the cache: a cache that fails there is the
// cache's outage, answered as every route answers it; a value that cannot be read is this
// server's own fault, said as such.
TEST_F(SearchDispatch, ParkedCredentialsThatCannotBeReadBack) {
  const struct {
    const char* name;
    std::function<std::optional<std::string>()> parked;
    int status;
    // Compared as a prefix, because the message for unreadable credentials goes on with a cause
    // that the test does not pin down.
    const char* detail;
  } cases[] = {
      {"wrong reply type",
       []() -> std::optional<std::string> {
         throw kivo_core::CacheUnavailableException("Unexpected Redis reply type");
       },
       503, "The cache is unavailable"},
      {"garbage", [] { return std::optional<std::string>("garbage"); }, 500,
       "The parked GitHub credentials of the issue search are missing or unreadable: "},
      {"gone", [] { return std::optional<std::string>(); }, 500,
       "The parked GitHub credentials of the issue search are missing or unreadable: "},
  };
  for (const auto& c : cases) {
    tq::TaskDefaults defaults;
    defaults.default_retry_delay = 0;
    // A new queue per case, with workers left at NONE so that the fetch runs inline. The wrapped
    // cache is given to the task services alone; the search itself gets the plain one, so it can
    // park the token and look for results undisturbed.
    tq::set_current_queue(std::make_shared<TestQueue>(
        tq::TaskServices{std::make_shared<ParkedReadsCache>(cache, c.parked), nullptr, encryption},
        defaults));
    try {
      search_issues(auth, *cache, {.repositories = std::vector<std::string>{"o/a"}});
      ADD_FAILURE() << c.name << ": answered";
    } catch (...) {
      // Maps the exception to the HTTP answer a route would give, so the test checks status, body
      // and headers rather than exception types.
      const auto answer = kivo_core::map_exception(std::current_exception(), "test");
      EXPECT_EQ(answer.status, c.status) << c.name;
      const std::string detail(answer.body.at("detail").as_string());
      EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << c.name << ": " << detail;
      const bool retry_after = std::any_of(answer.headers.begin(), answer.headers.end(),
                                           [](const auto& h) { return h.first == "Retry-After"; });
      // Retry-After belongs to the cache outage, which may pass. A missing or unreadable token is
      // answered with 500 and without that header.
      EXPECT_EQ(retry_after, c.status == 503) << c.name;
    }
  }
}

TEST_F(SearchDispatch, SearchRecordsAndResolution) {
  // With LOST the searches build and queue their chords, but nothing runs and no list is cached,
  // so each case below queues a chord of its own.
  queue->workers = Workers::LOST;
  // Runs one search and returns the parameters of its first fetch task as JSON text. The list is
  // cleared first, so at(0) belongs to this search, and it throws if the search queued nothing.
  const auto parameters_of = [&](const auto& search) {
    queue->chords.clear();
    search();
    return json::serialize(queue->chords.at(0).first.at(0).kwargs.at("parameters"));
  };
  const std::vector<std::string> one{"o/a"};
  struct IssueCase {
    SearchIssuesOptions options;
    // The comparison is on serialized text, so key order and left-out options count. An empty
    // since leaves no entry, until is wrapped as {"$datetime": ...} so that it can be told from a
    // plain string, and sort falls back to "updated".
    const char* parameters;
  } issue_cases[] = {
      {{.repositories = one}, R"({"sort":"updated","direction":"desc"})"},
      {{.repositories = one,
        .since = "",
        .until = "2024-02-01",
        .state = IssueState::OPEN,
        .labels = std::vector<std::string>{"bug"},
        .milestone = 3},
       R"({"until":{"$datetime":"2024-02-01T00:00:00"},"state":"open","sort":"updated",)"
       R"("direction":"desc","labels":["bug"],"milestone":3})"},
  };
  for (const auto& c : issue_cases)
    EXPECT_EQ(parameters_of([&] { search_issues(auth, *cache, c.options); }), c.parameters);
  struct PullCase {
    SearchPullRequestsOptions options;
    // Unlike in the issue search, since stays plain text here and no sort is recorded by default.
    // Merged true replaces the requested "created" by "updated", whereas merged false keeps
    // "created".
    const char* parameters;
  } pull_cases[] = {
      {{.repositories = one}, R"({"direction":"desc"})"},
      {{.repositories = one, .merged = true, .since = "2024-01-01", .sort = PrOrderBy::CREATED},
       R"({"merged":true,"since":"2024-01-01","sort":"updated","direction":"desc"})"},
      {{.repositories = one, .merged = false, .since = "2024-01-01", .sort = PrOrderBy::CREATED},
       R"({"merged":false,"since":"2024-01-01","sort":"created","direction":"desc"})"},
  };
  for (const auto& c : pull_cases)
    EXPECT_EQ(parameters_of([&] { search_pull_requests(auth, *cache, c.options); }), c.parameters);

  // A merged filter without a start is refused before anything is parked or fetched.
  const std::string pr_auth_key = kivo_core::CacheService::build_key(
      {"github::pull_requests", "search_pr_auth", token_digest(auth)});
  // The searches above have already parked a token under this key. Without the deletion, the check
  // after the loop could not show that the refused searches parked nothing.
  cache->delete_(pr_auth_key);
  const std::size_t calls = github_calls();
  // Both values count as a merged filter, false included, and an empty since counts as no start
  // date.
  for (std::optional<bool> merged : {true, false}) {
    try {
      search_pull_requests(auth, *cache, {.repositories = one, .merged = merged, .since = ""});
      ADD_FAILURE() << "merged without since";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Merged filter requires a 'since' date");
    }
  }
  EXPECT_EQ(github_calls(), calls);
  EXPECT_FALSE(cache->get(pr_auth_key));

  const GithubRestClient client(std::make_shared<kivo::auth::BearerTokenAuthentication>("t"));
  // A bare repository name gets the default owner in front; a name that already has an owner is
  // left as it is.
  EXPECT_EQ(
      _resolve_search_issues_repositories(client, std::vector<std::string>{"road", "acme/road"}),
      (std::vector<std::string>{"NORVIK-ADMIN/road", "acme/road"}));
  EXPECT_THROW(_resolve_search_pull_requests_repositories(client, std::vector<std::string>{}),
               std::invalid_argument);
  using Fields = std::vector<std::string>;
  EXPECT_EQ(_resolve_search_issues_fields(Fields{}), CORE_FIELDS());
  // A selection without "url" gets it appended at the end.
  EXPECT_EQ(_resolve_search_issues_fields(Fields{"title"}), (Fields{"title", "url"}));
  EXPECT_EQ(_resolve_search_pull_request_fields(std::nullopt), (Fields{"number", "title", "url"}));
  // "url" is already there, so it is not added twice, and the caller's order is kept.
  EXPECT_EQ(_resolve_search_pull_request_fields(Fields{"url", "title"}), (Fields{"url", "title"}));
  EXPECT_EQ(_resolve_search_pull_request_fields(Fields{"project_details"}),
            (Fields{"project_details", "url"}));
}

TEST_F(SearchDispatch, PullRequestSearchInlineThenCachedAcrossFilters) {
  const SearchPullRequestsOptions merged{.repositories = std::vector<std::string>{"o/a", "o/b"},
                                         .merged = true,
                                         .since = "2024-03-01"};
  auto first = search_pull_requests(auth, *cache, merged);
  ASSERT_TRUE(first);
  // Both repositories serve the same two pull requests, and equal numbers from different
  // repositories are not merged into one. Number 11 has a null merged_at and is left out.
  EXPECT_EQ(numbers(first->first), (std::vector<std::string>{"10", "10"}));
  const std::size_t fetched = github_calls();
  // merged false shares the entries with merged true.
  SearchPullRequestsOptions unmerged = merged;
  // The cached entries hold merged and unmerged pull requests alike, and the filter is applied
  // when the answer is joined. That is why flipping it turns 10 into 11 without a new request.
  unmerged.merged = false;
  auto second = search_pull_requests(auth, *cache, unmerged);
  ASSERT_TRUE(second);
  EXPECT_EQ(numbers(second->first), (std::vector<std::string>{"11", "11"}));
  EXPECT_EQ(github_calls(), fetched);
}

TEST_F(SearchDispatch, WaitingGivesUpAtItsBound) {
  queue->workers = Workers::LOST;
  // Short enough for a quick test, and it is also the source of the "0.05 s" in the expected
  // message.
  const auto bound = 50ms;
  const std::vector<std::string> repos{"o/a"};
  // The four searches take different options and return different types; wrapping each in a
  // function without a result lets one loop check that they all give up in the same way.
  const std::function<void()> searches[] = {
      [&] {
        search_issues(auth, *cache,
                      {.repositories = repos, .waiting = true, .wait_timeout = bound});
      },
      [&] {
        search_pull_requests(auth, *cache,
                             {.repositories = repos, .waiting = true, .wait_timeout = bound});
      },
      [&] {
        search_repository_commits(auth, {.repositories = repos,
                                         .cache_service = cache.get(),
                                         .waiting = true,
                                         .wait_timeout = bound});
      },
      [&] {
        get_items_from_project(
            "org", 7, auth, {.cache_service = cache.get(), .waiting = true, .wait_timeout = bound});
      },
  };
  for (const auto& search : searches) {
    try {
      search();
      ADD_FAILURE() << "a lost chord must not hold the caller";
    } catch (const tq::ResultTimeout& e) {
      // The timeout carries its own HTTP status, 504, because the work was accepted but its result
      // did not arrive in time.
      EXPECT_EQ(e.status_code(), 504);
      EXPECT_STREQ(e.what(),
                   "The search did not finish within 0.05 s; it goes on, and its result will be "
                   "cached when it does: repeat the request later.");
    }
  }
  // One piece of queued work per search. The two counts are added because work may go out as a
  // chord or as a single send, and both are recorded.
  EXPECT_EQ(queue->chords.size() + queue->sends.size(), 4u);
  // Without waiting the same searches answer at once.
  EXPECT_FALSE(search_issues(auth, *cache, {.repositories = repos}));
  // The commit search returns a record with is_processing set where the other searches return an
  // empty optional.
  EXPECT_TRUE(search_repository_commits(auth, {.repositories = repos, .cache_service = cache.get()})
                  .first.at("is_processing")
                  .as_bool());
  EXPECT_FALSE(get_items_from_project("org", 7, auth, {.cache_service = cache.get()}));
}

// Adds to the base fixture one open pull request with a single commit by Alice in each of o/a and
// o/b, plus a repository that answers 404. Its key helpers rebuild the cache keys of the commit
// search, so tests can plant, remove and inspect entries for a given caller.
class CommitSearchDispatch : public SearchDispatch {
 protected:
  void SetUp() override {
    SearchDispatch::SetUp();
    // The search reply does not depend on the repository, so both find pull request 1, whose
    // details and commits are then stubbed per repository below.
    github.reply(
        "GET", "/search/issues",
        json_reply(200, js(R"({"total_count": 1, "items": [{"number": 1, "state": "open"}]})")));
    for (const char* repo : {"o/a", "o/b"}) {
      const std::string path = std::string("/repos/") + repo + "/pulls/1";
      github.reply("GET", path, json_reply(200, json::object{{"number", 1}}));
      github.reply("GET", path + "/commits",
                   json_reply(200, js(R"([{"sha": "S", "author": {"login": "alice"},
                     "commit": {"message": "m", "author": {"name": "Alice"}}}])")));
    }
    github.reply("GET", "/repos/o/gone", json_reply(404, js(R"({"message": "Not Found"})")));
  }
  std::string list_key(const std::string& repo, const kivo::auth::AuthenticationScheme& who) {
    // One list per repository, filter set and caller. The key comes from the same context type as
    // the search's own, and filters must agree with what options() asks for, or planted entries
    // would go unnoticed.
    return CommitSearchContext{repo, filters, {}, {}, false}.cache_key(token_digest(who));
  }
  void store(const std::string& repo, const std::string& value) {
    // The value is either a JSON list of commits or the bare word "processing", which marks a list
    // that is still being collected.
    cache->set(list_key(repo, auth), value, 3600);
  }
  std::string search_key(const kivo::auth::AuthenticationScheme& who) {
    // This key covers the whole search, not one repository: the callback URLs saved for a caller's
    // search are found under it.
    return generate_search_commit_key(token_digest(who), {"o/a", "o/b"}, filters);
  }
  SearchRepositoryCommitsOptions options(std::vector<std::string> urls = {}) {
    SearchRepositoryCommitsOptions out{.repositories = std::vector<std::string>{"o/a", "o/b"},
                                       .author = "alice",
                                       .cache_service = cache.get()};
    if (!urls.empty()) out.callback_urls = urls;
    return out;
  }
  // Holds the same author as options(); the other filters stay unset in both places.
  const SearchFilters filters{"alice", std::nullopt, std::nullopt, std::nullopt};
};

TEST_F(CommitSearchDispatch, CachedProcessingAndMixedEntries) {
  using kivo::common::callback::get_callback_urls;
  const std::string list = R"([{"sha": "S", "author_name": "Alice", "repository": "r"}])";
  struct Case {
    const char* name;
    // A null pointer means that the repository has no entry at all, which is different from the
    // entry "[]", a finished list without commits.
    const char* a;
    const char* b;
    Workers workers;
    bool processing;  // the processing record comes back
    bool urls_kept;   // the saved callback list is still there afterwards
    std::size_t chords;
  } cases[] = {
      {"all cached", list.c_str(), "[]", Workers::INLINE, false, false, 0},
      {"all processing", "processing", "processing", Workers::INLINE, true, true, 0},
      {"processing and a list, inline", "processing", list.c_str(), Workers::NONE, true, true, 0},
      {"one missing, worker", nullptr, list.c_str(), Workers::LOST, true, true, 1},
  };
  for (const auto& c : cases) {
    // Lists and saved callback URLs are removed before each case, because a leftover from the
    // previous one would change which branch the search takes or which URLs it finds.
    cache->delete_(list_key("o/a", auth));
    cache->delete_(list_key("o/b", auth));
    cache->delete_(kivo::common::callback::_generate_callback_cache_key(search_key(auth)));
    if (c.a) store("o/a", c.a);
    if (c.b) store("o/b", c.b);
    queue->workers = c.workers;
    queue->chords.clear();
    const std::size_t posts = receiver.posts().size();
    const std::size_t calls = github_calls();
    const auto [record, errors] = search_repository_commits(auth, options({receiver.url("/hook")}));
    EXPECT_EQ(record.contains("is_processing"), c.processing) << c.name;
    EXPECT_TRUE(errors.empty()) << c.name;
    // The saved URLs stay while a result is still to come and are gone once the answer has been
    // posted, so a later search does not post to them again.
    EXPECT_EQ(!get_callback_urls(*cache, search_key(auth)).empty(), c.urls_kept) << c.name;
    EXPECT_EQ(queue->chords.size(), c.chords) << c.name;
    // Holds for the missing list as well: its fetch is queued under LOST and does not run. A
    // "processing" mark keeps the search from fetching even when no worker answers.
    EXPECT_EQ(github_calls(), calls) << c.name;
    if (!c.processing) {
      // One commit from o/a's list and none from o/b's empty one.
      EXPECT_EQ(record.at("total_commits"), 1) << c.name;
      ASSERT_EQ(receiver.posts().size(), posts + 1) << c.name;
      EXPECT_EQ(json::parse(receiver.posts().back().substr(6)).at("data").at(0), record);
    } else {
      EXPECT_EQ(receiver.posts().size(), posts) << c.name;
    }
  }
  // The chord: one task per repository and the joining task, all with the caller's digest.
  const auto& [header, body] = queue->chords.at(0);
  // The last case leaves its chord in the queue. It has a task for both repositories although only
  // o/a lacked a list.
  ASSERT_EQ(header.size(), 2u);
  // Arguments are positional, so the digest's place, fourth here and last in the joining task, is
  // part of the agreement between the search and its tasks.
  EXPECT_EQ(header[0].args.at(3), json::value(token_digest(auth)));
  EXPECT_EQ(body.task, HANDLE_CHORD_RESULT_TASK);
  EXPECT_EQ(body.args.back(), json::value(token_digest(auth)));
}

TEST_F(CommitSearchDispatch, CallersShareNeitherListsNorCallbackUrls) {
  // A's search is queued: its URL waits under A's key.
  queue->workers = Workers::LOST;
  search_repository_commits(auth, options({receiver.url("/a")}));
  // B's lists are cached: B's answer goes nowhere near A's URL.
  cache->set(list_key("o/a", other), "[]", 3600);
  cache->set(list_key("o/b", other), "[]", 3600);
  const auto [record, errors] = search_repository_commits(other, options());
  // Zero commits comes from B's own empty lists; A's search is still unfinished at this point.
  EXPECT_EQ(record.at("total_commits"), 0);
  EXPECT_TRUE(receiver.posts().empty());
  EXPECT_EQ(kivo::common::callback::get_callback_urls(*cache, search_key(auth)),
            std::vector<std::string>{receiver.url("/a")});
  // A's lists are not B's: with none cached for A, A's search is collected for A.
  queue->workers = Workers::NONE;
  const auto [mine, my_errors] = search_repository_commits(auth, options());
  // One commit from each repository. They share the sha "S" and are still counted separately.
  EXPECT_EQ(mine.at("total_commits"), 2);
  // The last request to GitHub carries A's token, not that of B, who searched just before.
  EXPECT_EQ(github.requests().back().header("Authorization"), "Bearer gh-token");
  // This call passes no URL of its own. The post goes to the one saved by A's earlier, lost
  // search, which has waited under A's search key until a result was ready.
  ASSERT_EQ(receiver.posts().size(), 1u) << "A's saved URL gets A's result";
  EXPECT_EQ(receiver.posts()[0].rfind("/a ", 0), 0u);
}

TEST_F(CommitSearchDispatch, InlineRunReportsAFailingRepositoryAndGoesOn) {
  SearchRepositoryCommitsOptions with_gone = options();
  // The failing repository stands in the middle, so the total of 2 shows that o/b was still read
  // after the failure.
  with_gone.repositories = std::vector<std::string>{"o/a", "o/gone", "o/b"};
  with_gone.summarize = true;
  const auto [record, errors] = search_repository_commits(auth, with_gone);
  EXPECT_EQ(record.at("total_commits"), 2);
  // Counts are grouped by the commit author's name, "Alice", not by the login "alice" that the
  // search filters on.
  EXPECT_EQ(record.at("author_commit_counts").at("Alice").at("total_items"), 2);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error processing repository o/gone: ", 0), 0u) << errors[0];
  // A failure leaves no list behind, so a later search tries that repository again instead of
  // taking it for empty.
  EXPECT_FALSE(cache->get(list_key("o/gone", auth)));
  // Without a cache service the search is refused, as it is below with a cache but an empty
  // repository list.
  EXPECT_THROW(search_repository_commits(auth, {}), std::invalid_argument);
  EXPECT_THROW(search_repository_commits(auth, {.repositories = std::vector<std::string>{},
                                                .cache_service = cache.get()}),
               std::invalid_argument);
}

// Builds the GraphQL answer for a project with count items. hasNextPage is false, so the page loop
// ends after one request and the request count stays predictable.
json::value items_page(int count) {
  json::array nodes;
  for (int i = 0; i < count; ++i)
    nodes.push_back(json::object{{"id", "PVTI_" + std::to_string(i)},
                                 {"type", "ISSUE"},
                                 {"createdAt", "2024-05-01T10:00:00Z"},
                                 {"updatedAt", "2024-05-02T10:00:00Z"},
                                 {"fieldValues", {{"nodes", json::array{}}}},
                                 {"content", {{"title", "t"}}}});
  return json::object{{"data",
                       {{"organization",
                         {{"projectV2",
                           {{"items",
                             {{"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}},
                              {"nodes", std::move(nodes)}}}}}}}}}};
}

TEST_F(SearchDispatch, ProjectItemsFromCacheInlineOrTask) {
  github.reply("POST", "/graphql", json_reply(200, items_page(3)));
  const std::string digest = token_digest(auth);
  const std::string item_key =
      kivo_core::CacheService::build_key({"github::projects", "item", "org", "7", digest});
  // Organisation, number and digest are all in the key, so the parked token belongs to one caller
  // and one project.
  const std::string auth_key =
      kivo_core::CacheService::build_key({"github::projects", "item_auth", "org", "7", digest});
  // The try block is the loop's body, so both pairs are tested. An empty organisation and the
  // number 0 both count as not provided.
  for (const auto& [organization, number] : {std::pair{"", 7}, std::pair{"org", 0}}) try {
      get_items_from_project(organization, number, auth, {.cache_service = cache.get()});
      ADD_FAILURE() << "organisation and number are required";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Organization and number must be provided");
    }
  // An explicitly empty summarize is refused, which is not the same as leaving the option at its
  // default.
  EXPECT_THROW(get_items_from_project("org", 7, auth,
                                      {.cache_service = cache.get(), .summarize = std::nullopt}),
               std::invalid_argument);
  EXPECT_EQ(github_calls(), 0u);

  // No worker: fetched inline and cached, nothing parked; the page bounds are sanitised.
  auto inline_page = get_items_from_project(
      "org", 7, auth, {.page = 0, .per_page = 500, .cache_service = cache.get()});
  ASSERT_TRUE(inline_page);
  // Page 0 is raised to 1 and 500 per page is cut to 100. Three items then fit on one page, so
  // there is neither a next nor a previous one.
  EXPECT_EQ(json::serialize(inline_page->second),
            R"({"page":1,"limit":100,"total":3,"total_page":1,"has_next":false,"has_prev":false})");
  EXPECT_TRUE(cache->get(item_key));
  // The inline fetch uses the caller's credentials directly, whereas the issue search parks the
  // token even when it runs inline.
  EXPECT_FALSE(cache->get(auth_key));
  EXPECT_EQ(github_calls(), 1u);

  // Cached: served with a worker about, without a task; posted to the callback URL.
  queue->workers = Workers::INLINE;
  auto cached =
      get_items_from_project("org", 7, auth,
                             {.per_page = 2,
                              .cache_service = cache.get(),
                              .callback_urls = std::vector<std::string>{receiver.url("/items")}});
  ASSERT_TRUE(cached);
  // The cache holds the whole item list and the page is cut from it: 2 of the 3 items, although
  // the entry was made by a request with another page size.
  EXPECT_EQ(cached->first.as_array().size(), 2u);
  EXPECT_EQ(receiver.posts().size(), 1u);
  EXPECT_TRUE(queue->sends.empty());
  EXPECT_EQ(github_calls(), 1u);

  // force_new with a worker: the task is queued with the parked token and the sanitised page.
  auto queued =
      get_items_from_project("org", 7, auth, {.force_new = true, .cache_service = cache.get()});
  // force_new passes over the entry that is still cached. The inline queue has already run the
  // task, but without waiting the caller gets no answer.
  EXPECT_FALSE(queued);
  ASSERT_EQ(queue->sends.size(), 1u);
  const json::array& args = queue->sends[0].args;
  // The first four arguments are organisation, number, key of the parked token and key of the
  // result. The task needs both keys, to read the token and to store the items.
  EXPECT_EQ(json::serialize(json::array(args.begin(), args.begin() + 4)),
            json::serialize(json::array{"org", 7, auth_key, item_key}));
  EXPECT_EQ(args.at(5), 1);
  // No page size was given, so the default of 30 is what reaches the task.
  EXPECT_EQ(args.at(6), 30);
  // This entry is a JSON string around the encrypted token, so it must be deserialized before
  // decrypting. The issue search's entry is decrypted as it stands.
  EXPECT_EQ(encryption->decrypt(std::string(
                kivo::common::deserialize_cache_data(*cache->get(auth_key)).as_string())),
            "gh-token");
  auto waited = get_items_from_project(
      "org", 7, auth, {.force_new = true, .cache_service = cache.get(), .waiting = true});
  ASSERT_TRUE(waited);
  // With waiting set, the same forced search returns the task's result, and the total counts all
  // three items rather than those on one page.
  EXPECT_EQ(waited->second.at("total"), 3);
}

}  // namespace
}  // namespace kivo::github
