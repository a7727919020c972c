// The GitHub repository operations against the stand-in GitHub: the exact requests they send
// (judged against GitHub's REST description when the binary ends), what they answer, and what
// they cache per caller.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/issues.h"
#include "kivo_server_plugins/github/helper/projects.h"
#include "kivo_server_plugins/github/helper/pull_requests.h"
#include "kivo_server_plugins/github/helper/repositories.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "platform/kivo_core/cache.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::testing::json_reply;
using kivo::testing::octokit_example;
using testing::GithubTest;
using testing::js;

class LogCapture {
 public:
  explicit LogCapture(std::string name) : name_(std::move(name)) {
    spdlog::drop(name_);
    auto logger = std::make_shared<spdlog::logger>(
        name_, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop(name_); }
  std::string text() const { return out_.str(); }

 private:
  std::string name_;
  std::ostringstream out_;
};

std::string link(const std::string& url,
                 std::initializer_list<std::pair<const char*, const char*>> rels) {
  std::string out;
  for (const auto& [query, rel] : rels) {
    if (!out.empty()) out += ", ";
    out += "<" + url + "?" + query + ">; rel=\"" + rel + "\"";
  }
  return out;
}

class GithubOperations : public GithubTest {
 protected:
  std::vector<std::string> queries(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : github.requests())
      if (r.path == path) out.push_back(r.raw_query);
    return out;
  }
  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_memory_cache_service();
  kivo::auth::BearerTokenAuthentication other{"other-token"};
};

// --- issues -----------------------------------------------------------------------------------

TEST_F(GithubOperations, IssueListingQueries) {
  struct Case {
    GetIssuesOptions options;
    const char* query;
  } cases[] = {
      {{}, "per_page=30&page=1"},
      {{.per_page = 0, .page = 0}, "per_page=30&page=1"},
      {{.per_page = 500, .page = -3}, "per_page=100&page=1"},
      {{.state = IssueState::CLOSED, .labels = "bug,ui", .per_page = 5, .page = 2},
       "state=closed&labels=bug%2Cui&per_page=5&page=2"},
      {{.milestone = "", .since = "2024-01-01T00:00:00Z"},
       "milestone=&since=2024-01-01T00:00:00Z&per_page=30&page=1"},
  };
  for (const Case& c : cases) {
    github.clear();
    github.reply("GET", "/repos/o/r/issues", json_reply(200, json::array{}));
    const auto [issues, meta] = get_issues("o", "r", auth, c.options);
    EXPECT_TRUE(issues.empty());
    EXPECT_EQ(queries("/repos/o/r/issues"), std::vector<std::string>{c.query});
    EXPECT_EQ(meta.at("total_page"),
              c.options.page.value_or(1) > 1 ? c.options.page.value_or(1) : 1);
  }
}

TEST_F(GithubOperations, IssueListingCountsTheLastPageOnce) {
  const json::value issue = octokit_example("issue");
  const std::string url = github.base_url() + "/repos/o/r/issues";
  github.reply(
      "GET", "/repos/o/r/issues",
      json_reply(
          200, json::array{issue, issue},
          {{"Link", link(url, {{"per_page=2&page=2", "next"}, {"per_page=2&page=3", "last"}})}}));
  github.reply("GET", "/repos/o/r/issues", json_reply(200, json::array{issue}));
  const auto [issues, meta] = get_issues("o", "r", auth, {.per_page = 2});
  EXPECT_EQ(issues.size(), 2u);
  EXPECT_EQ(json::serialize(meta),
            R"({"page":1,"limit":2,"total":5,"total_page":3,"has_next":true,"has_prev":false})");
  EXPECT_EQ(queries("/repos/o/r/issues"),
            (std::vector<std::string>{"per_page=2&page=1", "per_page=2&page=3"}));
}

