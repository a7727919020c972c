// The issue and pull-request queries and the contributions collector over real HTTP against the
// stand-in GitHub, which records documents and variables and checks every document against
// GitHub's schema.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/gql/contributions.h"
#include "kivo_server_plugins/github/gql/issue.h"
#include "kivo_server_plugins/github/gql/pull_request.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "platform/kivo_core/cache.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::testing::json_reply;
using testing::GithubTest;
using testing::js;

// Captures the warnings and info lines of one named logger.
class LogCapture {
 public:
  // Takes over the logger name for the lifetime of the object. An existing logger is dropped first
  // because spdlog throws on a duplicate name. The sink holds a reference to out_, so the capture
  // has to stay where it was constructed.
  explicit LogCapture(std::string name) : name_(std::move(name)) {
    spdlog::drop(name_);
    auto logger = std::make_shared<spdlog::logger>(
        name_, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  // The destructor body runs before the members are destroyed, so the registry lets go of the
  // logger while its stream still exists.
  ~LogCapture() { spdlog::drop(name_); }
  std::string text() const { return out_.str(); }

 private:
  std::string name_;
  std::ostringstream out_;
};

// Builds a repository answer around one connection; the name passed in becomes the JSON key, so
// issues and pull requests share the helper. The start cursor is null here, and a test that needs
// one writes it in afterwards.
json::value page(std::string_view connection, json::array nodes, bool has_next,
                 json::value end_cursor, std::int64_t total = 0) {
  return json::object{{"data",
                       {{"repository",
                         {{connection,
                           {{"totalCount", total},
                            {"nodes", std::move(nodes)},
                            {"pageInfo",
                             {{"hasNextPage", has_next},
                              {"hasPreviousPage", false},
                              {"startCursor", nullptr},
                              {"endCursor", std::move(end_cursor)}}}}}}}}}};
}

// Copies the text out, so the result does not depend on how long the parsed request lives.
std::string document_of(const kivo::testing::GithubRequest& request) {
  return std::string(request.json().at("query").as_string());
}

class GithubQueries : public GithubTest {};

// Page size and cursor are written into the document, while order and filter travel as variables.
// A row therefore checks two places: the document text and the variables.
TEST_F(GithubQueries, ListIssuesSendsOrderFilterAndPageText) {
  struct Case {
    const char* name;
    GqlListIssuesOptions options;
    const char* page_text;
    const char* order;
    const char* filter;
  };
  GQLIssueFilter some;
  // Four members are set, one of them to an empty list. They must come out under camel-case keys,
  // with the empty list kept and unset members left out.
  some.assignee = "octo";
  some.labels = std::vector<std::string>{};
  some.created_by = "me";
  some.milestone_number = "3";
  // Page sizes are brought into range: 0 gives the default 30, 500 is cut to 100 and -5 is raised
  // to 1. An unset order falls back to UPDATED_AT DESC, and an empty cursor is dropped like a
  // missing one. No filter is sent as null, but a filter with nothing set as {}.
  const Case cases[] = {
      {"defaults",
       {},
       "issues(, first: 30, orderBy",
       R"({"field":"UPDATED_AT","direction":"DESC"})",
       "null"},
      {"null order and empty filter",
       {std::nullopt, std::nullopt, 0, std::string(""), false, GQLIssueFilter{}},
       "issues(, first: 30, orderBy",
       R"({"field":"UPDATED_AT","direction":"DESC"})",
       "{}"},
      {"camel-cased filter keys, empty list kept",
       {"COMMENTS", "ASC", 500, std::string("c\"\\1"), false, some},
       R"(issues(, first: 100, after: "c\"\\1", orderBy)",
       R"({"field":"COMMENTS","direction":"ASC"})",
       R"({"assignee":"octo","createdBy":"me","labels":[],"milestoneNumber":"3"})"},
      {"last before",
       {"CREATED_AT", "DESC", -5, std::string("b"), true, std::nullopt},
       R"(issues(, last: 1, before: "b", orderBy)",
       R"({"field":"CREATED_AT","direction":"DESC"})",
       "null"},
  };
  for (const Case& c : cases) {
    // Clearing per row makes the request count below that of this row alone, and puts its request
    // at index 0.
    github.clear();
    github.reply("POST", "/graphql", json_reply(200, page("issues", {}, false, nullptr)));
    gql_list_issues(auth, "o", "r", c.options);
    const auto requests = github.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const json::object variables = requests[0].json().at("variables").as_object();
    EXPECT_NE(document_of(requests[0]).find(c.page_text), std::string::npos) << c.name;
    EXPECT_EQ(json::serialize(variables.at("orderBy")), c.order) << c.name;
    EXPECT_EQ(json::serialize(variables.at("filterBy")), c.filter) << c.name;
    // Joins the variable names to pin their order and to show that neither cursor nor page size is
    // among them.
    std::string keys;
    for (const auto& m : variables) keys += std::string(m.key()) + ",";
    EXPECT_EQ(keys, "owner,repo,orderBy,filterBy,") << c.name;
  }
  // The counter is read before the refused call, so the check holds whatever the last row above
  // left behind.
  const std::size_t sent = github.requests().size();
  GqlListIssuesOptions lower_case;
  // The order field must be written in upper case as GitHub's schema has it; it is not converted.
  lower_case.order_by = "comments";
  EXPECT_THROW(gql_list_issues(auth, "o", "r", lower_case), std::invalid_argument);
  EXPECT_EQ(github.requests().size(), sent) << "refused before anything is sent";
}

TEST_F(GithubQueries, PageMetadataKeepsCursorsApartAndCountsPages) {
  struct Case {
    std::int64_t total;
    std::optional<long long> per_page;
    // Pages are rounded up from the page size in use, not the one asked for: 101 at 500 is counted
    // at 100 a page and gives 2, and 31 without a size is counted at 30 and also gives 2. Zero
    // items give zero pages.
    std::int64_t total_page;
  } cases[] = {{0, 30, 0}, {30, 30, 1}, {31, 30, 2}, {101, 500, 2}, {31, std::nullopt, 2}};
  for (const auto& c : cases) {
    // The list holds a single null node, to show that records keep their positions when GitHub
    // returns null for one.
    json::value answer = page("pullRequests", {nullptr}, true, "END", c.total);
    // The helper leaves the start cursor null. With two different texts, a mix-up of the backward
    // and forward cursors would show.
    answer.at_pointer("/data/repository/pullRequests/pageInfo").as_object()["startCursor"] =
        "START";
    github.clear();
    github.reply("POST", "/graphql", json_reply(200, answer));
    GqlListPullRequestsOptions options;
    options.per_page = c.per_page;
    const auto [records, meta] = gql_list_pull_requests(auth, "o", "r", options);
    EXPECT_EQ(meta.total_page, c.total_page) << c.total;
    EXPECT_EQ(meta.backwards_cursor, "START");
    EXPECT_EQ(meta.forwards_cursor, "END");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], std::nullopt) << "a null node stays a null entry";
  }
  github.clear();
  github.reply("POST", "/graphql", json_reply(200, page("issues", {}, false, nullptr)));
  const auto [issues, meta] = gql_list_issues(auth, "o", "r");
  EXPECT_TRUE(issues.empty());
  // Null cursors come back as empty optionals, which a caller can tell apart from an empty text.
  EXPECT_EQ(meta.forwards_cursor, std::nullopt);
  EXPECT_EQ(meta.backwards_cursor, std::nullopt);
}

