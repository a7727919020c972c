// The metrics routes of the GitHub plugin: GitHub's repository statistics with GitHub's status,
// and per-user contribution statistics trimmed as the request asks.
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/helper/contributions.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/routes/metrics.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/kivo_core/cache.h"
#include "platform/record/record.h"
#include "tests/kivo_server_plugins/github/github_routes_fixture.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::testing::GithubReply;
using kivo::testing::json_reply;
using routes::GithubMetricsRoutes;
using testing::CALLER_TOKEN;
using testing::GithubRoutesTest;
using testing::octokit_example;

// Searches the serialized text, so one call covers keys and string values at any depth. It is a
// case-sensitive substring match: a longer key or a login that merely contains the word counts as
// a hit too.
bool mentions(const json::value& v, const std::string& text) {
  return json::serialize(v).find(text) != std::string::npos;
}

// Each row is parsed, passed to exclude_breakdowns and compared as a JSON value, so spacing and
// key order in the expected text don't matter. The rows run from scalars and empty containers,
// which come back unchanged, to nested breakdowns.
TEST(GithubExcludeBreakdowns, TrimsBreakdownsWithoutTouchingItsInput) {
  const struct {
    const char* input;
    // Picks the mode: false removes the "breakdown" keys altogether, true keeps them and trims
    // what their entries hold.
    bool detailed_exclusion_only;
    const char* expected;
  } cases[] = {
      {"null", true, "null"},
      {"3", false, "3"},
      {R"("breakdown")", true, R"("breakdown")"},
      {"[]", true, "[]"},
      {"{}", false, "{}"},
      // Without the detailed exclusion every "breakdown" goes, at any depth.
      {R"({"total": 2, "breakdown": [{"count": 2}], "x": [{"breakdown": 1, "y": [1]}]})", false,
       R"({"total": 2, "x": [{"y": [1]}]})"},
      // With it: entries keep plain values, number lists become empty, other containers go;
      // a list inside the breakdown list goes, a scalar stays.
      {R"({"breakdown": [{"repository": "o/a", "count": 2, "issue_numbers": [1, 2],
                          "pull_request_numbers": [3], "labels": ["x"], "meta": {"a": 1}},
                         [1, 2], 7]})",
       true,
       R"({"breakdown": [{"repository": "o/a", "count": 2, "issue_numbers": [],
                          "pull_request_numbers": []}, 7]})"},
      {R"({"breakdown": [{"issue_numbers": null, "pull_request_numbers": {"n": 1}}]})", true,
       R"({"breakdown": [{"issue_numbers": null, "pull_request_numbers": {"n": 1}}]})"},
      // Outside a breakdown, lists are walked, not trimmed.
      {R"({"totals": [[1], {"issue_numbers": [4]}]})", true,
       R"({"totals": [[1], {"issue_numbers": [4]}]})"},
      {R"({"Breakdown": [{"labels": ["x"]}]})", true, R"({"Breakdown": [{"labels": ["x"]}]})"},
  };
  for (const auto& c : cases) {
    const json::value input = json::parse(c.input);
    // Copying a boost::json value copies the whole tree, so this snapshot shares nothing with the
    // input and can reveal a change made deep inside it.
    const json::value before = input;
    EXPECT_EQ(GithubMetricsRoutes::exclude_breakdowns(input, c.detailed_exclusion_only),
              json::parse(c.expected))
        << c.input;
    EXPECT_EQ(input, before);
  }
}