TEST_F(GithubOperations, IssueWritesSendExactBodies) {
  github.reply("POST", "/repos/o/r/issues", json_reply(201, octokit_example("issue")));
  create_issue("o", "r", auth, "Only a title");
  create_issue("o", "r", auth, "T", std::string(), std::vector<std::string>{}, std::nullopt, 3);
  auto requests = github.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"title":"Only a title"})");
  EXPECT_EQ(requests[1].body, R"({"title":"T","body":"","assignees":[],"milestone":3})");

  struct Case {
    const char* sent;
    const char* body;
  } cases[] = {
      {"a\\nb", "a\nb"},
      {"a\\\\nb", "a\\\nb"},
      {"a\nb\\tc", "a\nb\\tc"},
      {"\\n\\n", "\n\n"},
  };
  for (const Case& c : cases) {
    github.clear();
    github.reply("POST", "/repos/a%2Fb/r/issues/7/comments",
                 json_reply(201, octokit_example("issue-comment")));
    const json::value answer = add_issue_comment("a/b", "r", 7, auth, c.sent);
    EXPECT_EQ(answer, octokit_example("issue-comment"));
    const auto sent = github.requests().at(0);
    EXPECT_EQ(sent.raw_path, "/repos/a%2Fb/r/issues/7/comments");
    EXPECT_EQ(sent.json(), (json::object{{"body", c.body}})) << c.sent;
    EXPECT_EQ(sent.header("Accept"), "application/vnd.github.full+json");
  }

  github.reply("GET", "/repos/o/r/issues/9", json_reply(200, js(R"({"id": 1})")));
  const GithubAPIResponse whole = get_issue("o", "r", 9, auth);
  EXPECT_EQ(whole.status_code, 200);
  EXPECT_EQ(whole.data, js(R"({"id": 1})"));
}

// --- issue comments -----------------------------------------------------------------------------

json::array comments(int count, int first_id = 1) {
  json::array out;
  for (int i = 0; i < count; ++i) {
    const int id = first_id + i;
    char created[32], updated[32];
    std::snprintf(created, sizeof created, "2024-05-%02dT10:00:%02dZ", 1 + id / 60, id % 60);
    std::snprintf(updated, sizeof updated, "2024-06-%02dT10:00:%02dZ", 1 + (1000 - id) / 60 % 28,
                  (1000 - id) % 60);
    out.push_back(json::object{{"id", id}, {"created_at", created}, {"updated_at", updated}});
  }
  return out;
}

std::vector<std::int64_t> ids(const json::array& list) {
  std::vector<std::int64_t> out;
  for (const auto& c : list) out.push_back(c.at("id").as_int64());
  return out;
}

TEST_F(GithubOperations, CommentsAreFetchedWholeThenPagedFromTheCache) {
  const std::string path = "/repos/o/r/issues/5/comments";
  github.reply("GET", path, json_reply(200, comments(100)));
  github.reply("GET", path, json_reply(200, comments(50, 101)));
  github.reply("GET", path, json_reply(200, json::array{}));
  LogCapture log("kivo_server_plugins.github.helper.issues");

  const auto [first, meta] = get_issue_comments("o", "r", 5, auth, *cache,
                                                {.per_page = 30,
                                                 .order_by = IssueCommentOrderField::CREATED_AT,
                                                 .direction = Direction::ASC});
  EXPECT_EQ(queries(path), (std::vector<std::string>{"page=1&per_page=100", "page=2&per_page=100",
                                                     "page=3&per_page=100"}));
  EXPECT_EQ(ids(first).front(), 1);
  EXPECT_EQ(json::serialize(meta),
            R"({"page":1,"limit":30,"total":150,"total_page":5,"has_next":true,"has_prev":false})");

  // Same caller: every later page, filter and order comes from the cache.
  const auto [last, last_meta] = get_issue_comments("o", "r", 5, auth, *cache, {.page = 5});
  EXPECT_EQ(ids(last).size(), 30u);
  EXPECT_EQ(ids(last).front(), 30);  // newest first by default
  EXPECT_EQ(last_meta.at("has_next"), false);
  EXPECT_EQ(last_meta.at("has_prev"), true);
  EXPECT_EQ(github.requests().size(), 3u);
  EXPECT_NE(log.text().find("debug Retrieved 150 items from cache"), std::string::npos);

  // Another token has its own entry; force_new refetches.
  get_issue_comments("o", "r", 5, other, *cache);
  EXPECT_EQ(github.requests().size(), 4u);
  EXPECT_EQ(github.requests().back().header("Authorization"), "Bearer other-token");
  get_issue_comments("o", "r", 5, auth, *cache, {.force_new = true});
  EXPECT_EQ(github.requests().size(), 5u);
}