TEST_F(GithubQueries, ListPullRequestsSendsItsVariables) {
  // One queued answer serves both calls in this test.
  github.reply("POST", "/graphql", json_reply(200, page("pullRequests", {}, false, nullptr)));
  gql_list_pull_requests(auth, "o", "r");
  GqlListPullRequestsOptions all;
  all.states = std::vector{GQLPullRequestState::OPEN, GQLPullRequestState::MERGED};
  // An empty list is not the same as an unset one: it is sent as [], where the first call sends
  // null.
  all.labels = std::vector<std::string>{};
  all.head = "feature";
  all.base = "main";
  all.per_page = 5;
  all.cursor = "x\"y";
  all.from_last = true;
  gql_list_pull_requests(auth, "o", "r", all);
  const auto requests = github.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Filters that are not set are still sent, as explicit nulls.
  EXPECT_EQ(json::serialize(requests[0].json().at("variables")),
            R"({"owner":"o","repo":"r","orderBy":{"field":"UPDATED_AT","direction":"DESC"},)"
            R"("states":null,"labels":null,"headRefName":null,"baseRefName":null})");
  // The page text stands first in the argument list here, so it has no leading comma, unlike in
  // the issue list query.
  EXPECT_NE(document_of(requests[0]).find("pullRequests(\n            first: 30,\n"),
            std::string::npos);
  EXPECT_EQ(
      json::serialize(requests[1].json().at("variables")),
      R"({"owner":"o","repo":"r","orderBy":{"field":"UPDATED_AT","direction":"DESC"},)"
      R"("states":["OPEN","MERGED"],"labels":[],"headRefName":"feature","baseRefName":"main"})");
  EXPECT_NE(document_of(requests[1]).find(R"(last: 5, before: "x\"y",)"), std::string::npos);
  // An empty cursor adds no "after" argument.
  EXPECT_EQ(pull_request_page_query(false, 7, std::string("")), "first: 7");
}

TEST_F(GithubQueries, OneItemQueriesGiveNoneForANullNode) {
  // Both queries post to one path, so the answers go out in queue order: the issue's first, then
  // the pull request's. The calls below must keep that order.
  github.reply("POST", "/graphql",
               json_reply(200, js(R"({"data": {"repository": {"issue": null}}})")));
  github.reply("POST", "/graphql",
               json_reply(200, js(R"({"data": {"repository": {"pullRequest": null}}})")));
  // A null issue inside an existing repository is an ordinary outcome and gives an empty optional.
  // The null repository further down is an error instead.
  EXPECT_EQ(gql_get_issue(auth, "o", "r", 5), std::nullopt);
  EXPECT_EQ(gql_get_pull_request(auth, "o", "r", 6), std::nullopt);
  const auto requests = github.requests();
  // The number given by the caller travels under the name issueId.
  EXPECT_EQ(json::serialize(requests[0].json().at("variables")),
            R"({"owner":"o","repo":"r","issueId":5})");
  EXPECT_EQ(json::serialize(requests[1].json().at("variables")),
            R"({"owner":"o","repo":"r","pullRequestId":6})");
  github.clear();
  github.reply("POST", "/graphql", json_reply(200, js(R"({"data": {"repository": null}})")));
  EXPECT_ANY_THROW(gql_get_issue(auth, "o", "r", 5));
}

TEST_F(GithubQueries, ProjectDetailWalksFollowCursorsAndRaiseOnARepeat) {
  // A number is enough for a node here; the record accepts the other members being absent.
  const auto node = [](int number) { return json::object{{"number", number}}; };
  // Three pages of issues.
  github.reply("POST", "/graphql", json_reply(200, page("issues", {node(1), node(2)}, true, "c1")));
  github.reply("POST", "/graphql", json_reply(200, page("issues", {node(3)}, true, "c2")));
  github.reply("POST", "/graphql", json_reply(200, page("issues", {node(4)}, false, "c3")));
  const auto issues = gql_get_all_issues_project_details(auth, "o", "r");
  // 2 + 1 + 1 nodes, joined in page order, which puts number 4 at index 3.
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[3]->number, 4);
  auto requests = github.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The walk asks for 100 nodes at a time. The first request has no cursor, and the later ones
  // carry the end cursor of the page before.
  EXPECT_NE(document_of(requests[0]).find("issues(, first: 100)"), std::string::npos);
  EXPECT_NE(document_of(requests[1]).find(R"(issues(, first: 100, after: "c1"))"),
            std::string::npos);
  EXPECT_NE(document_of(requests[2]).find(R"(after: "c2")"), std::string::npos);

  // A next page whose cursor repeats, or none, is GitHub's fault: the walk raises.
  for (const json::value& end : {json::value("same"), json::value(nullptr)}) {
    // The loop runs twice, and this drops the answers and requests of the first round.
    github.clear();
    // Request one receives "same" and request two sends it. The second page promises a third but
    // offers "same" again or null, so the walk stops after two requests instead of returning a
    // short list.
    github.reply("POST", "/graphql",
                 json_reply(200, page("pullRequests", {node(1)}, true, "same")));
    github.reply("POST", "/graphql", json_reply(200, page("pullRequests", {node(2)}, true, end)));
    // Written out instead of EXPECT_THROW because the message is compared too; it has to name the
    // connection that was being walked.
    try {
      gql_get_all_pull_request_project_details(auth, "o", "r");
      ADD_FAILURE() << "a short walk ended quietly";
    } catch (const GithubPayloadError& e) {
      EXPECT_STREQ(e.what(), "GitHub reported a next page of pullRequests without a new cursor");
    }
    EXPECT_EQ(github.requests().size(), 2u);
  }
}