TEST_F(GithubRoutesTest, MetricsRoutesInOrderAsTools) {
  // Pairs of route path and handler name, in the order the router must list them. The two can
  // differ: "/get_weekly_commit_count" goes with the plural "get_weekly_commit_counts", so neither
  // can be derived from the other.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/get_all_contributor_commit_activity", "get_all_contributor_commit_activities"},
      {"/get_the_last_year_of_commit_activity", "get_commit_activity"},
      {"/get_weekly_commit_count", "get_weekly_commit_counts"},
      {"/get_user_contribution_statistics", "get_user_contribution_statistics"},
  };
  std::vector<std::pair<std::string, std::string>> found;
  // Turns true once the walk has passed "/search_contributions". Each metrics route found while it
  // is still false fails, which pins the metrics routes behind that one.
  bool after_repositories = false;
  for (const auto& route : plugin_->context.router->get_routes()) {
    if (route.path == "/search_contributions") after_repositories = true;
    for (const auto& [path, name] : expected) {
      if (route.path != path) continue;
      EXPECT_TRUE(after_repositories) << path;
      EXPECT_FALSE(route.handler->marker(kivo::handler::MARKER_EXCLUDE_FROM_MCP)) << path;
      EXPECT_FALSE(route.handler->marker(kivo::handler::MARKER_PUBLIC)) << path;
      found.emplace_back(route.path, route.handler->name());
    }
  }
  // The checks in the loop run only for routes that exist, so this comparison is what catches a
  // missing route. It also fails on a duplicate or on a changed order, since found is filled in
  // router order.
  EXPECT_EQ(found, expected);
}

TEST_F(GithubRoutesTest, RepositoryStatisticsAnswerGithubsStatus) {
  // Each row gives GitHub's reply and the status and data the caller must see. They part in two
  // cases: 202 stays 202 but its data becomes null, and 204 turns into 200 with null data. A 200
  // with an empty array stays an empty array and is not turned into null.
  const struct {
    const char* path;
    const char* github_path;
    GithubReply reply;
    long status;
    json::value data;
  } cases[] = {
      {"/get_all_contributor_commit_activity", "/repos/o/r/stats/contributors",
       json_reply(200, octokit_example("contributor-activity-items")), 200,
       octokit_example("contributor-activity-items")},
      // Still being computed: GitHub's own body is not passed on.
      {"/get_the_last_year_of_commit_activity", "/repos/o/r/stats/commit_activity",
       json_reply(202, json::parse(R"({"message": "computing"})")), 202, nullptr},
      {"/get_the_last_year_of_commit_activity", "/repos/o/r/stats/commit_activity",
       json_reply(200, json::array()), 200, json::array()},
      // An empty repository: a 204 could not carry the envelope.
      {"/get_weekly_commit_count", "/repos/o/r/stats/participation", GithubReply{204, "", {}}, 200,
       nullptr},
      {"/get_weekly_commit_count", "/repos/o/r/stats/participation",
       json_reply(200, octokit_example("participation-stats")), 200,
       octokit_example("participation-stats")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.github_path);
    // The request list is compared as a whole below, so calls recorded for the previous row must
    // be gone before this one runs.
    fake_.clear();
    fake_.reply("GET", c.github_path, c.reply);
    const auto answer = route(c.path, R"({"owner": "o", "repo": "r"})");
    EXPECT_EQ(answer.status, c.status) << json::serialize(answer.body);
    // An assertion rather than an expectation, because the lines below read members of the body,
    // which only works on an object.
    ASSERT_TRUE(answer.body.is_object()) << "the envelope is always sent";
    EXPECT_EQ(answer.data(), c.data);
    EXPECT_TRUE(answer.body.at("meta").is_null());
    // Exactly one call may go out, so a 202 is handed back at once and not asked for again. It
    // also guarantees that the request read on the next line exists.
    ASSERT_EQ(github_calls(), std::vector<std::string>{std::string("GET ") + c.github_path});
    EXPECT_EQ(fake_.requests().at(0).header("Authorization"),
              std::string("Bearer ") + CALLER_TOKEN);
  }

  // Failures. An error from GitHub must not come out as 200, though the exact status is left open
  // here. A body without "repo" gets 422.
  fake_.clear();
  fake_.reply("GET", "/repos/o/r/stats/contributors",
              json_reply(404, json::parse(R"({"message": "Not Found"})")));
  EXPECT_NE(route("/get_all_contributor_commit_activity", R"({"owner": "o", "repo": "r"})").status,
            200);
  EXPECT_EQ(route("/get_weekly_commit_count", R"({"owner": "o"})").status, 422);
  // The one request belongs to the 404 case, so the incomplete body was refused before anything
  // was sent to GitHub.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// The server's local date `days_back` days ago, as the route works it out.
std::string local_date(int days_back) {
  // Goes back by spans of 24 hours and converts to a local date only afterwards. Across a clock
  // change this can differ from counting calendar days when the time is close to midnight.
  const std::time_t moment = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::now() - std::chrono::hours(24 * days_back));
  std::tm local{};
  localtime_r(&moment, &local);
  // The date takes ten characters plus the terminator, as in "2024-01-31", so 16 bytes are enough.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Adds cache seeding to the routes fixture, so that the statistics route can be tested on known
// contributions without scripting GraphQL answers for them.
class GithubUserStatisticsTest : public GithubRoutesTest {
 protected:
  // Contributions of every kind for `login` in the period, as the GraphQL layer caches them.
  void cache_contributions(const std::string& login, const std::string& since,
                           const std::string& until) {
    // The token's digest is part of the cache key, so this has to be the same token the test
    // requests carry; entries stored under another one would not be found.
    const kivo::auth::BearerTokenAuthentication auth{CALLER_TOKEN};
    const struct {
      const char* kind;
      const char* items;
    } kinds[] = {
        {"commit", R"([{"repository": "o/a", "total_count": 4}])"},
        {"issue", R"([{"repository": "o/a", "total_count": 2, "additional_data": [
                      {"state": "OPEN", "number": 11},
                      {"state": "CLOSED", "state_reason": "COMPLETED", "number": 12}]}])"},
        {"pull_request", R"([{"repository": "o/b", "total_count": 1, "additional_data": [
                             {"state": "MERGED", "number": 21}]}])"},
        {"pull_request_review", R"([{"repository": "o/b", "total_count": 1, "additional_data": [
                                    {"state": "APPROVED", "comments": 1, "number": 31}]}])"},
    };
    // Stores four entries whose keys differ only in the last part, the kind. Every part must match
    // what the reader builds, including the order and the dates passed through to_datetime_string.
    // A mismatch shows up as a cache miss and therefore as a request to GitHub.
    for (const auto& k : kinds)
      host_.cache->set(kivo_core::CacheService::build_key(
                           {"github", "contributions", token_digest(auth), login,
                            to_datetime_string(since), to_datetime_string(until), "None", k.kind}),
                       k.items);
  }
};