TEST_F(GithubOperations, CommentPagesAndEmptyIssues) {
  const std::string path = "/repos/o/r/issues/6/comments";
  github.reply("GET", path, json_reply(200, comments(45)));
  github.reply("GET", path, json_reply(200, json::array{}));
  struct Case {
    long long page;
    std::size_t size;
    const char* meta;
  } cases[] = {
      {1, 30,
       R"({"page":1,"limit":30,"total":45,"total_page":2,"has_next":true,"has_prev":false})"},
      {2, 15,
       R"({"page":2,"limit":30,"total":45,"total_page":2,"has_next":false,"has_prev":true})"},
      {3, 0, R"({"page":3,"limit":30,"total":45,"total_page":2,"has_next":false,"has_prev":true})"},
  };
  for (const Case& c : cases) {
    const auto [page, meta] = get_issue_comments("o", "r", 6, auth, *cache, {.page = c.page});
    EXPECT_EQ(page.size(), c.size);
    EXPECT_EQ(json::serialize(meta), c.meta);
  }

  // No comments: one request, an empty page; the stored empty list is a miss next time.
  github.reply("GET", "/repos/o/r/issues/7/comments", json_reply(200, json::array{}));
  for (int round = 1; round <= 2; ++round) {
    const auto [page, meta] = get_issue_comments("o", "r", 7, auth, *cache);
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(
        json::serialize(meta),
        R"({"page":1,"limit":30,"total":0,"total_page":0,"has_next":false,"has_prev":false})");
    EXPECT_EQ(queries("/repos/o/r/issues/7/comments").size(), static_cast<std::size_t>(round));
  }
}

TEST_F(GithubOperations, CommentWalkThatNeverEndsIsRefused) {
  github.reply("GET", "/repos/o/r/issues/8/comments", json_reply(200, comments(100)));
  // GitHub's fault, not the caller's.
  EXPECT_THROW(get_issue_comments("o", "r", 8, auth, *cache), GithubPayloadError);
  EXPECT_EQ(queries("/repos/o/r/issues/8/comments").size(), 2u);
  EXPECT_FALSE(cache->get(kivo_core::CacheService::build_key(
      {GITHUB_ISSUE_COMMENT_CACHE_KEY, "o/r/8", token_digest(auth)})));
}

TEST(GithubCommentFilters, InclusiveTextBoundsAndStableSorts) {
  const json::array list = js(R"([
    {"id": 1, "created_at": "2024-05-01T00:00:00Z", "updated_at": "2024-05-03T00:00:00Z"},
    {"id": 2, "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-02T00:00:00Z"},
    {"id": 3, "created_at": "2024-05-02T00:00:00Z", "updated_at": ""},
    {"id": 4, "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-04T00:00:00Z"},
    {"id": 5, "created_at": "2024-05-03T00:00:00Z"}])")
                               .as_array();
  using O = std::optional<std::string>;
  struct Case {
    O from, to;
    std::vector<std::int64_t> kept;
  } cases[] = {
      {{}, {}, {1, 2, 4}},  // no updated_at: never listed
      {O(""), O(""), {1, 2, 4}},
      {O("2024-05-01T12:00:00Z"), O("2024-05-01T12:00:00Z"), {2, 4}},  // inclusive
      {{}, O("2024-05-01"), {}},                                       // bare date sorts first
      {O("2024-05-01"), {}, {1, 2, 4}},
      {O("2024-05-01T12:00:00+02:00"), {}, {2, 4}},  // compared as text
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(_get_filtered_issue_comments(list, c.from, c.to)), c.kept)
        << c.from.value_or("-") << " " << c.to.value_or("-");

  json::array kept = _get_filtered_issue_comments(list);
  _sort_comments(kept, IssueCommentOrderField::CREATED_AT, Direction::DESC);
  EXPECT_EQ(ids(kept), (std::vector<std::int64_t>{2, 4, 1}));  // ties keep GitHub's order
  _sort_comments(kept, IssueCommentOrderField::CREATED_AT, Direction::ASC);
  EXPECT_EQ(ids(kept), (std::vector<std::int64_t>{1, 2, 4}));
  _sort_comments(kept, IssueCommentOrderField::UPDATED_AT, Direction::ASC);
  EXPECT_EQ(ids(kept), (std::vector<std::int64_t>{2, 1, 4}));
}