TEST(GithubPullRequestDocuments, JoinFragmentsWithTwoLineBreaks) {
  // The order of the fragments and the blank line between them are both part of the expectation.
  const std::string expected_start = std::string(LABEL_FRAGMENT) + "\n\n" +
                                     std::string(CONTENTLESS_PROJECT_ITEM_FRAGMENT) + "\n\n" +
                                     std::string(PROJECT_FRAGMENT) + "\n\n";
  // Taking addresses works because these functions return references to strings that outlive the
  // call.
  for (const std::string* d : {&GQL_GET_PULL_REQUEST_QUERY(), &GQL_LIST_PULL_REQUESTS_QUERY()})
    EXPECT_EQ(d->substr(0, expected_start.size()), expected_start);
  const std::string& one = GQL_GET_PULL_REQUEST_QUERY();
  // The last 20 characters are 10 for the inner brace with its indent and line break, 6 for the
  // outer one, and the 4 blanks.
  EXPECT_EQ(one.substr(one.size() - 20), "        }\n    }\n    ") << "ends with four blanks";
  const std::string& details = GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY();
  // Finding this run right after the first fragment and its two line breaks proves that nothing
  // else stands in between. Three line breaks come before the query itself, one more than between
  // fragments.
  EXPECT_EQ(details.find(std::string(PROJECT_FRAGMENT) + "\n\n" +
                         std::string(PULL_REQUEST_PROJECT_DETAILS_FRAGMENT) +
                         "\n\n\nquery PullRequestProjectDetails("),
            CONTENTLESS_PROJECT_ITEM_FRAGMENT.size() + 2);
  for (const auto kind : {FragmentTypes::COMMIT, FragmentTypes::ISSUE, FragmentTypes::PULL_REQUEST,
                          FragmentTypes::PULL_REQUEST_REVIEW}) {
    // The first-page piece reports totals and the later-page piece continues from a cursor. Both
    // are inserted into a larger document at a placeholder, which is why the line break at either
    // end is checked.
    const std::string_view first = fragments_map(kind), later = pagination_fragments_map(kind);
    EXPECT_TRUE(first.front() == '\n' && first.back() == '\n' && later.front() == '\n' &&
                later.back() == '\n');
    EXPECT_NE(first.find("totalCount"), std::string_view::npos);
    EXPECT_NE(later.find("after: $fragmentCursor"), std::string_view::npos);
    // A later-page piece without its cursor argument would fetch the first page again.
    EXPECT_EQ(later.find("contributions(first: $first) {"), std::string_view::npos);
  }
}