TEST_F(GithubUserStatisticsTest, BreakdownsAreTrimmedAsAskedAndLoginsStayAsTheyAre) {
  cache_contributions("octo-cat", "2024-01-01", "2024-01-31");
  // A fragment without braces that is spliced in at the end of each body, so the text before it
  // must end with a comma.
  const std::string period = R"("since": "2024-01-01", "until": "2024-01-31")";

  // Defaults: breakdowns kept, their number lists emptied.
  const auto trimmed =
      route("/get_user_contribution_statistics", R"({"username": "octo-cat", )" + period + "}");
  ASSERT_EQ(trimmed.status, 200) << json::serialize(trimmed.body);
  EXPECT_TRUE(trimmed.body.at("meta").is_null());
  const json::object& data = trimmed.data().as_object();
  ASSERT_EQ(data.size(), 1u);
  ASSERT_TRUE(data.contains("octo-cat")) << json::serialize(data);
  const json::value& stats = data.at("octo-cat");
  const json::object& issue_entry = stats.at("issues_stats").at("breakdown").at(0).as_object();
  EXPECT_EQ(issue_entry.at("repository"), "o/a");
  // The count survives the trimming: the cached issue entry has numbers 11 and 12, and the answer
  // keeps count 2 beside an empty number list.
  EXPECT_EQ(issue_entry.at("count"), 2);
  EXPECT_EQ(issue_entry.at("issue_numbers"), json::array());
  EXPECT_EQ(stats.at("prs_stats").at("breakdown").at(0).at("pull_request_numbers"), json::array());
  EXPECT_EQ(stats.at("pr_reviews_stats").at("breakdown").at(0).at("pull_request_numbers"),
            json::array());
  EXPECT_EQ(stats.at("commits_stats").at("total_contributions"), 4);

  // Both flags false: complete, numbers included.
  const auto full =
      route("/get_user_contribution_statistics",
            R"({"username": ["octo-cat"], "exclude_detailed_breakdown": false, )" + period + "}");
  // This body passes the login as a list, while the one above passes a plain string; both forms
  // are accepted. "exclude_breakdown" is left out and takes its default.
  ASSERT_EQ(full.status, 200) << json::serialize(full.body);
  EXPECT_EQ(full.data().at("octo-cat").at("issues_stats").at("breakdown").at(0).at("issue_numbers"),
            json::parse("[11, 12]"));

  // Null flags read as false and true.
  const auto nulls = route(
      "/get_user_contribution_statistics",
      R"({"username": "octo-cat", "exclude_breakdown": null, "exclude_detailed_breakdown": null, )" +
          period + "}");
  // Equality with the default answer settles the detailed flag: had its null been read as false,
  // the issue numbers 11 and 12 would be here.
  EXPECT_EQ(nulls.data(), trimmed.data());

  // No breakdown at all, whatever the detailed flag says; a kind not asked for stays null.
  for (const char* detailed : {"true", "false"}) {
    const auto bare = route("/get_user_contribution_statistics",
                            std::string(R"({"username": "octo-cat", "statistics": ["issue"], )") +
                                R"("exclude_breakdown": true, "exclude_detailed_breakdown": )" +
                                detailed + ", " + period + "}");
    ASSERT_EQ(bare.status, 200) << json::serialize(bare.body);
    // Looks through the whole answer, so a breakdown left under any statistic is found. This
    // relies on the seeded logins and repositories not containing the word themselves.
    EXPECT_FALSE(mentions(bare.data(), "breakdown")) << json::serialize(bare.data());
    const json::value& only = bare.data().at("octo-cat");
    EXPECT_EQ(only.at("issues_stats").at("total_contributions"), 2);
    // The key must be present with a null value, since at() throws when it is missing. The cache
    // does hold commits for this login, so the null comes from the "statistics" list and not from
    // a lack of data.
    EXPECT_TRUE(only.at("commits_stats").is_null());
    EXPECT_TRUE(only.at("pr_reviews_stats").is_null());
    // The documented record takes the answer without its breakdowns.
    EXPECT_NO_THROW(kivo::record::validate<UserContributionStats>(only));
  }
  EXPECT_TRUE(fake_.requests().empty()) << "every kind came from the cache";
}