// --- pull requests ------------------------------------------------------------------------------

TEST_F(GithubOperations, PullRequestReads) {
  struct Case {
    GetPullRequestsOptions options;
    const char* query;
  } cases[] = {
      {{}, "per_page=30&page=1"},
      {{.per_page = 500, .page = 0}, "per_page=100&page=1"},
      {{.state = "closed", .head = "", .base = "main"},
       "state=closed&head=&base=main&per_page=30&page=1"},
  };
  for (const Case& c : cases) {
    github.clear();
    github.reply("GET", "/repos/o/r/pulls",
                 json_reply(200, octokit_example("pull-request-simple-items")));
    const auto [pulls, meta] = get_pull_requests("o", "r", auth, c.options);
    EXPECT_EQ(pulls, octokit_example("pull-request-simple-items").as_array());  // untouched
    EXPECT_EQ(queries("/repos/o/r/pulls"), std::vector<std::string>{c.query});
    EXPECT_EQ(github.requests().at(0).header("Accept"), "application/vnd.github.full+json");
  }
  github.reply("GET", "/repos/a%2Fb/r/pulls/3", json_reply(200, js(R"({"id": 11})")));
  EXPECT_EQ(get_pull_request("a/b", "r", 3, auth).data, js(R"({"id": 11})"));
  EXPECT_EQ(github.requests().back().raw_path, "/repos/a%2Fb/r/pulls/3");
  EXPECT_EQ(github.requests().back().header("Accept"), "application/vnd.github+json");
}

// --- repositories -------------------------------------------------------------------------------

TEST_F(GithubOperations, RepositoryReadsSendTheirQueries) {
  github.reply("GET", "/repos/o/r/commits", json_reply(200, octokit_example("commit-items")));
  github.reply("GET", "/repos/o/r/collaborators",
               json_reply(200, octokit_example("collaborator-items")));
  github.reply("GET", "/repos/o/r/releases", json_reply(200, octokit_example("release-items")));
  github.reply("GET", "/repos/o/r/languages", json_reply(200, octokit_example("language")));

  EXPECT_EQ(get_repository_commits("o", "r", auth).first.size(), 1u);
  get_repository_commits("o", "r", auth,
                         {.sha = "", .until = "2024-01-01", .per_page = -5, .page = -2});
  const auto [collaborators, meta] = get_repository_collaborators(
      "o", "r", auth, {.affiliation = GithubCollaboratorAffiliation::OUTSIDE});
  EXPECT_EQ(collaborators.size(), 1u);
  const auto [releases, release_meta] = get_repository_releases("o", "r", auth, 10, 3);
  EXPECT_EQ(release_meta.at("page"), 3);
  EXPECT_EQ(release_meta.at("limit"), 10);
  EXPECT_EQ(get_repository_languages("o", "r", auth), octokit_example("language"));

  EXPECT_EQ(
      queries("/repos/o/r/commits"),
      (std::vector<std::string>{"per_page=30&page=1", "sha=&until=2024-01-01&per_page=1&page=1"}));
  EXPECT_EQ(queries("/repos/o/r/collaborators"),
            std::vector<std::string>{"affiliation=outside&per_page=30&page=1"});
  EXPECT_EQ(queries("/repos/o/r/releases"), std::vector<std::string>{"per_page=10&page=3"});
  EXPECT_EQ(queries("/repos/o/r/languages"), std::vector<std::string>{""});
  EXPECT_EQ(json::serialize(meta),
            R"({"page":1,"limit":30,"total":1,"total_page":1,"has_next":false,"has_prev":false})");
}