// Contributions --------------------------------------------------------------------------------

json::object repo_entry(const char* kind_connection, const char* name, std::int64_t total,
                        json::array nodes, bool has_next, const char* end) {
  // The total is independent of the nodes given, so an entry can announce 250 contributions while
  // holding 100, as a first page does.
  json::object contributions{{"totalCount", total},
                             {"pageInfo", {{"hasNextPage", has_next}, {"endCursor", end}}},
                             {"nodes", std::move(nodes)}};
  (void)kind_connection;
  // The owner is fixed, so the name "a" is reported as "o/a".
  return json::object{{"repository", {{"owner", {{"login", "o"}}}, {"name", name}}},
                      {"contributions", std::move(contributions)}};
}

// Wraps the connections in the layers of a user answer. An empty object stands for a user without
// contributions of the kinds asked for.
json::value collection(json::object members) {
  return json::object{{"data", {{"user", {{"contributionsCollection", std::move(members)}}}}}};
}

// Numbers run from the first argument upward, so (101, 100) gives 101 to 200. State reason is null
// in each node, to see that null is carried through.
json::array issue_nodes(int from, int count) {
  json::array out;
  for (int i = from; i < from + count; ++i)
    out.push_back(json::object{{"issue",
                                {{"number", i},
                                 {"state", "OPEN"},
                                 {"stateReason", nullptr},
                                 {"title", "t" + std::to_string(i)},
                                 {"createdAt", "2024-01-01T00:00:00Z"}}}});
  return out;
}