TEST_F(GithubUserStatisticsTest, PeriodDefaultsToTheLastWeekAndNeedsSomeone) {
  // Seeds the period from seven days ago to today; on 2024-01-31 that is 2024-01-24 to 2024-01-31.
  // The dates are part of the key, so seeding and requests have to fall on the same local day.
  cache_contributions("hubot", local_date(7), local_date(0));
  // Absent and empty dates both take the defaults; anything else would miss the cache and ask
  // GitHub, which answers 404 here.
  for (const char* body :
       {R"({"username": "hubot"})", R"({"username": "hubot", "since": "", "until": ""})"}) {
    const auto answer = route("/get_user_contribution_statistics", body);
    ASSERT_EQ(answer.status, 200) << body << " " << json::serialize(answer.body);
    EXPECT_EQ(answer.data().at("hubot").at("commits_stats").at("total_contributions"), 4);
  }
  EXPECT_TRUE(fake_.requests().empty());

  // An empty list counts as naming nobody. The answer is 400 with its own message, unlike the 422
  // that a missing "repo" gets in the repository statistics test.
  const auto nobody = route("/get_user_contribution_statistics", R"({"username": []})");
  EXPECT_EQ(nobody.status, 400) << json::serialize(nobody.body);
  EXPECT_EQ(nobody.detail(), "Either username or organization must be provided");

  // An organisation without members.
  fake_.reply("GET", "/orgs/acme", json_reply(200, json::parse(R"({"login": "acme"})")));
  // The organisation exists but its member list is empty, so there is no login to gather
  // statistics for.
  fake_.reply("GET", "/orgs/acme/members", json_reply(200, json::array()));
  fake_.reply("POST", "/graphql",
              json_reply(200, json::parse(R"({"data": {"organization": {"id": "O_acme"}}})")));
  const auto empty = route("/get_user_contribution_statistics", R"({"organization": "acme"})");
  ASSERT_EQ(empty.status, 200) << json::serialize(empty.body);
  // With no members the data is an empty object, not null and not an error, so callers can walk it
  // by login as usual.
  EXPECT_EQ(empty.data(), json::object());
}

}  // namespace
}  // namespace kivo::github