TEST_F(GithubOperations, OrganisationMembersAreCachedPerCaller) {
  const std::string url = github.base_url() + "/orgs/acme/members";
  json::array first = octokit_example("simple-user-items").as_array();
  first[0].as_object()["login"] = "ann";
  json::array second = first;
  second[0].as_object()["login"] = "bob";
  github.reply("GET", "/orgs/acme/members",
               json_reply(200, first, {{"Link", link(url, {{"per_page=100&page=2", "next"}})}}));
  github.reply("GET", "/orgs/acme/members", json_reply(200, second));

  EXPECT_EQ(get_organization_members(auth, *cache, "acme"),
            (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(get_organization_members(auth, *cache, "acme"),
            (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(queries("/orgs/acme/members"),
            (std::vector<std::string>{"per_page=100&page=1", "per_page=100&page=2"}));
  EXPECT_EQ(cache->get(kivo_core::CacheService::build_key(
                {"github", "organization", "members", "acme", token_digest(auth)})),
            R"(["ann","bob"])");
  // Another token: its own entry, its own requests.
  get_organization_members(other, *cache, "acme");
  EXPECT_EQ(queries("/orgs/acme/members").size(), 3u);

  github.reply("GET", "/orgs/empty/members", json_reply(200, json::array{}));
  EXPECT_TRUE(get_organization_members(auth, *cache, "empty").empty());
  EXPECT_TRUE(get_organization_members(auth, *cache, "empty").empty());
  EXPECT_EQ(queries("/orgs/empty/members").size(), 1u);  // "[]" is served from the cache
}

TEST_F(GithubOperations, CachedValuesThatCannotBeReadAreMissesFetchedAfresh) {
  const std::string key = kivo_core::CacheService::build_key(
      {"github", "organization", "members", "acme", token_digest(auth)});
  json::array page = octokit_example("simple-user-items").as_array();
  page[0].as_object()["login"] = "ann";
  const std::string garbage[] = {
      "not json",
      R"(["ann","bo)",                             // truncated
      "\xff\xfe[\"ann\"]",                         // not UTF-8
      "gAAAAABnX0tleS1vZi1hbm90aGVyLXNlcnZlcg==",  // encrypted with another key
      "[1]",                                       // another shape
      R"({"ann": true})",
  };
  std::size_t fetched = 0;
  for (const std::string& value : garbage) {
    cache->set(key, value, 60);
    github.reply("GET", "/orgs/acme/members", json_reply(200, page));
    EXPECT_EQ(get_organization_members(auth, *cache, "acme"), std::vector<std::string>{"ann"})
        << value;
    EXPECT_EQ(queries("/orgs/acme/members").size(), ++fetched) << value;
    EXPECT_EQ(cache->get(key), R"(["ann"])") << "stored anew after " << value;
  }
}

// --- Projects V2 items --------------------------------------------------------------------------

TEST_F(GithubOperations, ProjectItemReadsAreCachedPerCaller) {
  const std::string path = "/orgs/acme/projectsV2/3/items/17";
  github.reply("GET", path, json_reply(200, js(R"({"id": 17, "v": 1})")));
  github.reply("GET", path, json_reply(200, js(R"({"id": 17, "v": 2})")));
  github.reply("GET", path, json_reply(200, js(R"({"id": 17, "v": 3})")));
  EXPECT_EQ(get_project_item("acme", 3, 17, auth), js(R"({"id": 17, "v": 1})"));  // no cache
  EXPECT_EQ(get_project_item("acme", 3, 17, auth, cache.get()), js(R"({"id": 17, "v": 2})"));
  EXPECT_EQ(get_project_item("acme", 3, 17, auth, cache.get()), js(R"({"id": 17, "v": 2})"));
  EXPECT_EQ(queries(path).size(), 2u);
  EXPECT_EQ(get_project_item("acme", 3, 17, other, cache.get()), js(R"({"id": 17, "v": 3})"));
  EXPECT_EQ(get_project_item("acme", 3, 17, auth, cache.get(), true), js(R"({"id": 17, "v": 3})"));
  EXPECT_EQ(get_project_item("acme", 3, 17, auth, cache.get()), js(R"({"id": 17, "v": 3})"));
  EXPECT_EQ(queries(path).size(), 4u);

  const std::string key = kivo_core::CacheService::build_key(
      {"github::projects", "item_detail", "acme", "3", "17", token_digest(auth)});
  cache->set(key, "{}", 900);
  EXPECT_EQ(get_project_item("acme", 3, 17, auth, cache.get()), json::object{});
  cache->set(key, "", 900);  // empty: a miss
  get_project_item("acme", 3, 17, auth, cache.get());
  EXPECT_EQ(queries(path).size(), 5u);
}

TEST_F(GithubOperations, AddingAndUpdatingItems) {
  github.reply("GET", "/repos/acme/app/issues/4", json_reply(200, octokit_example("issue")));
  github.reply("GET", "/repos/acme/app/pulls/5", json_reply(200, js(R"({"id": 0})")));
  github.reply("POST", "/orgs/acme/projectsV2/3/items",
               json_reply(201, octokit_example("projects-v2-item-simple")));
  EXPECT_EQ(add_item_to_project("acme", 3, "app", 4, "Issue", auth),
            octokit_example("projects-v2-item-simple"));
  const auto post = github.requests().back();
  EXPECT_EQ(post.json(),
            (json::object{{"type", "Issue"}, {"id", octokit_example("issue").at("id")}}));

  github.clear();
  github.reply("GET", "/repos/acme/app/pulls/5",
               json_reply(200, js(R"({"id": 0, "node_id": "x"})")));
  for (const auto& [type, message] :
       {std::pair{"issue", "Invalid content type"},
        std::pair{"PullRequest", "Issue or pull request not found"}}) {
    try {
      add_item_to_project("acme", 3, "app", 5, type, auth);
      ADD_FAILURE() << type;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  for (const auto& r : github.requests()) EXPECT_NE(r.method, "POST");

  github.reply("PATCH", "/orgs/acme/projectsV2/3/items/17", json_reply(200, js(R"({"id": 17})")));
  const json::array fields =
      js(R"([{"id": 2, "value": "3"}, {"id": 1, "value": 3.0}, {"id": 3, "value": null}])")
          .as_array();
  EXPECT_EQ(update_project_item("acme", 3, 17, fields, auth), js(R"({"id": 17})"));
  EXPECT_EQ(github.requests().back().body,
            R"({"fields":[{"id":2,"value":"3"},{"id":1,"value":3E0},{"id":3,"value":null}]})");

  LogCapture log("kivo_server_plugins.github.helper.projects");
  github.reply("PATCH", "/orgs/acme/projectsV2/3/items/18",
               json_reply(422, js(R"({"message": "bad field"})")));
  EXPECT_THROW(update_project_item("acme", 3, 18, fields, auth), GithubStatusError);
  EXPECT_NE(log.text().find("warning Failed to update fields for item 18: "), std::string::npos)
      << log.text();
}

// --- Projects V2 project list and fields --------------------------------------------------------

json::array projects(int count, int first = 1) {
  json::array out;
  const json::object example = octokit_example("projects-v2").as_object();
  for (int i = 0; i < count; ++i) {
    json::object p = example;
    p["number"] = first + i;
    p["title"] = "P" + std::to_string(first + i);
    out.push_back(p);
  }
  return out;
}

TEST_F(GithubOperations, ProjectListFetchesEveryCursorPageOnce) {
  const std::string url = github.base_url() + "/orgs/acme/projectsV2";
  github.reply(
      "GET", "/orgs/acme/projectsV2",
      json_reply(200, projects(100), {{"Link", link(url, {{"per_page=100&after=C1", "next"}})}}));
  github.reply("GET", "/orgs/acme/projectsV2",
               json_reply(200, projects(100, 101),
                          {{"Link", link(url, {{"per_page=100&after=C2", "next"},
                                               {"per_page=100&before=C0", "prev"}})}}));
  github.reply("GET", "/orgs/acme/projectsV2", json_reply(200, projects(50, 201)));

  const auto [page, meta] = get_projects_list(
      auth, "acme", {.cache_service = cache.get(), .query = "road", .per_page = 100, .page = 3});
  EXPECT_EQ(queries("/orgs/acme/projectsV2"),
            (std::vector<std::string>{"per_page=100&q=road", "per_page=100&q=road&after=C1",
                                      "per_page=100&q=road&after=C2"}));
  EXPECT_EQ(page.size(), 50u);
  EXPECT_EQ(page.front().number, 201);  // GitHub's order for number/desc
  EXPECT_EQ(meta.total, 250);
  EXPECT_EQ(meta.total_page, 3);

  const auto [asc, asc_meta] = get_projects_list(auth, "acme",
                                                 {.cache_service = cache.get(),
                                                  .query = "road",
                                                  .direction = OrderByDirection::ASC,
                                                  .per_page = 0,
                                                  .page = 10});
  EXPECT_TRUE(asc.empty());  // beyond the last page
  EXPECT_EQ(asc_meta.total, 250);
  EXPECT_EQ(asc_meta.limit, 30);
  EXPECT_EQ(queries("/orgs/acme/projectsV2").size(), 3u);

  // No search text and "" share one entry and send no q; a page number ends the walk.
  github.clear();
  github.reply(
      "GET", "/orgs/acme/projectsV2",
      json_reply(200, projects(2), {{"Link", link(url, {{"per_page=100&page=2", "next"}})}}));
  get_projects_list(auth, "acme", {.cache_service = cache.get()});
  get_projects_list(auth, "acme", {.cache_service = cache.get(), .query = ""});
  EXPECT_EQ(queries("/orgs/acme/projectsV2"), std::vector<std::string>{"per_page=100"});
}

TEST_F(GithubOperations, ProjectListWalkThatRepeatsACursorFails) {
  const std::string url = github.base_url() + "/orgs/acme/projectsV2";
  github.reply(
      "GET", "/orgs/acme/projectsV2",
      json_reply(200, projects(1), {{"Link", link(url, {{"per_page=100&after=SAME", "next"}})}}));
  LogCapture log("kivo_server_plugins.github.helper.projects");
  EXPECT_THROW(get_projects_list(auth, "acme", {.cache_service = cache.get()}), GithubPayloadError);
  EXPECT_EQ(queries("/orgs/acme/projectsV2").size(), 2u);
  EXPECT_NE(log.text().find("error Error retrieving projects list: "), std::string::npos);

  // An organisation without projects is asked again each time.
  github.clear();
  github.reply("GET", "/orgs/none/projectsV2", json_reply(200, json::array{}));
  get_projects_list(auth, "none", {.cache_service = cache.get()});
  get_projects_list(auth, "none", {.cache_service = cache.get()});
  EXPECT_EQ(queries("/orgs/none/projectsV2").size(), 2u);
}

TEST(GithubProjectSort, OrdersAndFallsBackOnBadKeys) {
  const json::array list = js(R"([
    {"number": 2, "title": "beta", "created_at": "2024-02-01"},
    {"number": 5, "title": "Alpha", "created_at": "2024-01-01"},
    {"title": null, "created_at": "2024-03-01"},
    {"number": 2, "title": "alpha", "created_at": "2024-01-01"}])")
                               .as_array();
  const auto order = [](const json::array& sorted) {
    std::vector<int> out;
    for (const auto& p : sorted) {
      const json::value* n = p.as_object().if_contains("number");
      out.push_back(n ? static_cast<int>(n->as_int64()) : 0);
    }
    return out;
  };
  using F = OrderByField;
  using D = OrderByDirection;
  struct Case {
    F field;
    D direction;
    std::vector<int> numbers;
  } cases[] = {
      {F::NUMBER, D::DESC, {2, 5, 0, 2}},  // GitHub's order, unsorted
      {F::NUMBER, D::ASC, {0, 2, 2, 5}},
      {F::TITLE, D::ASC, {0, 5, 2, 2}},   // untitled, Alpha, alpha (stable), beta
      {F::TITLE, D::DESC, {2, 5, 2, 0}},  // beta, Alpha, alpha, untitled
      {F::CREATED_AT, D::ASC, {5, 2, 2, 0}},
      {F::UPDATED_AT, D::DESC, {2, 5, 0, 2}},  // all missing: equal keys keep their order
  };
  for (const Case& c : cases)
    EXPECT_EQ(order(_sort_projects(list, c.field, c.direction)), c.numbers)
        << to_string(c.field) << " " << to_string(c.direction);

  LogCapture log("kivo_server_plugins.github.helper.projects");
  for (const char* bad :
       {R"([{"created_at": null}, {"created_at": "2024-01-01"}])",
        R"([{"number": "7"}, {"number": 2}])", R"([{"title": 5}, {"title": "a"}])"}) {
    const json::array projects = js(bad).as_array();
    const F field = std::string_view(bad).find("created") != std::string_view::npos ? F::CREATED_AT
                    : std::string_view(bad).find("title") != std::string_view::npos ? F::TITLE
                                                                                    : F::NUMBER;
    EXPECT_EQ(_sort_projects(projects, field, D::ASC), projects) << bad;
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("warning Error sorting projects: "), std::string::npos);
  EXPECT_NE(text.find(". Returning unsorted list."), std::string::npos);
}

TEST_F(GithubOperations, ProjectFieldPagesHandOutTheirCursors) {
  const std::string path = "/orgs/a%2Fb/projectsV2/3/fields";  // "%2F" stays as sent
  const std::string url = github.base_url() + "/orgs/a%2Fb/projectsV2/3/fields";
  const json::value fields = octokit_example("projects-v2-field-items");
  github.reply("GET", path,
               json_reply(200, fields, {{"Link", link(url, {{"per_page=2&after=NEXT", "next"}})}}));
  const auto [page, meta] =
      list_project_fields("a/b", 3, auth, {.cache_service = cache.get(), .per_page = 2});
  EXPECT_EQ(page, fields.as_array());
  EXPECT_EQ(meta.has_next, true);
  EXPECT_EQ(meta.has_prev, false);
  EXPECT_EQ(meta.forwards_cursor, "NEXT");
  EXPECT_FALSE(meta.backwards_cursor);
  EXPECT_EQ(meta.page, 1);
  EXPECT_EQ(meta.total_page, 1);
  EXPECT_EQ(meta.total, static_cast<std::int64_t>(fields.as_array().size()));
  EXPECT_EQ(github.requests().at(0).raw_path, "/orgs/a%2Fb/projectsV2/3/fields");

  // The cached page answers the same metadata without a request.
  const auto [again, again_meta] =
      list_project_fields("a/b", 3, auth, {.cache_service = cache.get(), .per_page = 2});
  EXPECT_EQ(again_meta, meta);
  EXPECT_EQ(github.requests().size(), 1u);

  // Page 2 by its cursor: both cursors sent; a body that is no list is an empty (cached) page.
  github.clear();
  github.reply("GET", path,
               json_reply(200, js(R"({"unexpected": true})"),
                          {{"Link", link(url, {{"per_page=2&before=PREV", "prev"}})}}));
  const auto [second, second_meta] = list_project_fields(
      "a/b", 3, auth,
      {.cache_service = cache.get(), .per_page = 2, .before = "B", .after = "NEXT"});
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(second_meta.total, 0);
  EXPECT_EQ(second_meta.backwards_cursor, "PREV");
  EXPECT_EQ(github.requests().back().raw_query, "per_page=2&before=B&after=NEXT");

  // A stored bare array is the page with no links.
  const std::string key = kivo_core::CacheService::build_key(
      {"github::projects", "fields", "x", "1", "30", "", "", token_digest(auth)});
  cache->set(key, R"([{"id": 1}])", 900);
  const auto [bare, bare_meta] = list_project_fields("x", 1, auth, {.cache_service = cache.get()});
  EXPECT_EQ(bare.size(), 1u);
  EXPECT_FALSE(bare_meta.has_next);
  EXPECT_FALSE(bare_meta.has_prev);

  LogCapture log("kivo_server_plugins.github.helper.projects");
  github.reply("GET", "/orgs/x/projectsV2/9/fields",
               json_reply(404, js(R"({"message": "Not Found"})")));
  EXPECT_THROW(list_project_fields("x", 9, auth), GithubStatusError);
  EXPECT_NE(log.text().find("warning Failed to list fields for project x/9: "), std::string::npos);
}

}  // namespace
}  // namespace kivo::github