class GithubContributions : public GithubTest {
 protected:
  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_memory_cache_service();
  // The name has to be the one the collector logs under, or the capture stays empty.
  LogCapture log{"kivo_server_plugins.github.gql.contributions"};
};

TEST_F(GithubContributions, PagesARepositoryAndCachesEachKind) {
  // One first-page answer covers both requested kinds. Repository "a" announces more pages for
  // issues and for commits, while "b" is complete, so its cursor must not be followed.
  github.reply(
      "POST", "/graphql",
      json_reply(200,
                 collection({{"issueContributionsByRepository",
                              json::array{repo_entry("", "a", 250, issue_nodes(1, 100), true, "p1"),
                                          repo_entry("", "b", 1, issue_nodes(900, 1), false, "x")}},
                             {"commitContributionsByRepository",
                              json::array{repo_entry("", "a", 7, {}, true, "k1")}}})));
  // Later pages: the issue page 2 and 3 of "a", then one commit page.
  github.reply(
      "POST", "/graphql",
      json_reply(200, collection({{"issueContributionsByRepository",
                                   json::array{repo_entry("", "b", 1, {}, false, "z"),
                                               repo_entry("", "a", 250, issue_nodes(101, 100), true,
                                                          "p2")}}})));
  // The last issue page, numbers 201 to 250. No next page is announced, so "p3" is not sent
  // anywhere.
  github.reply(
      "POST", "/graphql",
      json_reply(200, collection({{"issueContributionsByRepository",
                                   json::array{repo_entry("", "a", 250, issue_nodes(201, 50), false,
                                                          "p3")}}})));
  // Ends the commit walk. Its totals were known from the first page, and commit entries bring no
  // records.
  github.reply(
      "POST", "/graphql",
      json_reply(200, collection({{"commitContributionsByRepository",
                                   json::array{repo_entry("", "a", 7, {}, false, "k2")}}})));
  // The later-page answers above are queued in order on one path; the first one is the
  // first-page answer, so the commit page follows the issue pages.
  const auto result = get_user_contributions(auth, *cache, "Octo", "2024-01-01", "2024-12-31",
                                             {FragmentTypes::ISSUE, FragmentTypes::COMMIT});
  ASSERT_EQ(result.size(), 2u);
  // Results come in the order the kinds were requested, which the second call below reverses.
  EXPECT_EQ(result[0].first, FragmentTypes::ISSUE);
  const json::array& issues = result[0].second;
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].at("repository"), "o/a");
  EXPECT_EQ(issues[0].at("total_count"), 250);
  const json::array& records = issues[0].at("additional_data").as_array();
  // 100 + 100 + 50 records. The second answer lists "b" ahead of "a", so a page is matched to its
  // repository by name and not by position.
  ASSERT_EQ(records.size(), 250u);
  EXPECT_EQ(records[249].at("number"), 250);
  // Keys are renamed to snake case and given a fixed order, and the null state reason is kept.
  EXPECT_EQ(
      json::serialize(records[0]),
      R"({"number":1,"title":"t1","state":"OPEN","state_reason":null,"created_at":"2024-01-01T00:00:00Z"})");
  EXPECT_TRUE(result[1].second[0].at("additional_data").as_array().empty())
      << "commit pages add no records";

  const auto requests = github.requests();
  // One first page, two more issue pages and one more commit page.
  ASSERT_EQ(requests.size(), 4u);
  const json::object first = requests[0].json().at("variables").as_object();
  // Bare dates are sent as midnight UTC, and a missing organization as an explicit null.
  EXPECT_EQ(json::serialize(first),
            R"({"login":"Octo","from":"2024-01-01T00:00:00Z","to":"2024-12-31T00:00:00Z",)"
            R"("first":100,"organizationID":null})");
  EXPECT_NE(document_of(requests[0]).find("issueContributionsByRepository(maxRepositories: 100)"),
            std::string::npos);
  // The cursors show the order of the walk: the issue pages are finished before the commit pages
  // begin.
  EXPECT_EQ(requests[1].json().at("variables").at("fragmentCursor"), "p1");
  EXPECT_EQ(requests[2].json().at("variables").at("fragmentCursor"), "p2");
  EXPECT_EQ(requests[3].json().at("variables").at("fragmentCursor"), "k1");
  EXPECT_NE(document_of(requests[3]).find("commitContributionsByRepository"), std::string::npos);
  EXPECT_NE(log.text().find("info Fetching ['issue', 'commit'] contributions for user Octo"),
            std::string::npos);
  EXPECT_NE(log.text().find("info Collected 2 issue contributions"), std::string::npos);

  // Everything is now cached for this caller: no call, the same lists; a date written with its
  // time shares the entries.
  github.clear();
  // "2024-01-01" and "2024-01-01T00:00:00Z" mean the same start. They are brought to one form
  // before the cache key is built, so this call finds the entries of the first.
  const auto again =
      get_user_contributions(auth, *cache, "Octo", "2024-01-01T00:00:00Z", "2024-12-31",
                             {FragmentTypes::COMMIT, FragmentTypes::ISSUE});
  EXPECT_TRUE(github.requests().empty());
  // Index 1, because this call asked for commits first.
  EXPECT_EQ(again[1].second, issues);
  EXPECT_NE(log.text().find("info Retrieved issue contributions from cache for user Octo"),
            std::string::npos);
  EXPECT_NE(log.text().find("info All requested fragments found in cache for user Octo"),
            std::string::npos);

  // Another token, or an organisation, has entries of its own.
  github.reply("POST", "/graphql", json_reply(200, collection({})));
  // Same user and dates, different token. The answer has no contributions, so a list taken from
  // the first caller's entries would show at once.
  kivo::auth::BearerTokenAuthentication other{"other-token"};
  EXPECT_TRUE(get_user_contributions(other, *cache, "Octo", "2024-01-01", "2024-12-31",
                                     {FragmentTypes::ISSUE})[0]
                  .second.empty());
  // The first token has these issues cached without an organization, so a request here shows that
  // the organization is part of the key.
  get_user_contributions(auth, *cache, "Octo", "2024-01-01", "2024-12-31", {FragmentTypes::ISSUE},
                         std::string("O_org"));
  // One request for the other token and one for the organization, both served by the single queued
  // answer.
  ASSERT_EQ(github.requests().size(), 2u);
  EXPECT_EQ(github.requests()[1].json().at("variables").at("organizationID"), "O_org");
  // The key consists of token digest, login, both dates in full form, "None" for no organization,
  // and the kind. Finding the entry under it also confirms the layout that the next test relies
  // on.
  EXPECT_TRUE(cache->get(kivo_core::CacheService::build_key(
      {"github", "contributions", token_digest(other), "Octo", "2024-01-01T00:00:00Z",
       "2024-12-31T00:00:00Z", "None", "issue"})))
      << "an empty list is cached like any other";
}

TEST_F(GithubContributions, AShortWalkRaisesAndCachesNothing) {
  const auto review = [](int n) {
    return json::object{
        {"pullRequest", {{"number", n}}},
        {"pullRequestReview", {{"state", "APPROVED"}, {"comments", {{"totalCount", 2}}}}}};
  };
  // Rebuilds the collector's key by hand. If the two layouts ever parted, the checks for absence
  // below would pass without proving anything, so change them together.
  const auto cached = [&](const char* kind) {
    return cache->get(kivo_core::CacheService::build_key(
        {"github", "contributions", token_digest(auth), "u", "2024-01-01T00:00:00Z",
         "2024-02-01T00:00:00Z", "None", kind}));
  };
  // A next page that repeats the cursor.
  github.reply(
      "POST", "/graphql",
      json_reply(200,
                 collection({{"pullRequestReviewContributionsByRepository",
                              json::array{repo_entry("", "a", 3, {review(1)}, true, "r1")}}})));
  // Different content under the old cursor, so the cursor alone has to give the repeat away.
  github.reply(
      "POST", "/graphql",
      json_reply(200,
                 collection({{"pullRequestReviewContributionsByRepository",
                              json::array{repo_entry("", "a", 3, {review(2)}, true, "r1")}}})));
  // The review of the first page had already arrived, but a partial list must neither be returned
  // nor stored.
  EXPECT_THROW(get_user_contributions(auth, *cache, "u", "2024-01-01", "2024-02-01",
                                      {FragmentTypes::PULL_REQUEST_REVIEW}),
               GithubPayloadError);
  EXPECT_EQ(github.requests().size(), 2u);
  EXPECT_FALSE(cached("pull_request_review"));

  // A later page without the repository.
  github.clear();
  // Announces a further page, so the collector has to ask for "a" again.
  github.reply(
      "POST", "/graphql",
      json_reply(200, collection({{"pullRequestContributionsByRepository",
                                   json::array{repo_entry("", "a", 3, {}, true, "q1")}}})));
  // The follow-up answer is well formed but lists no repositories, so the walk can neither go on
  // nor be called complete.
  github.reply(
      "POST", "/graphql",
      json_reply(200, collection({{"pullRequestContributionsByRepository", json::array{}}})));
  EXPECT_THROW(get_user_contributions(auth, *cache, "u", "2024-01-01", "2024-02-01",
                                      {FragmentTypes::PULL_REQUEST}),
               GithubPayloadError);
  EXPECT_EQ(github.requests().size(), 2u);
  EXPECT_FALSE(cached("pull_request"));

  // Nothing requested: no call at all.
  github.clear();
  // With no kinds requested there is nothing to look up, and the result is empty without a
  // request.
  EXPECT_TRUE(get_user_contributions(auth, *cache, "u", "2024-01-01", "2024-02-01", {}).empty());
  EXPECT_TRUE(github.requests().empty());
  // A date that cannot be parsed raises std::invalid_argument, a different type from the error for
  // a bad answer.
  EXPECT_THROW(
      get_user_contributions(auth, *cache, "u", "June", "2024-02-01", {FragmentTypes::ISSUE}),
      std::invalid_argument);
}

}  // namespace
}  // namespace kivo::github
