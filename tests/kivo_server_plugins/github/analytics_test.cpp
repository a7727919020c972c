// Contribution records and builders, the name matcher, contributor lookup and search, the
// organisation member list and repository statistics.
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/contributions.h"
#include "kivo_server_plugins/github/helper/metrics.h"
#include "kivo_server_plugins/github/helper/repositories.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::testing::json_reply;
using testing::GithubTest;
using testing::js;

// Member names in stored order. Boost.JSON objects keep insertion order, so comparing the result
// with a vector checks the order as well as the names.
std::vector<std::string> keys_of(const json::value& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  return keys;
}

// The order of members in the output is part of what callers see, so each record's names are
// compared as a sequence. Moving a field in a struct changes that order and fails here.
TEST(GithubContributionRecords, SerialiseInDeclarationOrder) {
  const json::value empty = rec::dump(UserContributionStats{});
  EXPECT_EQ(keys_of(empty), (std::vector<std::string>{"commits_stats", "prs_stats", "issues_stats",
                                                      "pr_reviews_stats"}));
  // A statistic that was not asked for appears as null and is not left out, so the four members
  // are there for every user.
  for (const auto& member : empty.as_object()) EXPECT_TRUE(member.value().is_null());

  UserIssueContributionAggregate issues;
  // Filled by position: repository, count, then the five state counts and the list of numbers.
  // Reordering the fields of the struct would silently change what these values mean.
  issues.breakdown.push_back(UserIssueContribution{"o/r", 1, 1, 0, 0, 0, 0, {7}});
  const json::value dumped = rec::dump(issues);
  // The members shared by the aggregates come first and the issue totals follow them.
  EXPECT_EQ(keys_of(dumped),
            (std::vector<std::string>{"total_contributions", "total_repositories", "breakdown",
                                      "total_open_issues", "total_closed_issues",
                                      "total_duplicated_issues", "total_completed_issues",
                                      "total_not_planned_issues"}));
  EXPECT_EQ(keys_of(dumped.at("breakdown").at(0)),
            (std::vector<std::string>{"repository", "count", "count_open", "count_closed",
                                      "count_duplicated", "count_completed", "count_not_planned",
                                      "issue_numbers"}));
  EXPECT_EQ(keys_of(rec::dump(UserPullRequestContribution{})),
            (std::vector<std::string>{"repository", "count", "count_merged", "count_closed",
                                      "count_open", "pull_request_numbers"}));
  EXPECT_EQ(keys_of(rec::dump(UserCommitContributionAggregate{})),
            (std::vector<std::string>{"total_contributions", "total_repositories", "breakdown"}));
  const json::object schema = rec::json_schema<UserCommitContributionAggregate>();
  EXPECT_EQ(schema.at("description"), "Model for user commit contribution.");
}

TEST(GithubContributionRecords, ValidationChecksPresenceAndEntryType) {
  EXPECT_NO_THROW(rec::validate<UserIssueContribution>(js(
      R"({"repository": "o/r", "count": 0, "count_open": 0, "count_closed": 0,
          "count_duplicated": 0, "count_completed": 0, "count_not_planned": 0,
          "issue_numbers": []})")));
  // pull_request_numbers is missing. A list has to be present even when it is empty, as the
  // accepted record above shows.
  EXPECT_THROW(rec::validate<UserPullRequestContribution>(js(
                   R"({"repository": "o/r", "count": 0, "count_merged": 0, "count_closed": 0,
                       "count_open": 0})")),
               rec::ValidationError);

  // Only the user name and the period are given. One date has no offset and the other has one, and
  // both forms are accepted.
  const ContributionStats stats = rec::validate<ContributionStats>(js(
      R"({"username": "octo", "period_start": "2024-01-01T00:00:00",
          "period_end": "2024-02-01T00:00:00+00:00"})"));
  const json::value dumped = rec::dump(stats);
  // Totals left out of the input become zero in the dump, not null, while the display name stays
  // null.
  for (const char* zero : {"total_commits", "total_prs_created", "total_prs_merged",
                           "total_issues_created", "total_repositories"})
    EXPECT_EQ(dumped.at(zero), 0) << zero;
  EXPECT_EQ(dumped.at("repositories"), json::array());
  EXPECT_TRUE(dumped.at("user_display_name").is_null());
  EXPECT_THROW(rec::validate<ContributionStats>(js(R"({"username": "octo"})")),
               rec::ValidationError);

  // Two contexts are made so that the second can show that counts and repositories belong to one
  // object and are not shared.
  ActivityContext first, second;
  first.update_counts("Commit", 3, "o/r");
  // A count of zero must not mark the repository as active, so "o/quiet" is missing from the set
  // below.
  first.update_counts("Issue", 0, "o/quiet");
  // The four kinds are listed in a fixed order, including those that were never updated.
  EXPECT_EQ(
      first.get_counts(),
      (ActivityCounts{{"Commit", 3}, {"PullRequest", 0}, {"PullRequestMerged", 0}, {"Issue", 0}}));
  EXPECT_EQ(first.active_repos, std::set<std::string>{"o/r"});
  EXPECT_EQ(second.get_counts().front().second, 0);
  EXPECT_TRUE(second.active_repos.empty());
}

// The builders add up prepared items without any request. An item's own total feeds the
// contribution count, while the state counts come from its entries, so the two need not agree.
TEST(GithubContributionBuilders, CountStatesPerRepositoryAndInTotal) {
  const json::array issues = js(R"([
    {"repository": "o/a", "total_count": 7, "additional_data": [
      {"state": "CLOSED", "state_reason": "COMPLETED", "number": 1},
      {"state": "CLOSED", "state_reason": "DUPLICATE", "number": 2},
      {"state": "CLOSED", "state_reason": "DUPLICATED", "number": 2},
      {"state": "CLOSED", "state_reason": null, "number": 3},
      {"state": "CLOSED", "state_reason": "REOPENED", "number": 4},
      {"state": "OPEN", "number": 5},
      {"state": "closed", "number": 6}]},
    {"repository": "o/b", "total_count": 0, "additional_data": null},
    {"repository": "o/a", "total_count": 1, "additional_data": [
      {"state": "CLOSED", "state_reason": "NOT_PLANNED", "number": 9}]}])")
                                 .as_array();
  // The first repository comes up again as a third item, and the second has null in place of
  // entries. The items are not merged, so the breakdown keeps three rows in input order.
  const UserIssueContributionAggregate a = _calculate_issue_aggregate(issues);
  // 7 + 0 + 1 from the total_count members, although there are eight entries only by coincidence
  // of the data.
  EXPECT_EQ(a.total_contributions, 8);
  EXPECT_EQ(a.total_repositories, 3) << "repeated and empty items count";
  ASSERT_EQ(a.breakdown.size(), 3u);
  const UserIssueContribution& first = a.breakdown[0];
  EXPECT_EQ(first.count, 7) << "the item's total, not its entries";
  // Entries 1, 2, 2, 3 and 4. States are compared exactly, so the lower-case "closed" of number 6
  // counts as neither closed nor open.
  EXPECT_EQ(first.count_closed, 5);
  // The reasons add up to 3 of the 5 closed entries: a null reason and REOPENED count as closed
  // without falling under any reason.
  EXPECT_EQ(first.count_completed, 1);
  // DUPLICATE and DUPLICATED are both taken as duplicates, and the same issue number counted twice
  // stays counted twice.
  EXPECT_EQ(first.count_duplicated, 2);
  EXPECT_EQ(first.count_not_planned, 0);
  EXPECT_EQ(first.count_open, 1);
  // Numbers are kept for each entry in input order, with repeats and with number 6, whose state
  // was not recognised.
  EXPECT_EQ(first.issue_numbers, (std::vector<std::int64_t>{1, 2, 2, 3, 4, 5, 6}));
  EXPECT_EQ(a.breakdown[1].issue_numbers, std::vector<std::int64_t>{});
  // Five from the first item and one from the third.
  EXPECT_EQ(a.total_closed_issues, 6);
  EXPECT_EQ(a.total_not_planned_issues, 1);
  EXPECT_EQ(a.total_duplicated_issues, 2);
  EXPECT_EQ(a.total_open_issues, 1);

  const auto reviews = _calculate_pull_request_review_aggregate(js(R"([
    {"repository": "o/a", "total_count": 2, "additional_data": [
      {"state": "APPROVED", "comments": 2, "number": 4},
      {"state": "COMMENTED", "comments": 0, "number": 4}]},
    {"repository": "o/b", "total_count": 3, "additional_data": [
      {"state": "CHANGES_REQUESTED", "comments": 1, "number": 8},
      {"state": "DISMISSED", "comments": 2, "number": 8},
      {"state": "PENDING", "comments": 0, "number": 9}]}])")
                                                                    .as_array());
  EXPECT_EQ(reviews.breakdown[0].comments, 2);
  EXPECT_EQ(reviews.breakdown[1].comments, 3);
  // Comments are summed over the entries: 2 + 0 in the first repository and 1 + 2 + 0 in the
  // second.
  EXPECT_EQ(reviews.total_comments, 5);
  EXPECT_EQ(reviews.breakdown[0].pull_request_numbers, (std::vector<std::int64_t>{4, 4}));
  // Four of the five reviews fall under one of these totals. The COMMENTED one adds to the
  // comments but to none of the four.
  EXPECT_EQ(reviews.total_approvals + reviews.total_rejections + reviews.total_dismissed_reviews +
                reviews.total_pending_reviews,
            4);

  const auto prs = _calculate_pull_request_aggregate(js(R"([
    {"repository": "o/a", "total_count": 3, "additional_data": [
      {"state": "MERGED", "number": 1}, {"state": "CLOSED", "number": 2},
      {"state": "OPEN", "number": 3}]}])")
                                                         .as_array());
  EXPECT_EQ(prs.total_merged_pull_requests + prs.total_closed_pull_requests +
                prs.total_open_pull_requests,
            3);
  const auto commits = _calculate_commit_aggregate(
      js(R"([{"repository": "o/a", "total_count": 4}, {"repository": "o/b", "total_count": 5}])")
          .as_array());
  // Commit items need no additional_data, since their totals are all that is read.
  EXPECT_EQ(commits.total_contributions, 9);
  EXPECT_EQ(_calculate_commit_aggregate({}).total_repositories, 0);

  // A reason of null is accepted above, but a closed entry without the member is refused. Open
  // entries may leave it out, as number 5 does.
  EXPECT_THROW(_calculate_issue_aggregate(js(R"([{"repository": "o/a", "total_count": 1,
                           "additional_data": [{"state": "CLOSED", "number": 1}]}])")
                                              .as_array()),
               std::out_of_range)
      << "a closed entry without its reason member";
  EXPECT_THROW(_calculate_commit_aggregate(js(R"([{"repository": "o/a"}])").as_array()),
               std::out_of_range);
}

// Oracle: difflib.SequenceMatcher(None, a, b).ratio() of Python 3.
TEST(GithubNameSimilarity, MatchesTheRatcliffObershelpOracle) {
  // The ratio is twice the number of matched characters divided by the length of both strings.
  // "abcd" and "bcda" share "bcd", so 2*3/8 = 0.75.
  struct Case {
    std::string a, b;
    double ratio;
  };
  // The order of the arguments matters: "tide" against "diet" matches one character, 2*1/8 = 0.25,
  // and the other way round two, 0.5. The accented pair matches 4 of 5 code points, 8/10 = 0.8;
  // comparing bytes would also match the shared lead byte and give another value.
  const std::vector<Case> cases = {
      {"", "", 1.0},
      {"a", "", 0.0},
      {"abcd", "bcda", 0.75},
      {"john smith", "jsmith", 0.75},
      {"tide", "diet", 0.25},
      {"diet", "tide", 0.5},  // not symmetric
      {"qabxcd", "abycdf", 0.6666666666666666},
      {"\xc3\x89mile", "\xc3\xa9mile", 0.8},  // code points, compared exactly
      {"bbbbbbbbbba", "abbbbbbbbbb", 0.9090909090909091},
      {"octocat", "octo-cat", 0.9333333333333333},
      // 200+ characters: characters seen more than len/100 + 1 times start no block ...
      {[] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "ab";
         return s;
       }(),
       [] {
         // This string is 300 characters long, so the limit is 300/100 + 1 = 4. Both letters occur
         // 150 times, no character can start a block and the ratio is 0 in spite of the long
         // common runs.
         std::string s;
         for (int i = 0; i < 150; ++i) s += "ba";
         return s;
       }(),
       0.0},
      // ... but extend one.
      {"xab" + std::string(250, 'a'), std::string(150, 'a') + "xab" + std::string(100, 'b'),
       0.011857707509881422},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.ratio)
        << c.a.substr(0, 12) << " / " << c.b.substr(0, 12);
  // similarity_ratio compares case as it stands, and name_similarity ignores it. The lookup tests
  // rely on the second, for non-ASCII letters as well.
  EXPECT_DOUBLE_EQ(similarity_ratio("ABCD", "abcd"), 0.0);
  EXPECT_DOUBLE_EQ(name_similarity("ABCD", "abcd"), 1.0);
  EXPECT_DOUBLE_EQ(name_similarity("\xc3\x89MILE", "\xc3\xa9mile"), 1.0);
}

// Collects what the contributions helper logs while the object is alive. It changes the logger
// itself, so it has to be created before the call whose messages are checked.
class LogCapture {
 public:
  LogCapture() : log_(kivo::log::named("kivo_server_plugins.github.helper.contributions")) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    // Each line is the level and the message without a time, which is why the expected texts start
    // with "info", "warning" or "error".
    sink_->set_pattern("%l %v");
    level_ = log_->level();
    // The level is lowered to info for the capture, as some of the expected messages are
    // informational. The old level is restored on destruction.
    log_->set_level(spdlog::level::info);
    log_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    // Removes the last sink, which is this object's own only if captures end in the reverse order
    // of their creation. Locals in one scope do that by themselves.
    log_->sinks().pop_back();
    log_->set_level(level_);
  }
  std::string text() const { return text_.str(); }

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::ostringstream text_;
  spdlog::level::level_enum level_;
};

// Prepares GitHub's replies for the steps of a lookup: the direct user read, then the
// organisation, its members and the candidates. The recorded paths show how far a lookup went.
class GithubContributorLookup : public GithubTest {
 protected:
  // The client wants a shared pointer, but auth belongs to the fixture. The empty deleter keeps
  // the pointer from freeing it.
  GithubRestClient client{std::shared_ptr<const kivo::auth::AuthenticationScheme>(
      &auth, [](const kivo::auth::AuthenticationScheme*) {})};

  // Registers the organisation as well as its member list, because a lookup reads both in that
  // order.
  void members(const std::vector<std::string>& logins) {
    json::array list;
    for (const std::string& login : logins) list.push_back(json::object{{"login", login}});
    github.reply("GET", "/orgs/NORVIK-ADMIN", json_reply(200, js(R"({"login": "NORVIK-ADMIN"})")));
    github.reply("GET", "/orgs/NORVIK-ADMIN/members", json_reply(200, list));
  }
  // The name is a JSON value and not a string, so a test can also give null or an empty name.
  void user(const std::string& login, const json::value& name) {
    github.reply("GET", "/users/" + login,
                 json_reply(200, json::object{{"login", login}, {"name", name}}));
  }
  // Paths in the order the requests arrived and without their queries, so a comparison checks
  // order and number of reads together.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : github.requests()) out.push_back(r.path);
    return out;
  }
};

TEST_F(GithubContributorLookup, DirectLoginWinsWithGithubsLetterCase) {
  github.reply("GET", "/users/octocat",
               json_reply(200, js(R"({"login": "OctoCat", "name": "Mona"})")));
  // The result is the login from the answer, "OctoCat", and not the text that was asked for.
  EXPECT_EQ(_lookup_user(client, "octocat"), "OctoCat");
  EXPECT_EQ(paths(), std::vector<std::string>{"/users/octocat"}) << "no organisation read";
}

// When the direct read fails, members are ranked by how close their login is, and the close ones
// are asked for their display name. At most ten are asked, and the best login is accepted on its
// own only from 0.7 up.
TEST_F(GithubContributorLookup, ThresholdsAndTheCandidateCut) {
  // "abcdefghij" against "abcdefghixx" 18/21, "abcd" 8/14, "abc" 6/13; "" is skipped.
  github.reply("GET", "/users/abcdefghij", json_reply(404, js(R"({"message": "Not Found"})")));
  // "abc" at 6/13 = 0.46 is not asked, while candidates at 0.50 are asked in the second half of
  // the test, so the cut lies between the two.
  members({"abc", "abcd", "abcdefghixx", ""});
  user("abcdefghixx", "");  // no display name: skipped
  user("abcd", "ABCDEFGHIJ");
  LogCapture logs;
  // "abcd" has the weaker login, 8/14 = 0.57 against 18/21 = 0.86, and still wins because its
  // display name equals the input when case is ignored.
  EXPECT_EQ(_lookup_user(client, "abcdefghij"), "abcd") << "a display name at 1.00 wins";
  EXPECT_NE(logs.text().find("info User 'abcdefghij' not found via direct lookup"),
            std::string::npos);
  // The empty login is counted among the members processed, although it cannot become a candidate.
  EXPECT_NE(logs.text().find("Processed 4 total members"), std::string::npos);
  EXPECT_NE(logs.text().find("High confidence match: 'abcdefghij' \u2192 'abcd' (actual name: "
                             "'ABCDEFGHIJ', similarity: 1.00)"),
            std::string::npos)
      << logs.text();
  // Candidates are asked from the closest login down, so "abcdefghixx" comes before "abcd"
  // although it is listed after it.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/users/abcdefghij", "/orgs/NORVIK-ADMIN",
                                               "/orgs/NORVIK-ADMIN/members", "/users/abcdefghixx",
                                               "/users/abcd"}));

  // Twelve equal candidates: the first ten in listing order are asked for their names.
  github.clear();
  github.reply("GET", "/users/zzzzzzzzzz", json_reply(404, js(R"({"message": "Not Found"})")));
  std::vector<std::string> twelve;
  // Each login shares the five leading letters with the input and nothing else, so all twelve
  // score 2*5/20 = 0.50. With equal scores, the listing order decides who is asked.
  for (int i = 0; i < 12; ++i) twelve.push_back("zzzzz" + std::string(5, char('a' + i)));
  members(twelve);
  // The first capture is still attached and receives these messages too, so the warning is looked
  // for in the new one.
  LogCapture unmatched;
  EXPECT_EQ(_lookup_user(client, "zzzzzzzzzz"), std::nullopt) << "0.50 is below 0.7";
  EXPECT_NE(unmatched.text().find("warning No suitable match found for: zzzzzzzzzz"),
            std::string::npos);
  const auto asked = paths();
  // Three reads to get the member list, then ten candidates. The last two of the twelve are
  // dropped.
  ASSERT_EQ(asked.size(), 13u);
  EXPECT_EQ(asked[3], "/users/zzzzzaaaaa");
  EXPECT_EQ(asked[12], "/users/zzzzzjjjjj");
}

TEST_F(GithubContributorLookup, BestLoginAtSevenTenthsAndMembersOverPages) {
  // "abcdefg" against "abcdefgxyz...": 2*7/17 = 0.82; its name is far off.
  github.reply("GET", "/users/abcdefg", json_reply(404, js(R"({"message": "Not Found"})")));
  github.reply("GET", "/orgs/NORVIK-ADMIN", json_reply(200, js(R"({"login": "NORVIK-ADMIN"})")));
  // Two replies are registered for the same path and served one after the other. The first names a
  // next page in its Link header, so the match on page two is found only if the client goes on
  // reading.
  github.reply("GET", "/orgs/NORVIK-ADMIN/members",
               json_reply(200, js(R"([{"login": "nobody"}])"),
                          {{"Link", "<" + github.base_url() +
                                        "/organizations/1/members?per_page=100&page=2>; "
                                        "rel=\"next\", <" +
                                        github.base_url() +
                                        "/organizations/1/members?per_page=100&page=2>; "
                                        "rel=\"last\""}}));
  github.reply("GET", "/orgs/NORVIK-ADMIN/members",
               json_reply(200, js(R"([{"login": "abcdefgxy"}])")));
  // The display name does not resemble the input, so the decision falls back to the login's own
  // score.
  user("abcdefgxy", "Someone Else");
  LogCapture logs;
  EXPECT_EQ(_lookup_user(client, "abcdefg"), "abcdefgxy");
  // 2*7/(7+9) = 0.875, which the log shows rounded to two places.
  EXPECT_NE(logs.text().find("Using best username match: 'abcdefg' \u2192 'abcdefgxy' "
                             "(similarity: 0.88)"),
            std::string::npos)
      << logs.text();
  const auto requests = github.requests();
  // The first two requests are the user and the organisation, so the member pages are at positions
  // 2 and 3.
  EXPECT_EQ(requests[2].raw_query, "per_page=100&page=1");
  EXPECT_EQ(requests[3].raw_query, "per_page=100&page=2");

  // Exactly 0.7 is enough: "abcdefg" vs "abcdefgxyzabc" gives 14/20.
  github.clear();
  github.reply("GET", "/users/abcdefg", json_reply(404, js(R"({"message": "Not Found"})")));
  members({"abcdefgxyzabc"});
  // The candidate's own page answers 404. That gives no name to compare, but its login stays in
  // the running and wins with exactly 0.7, so the bound is inclusive.
  github.reply("GET", "/users/abcdefgxyzabc", json_reply(404, js(R"({"message": "Not Found"})")));
  EXPECT_EQ(_lookup_user(client, "abcdefg"), "abcdefgxyzabc") << "a vanished candidate is skipped";
}

// Only a 404 may mean that somebody does not exist. Any other failure has to reach the caller, who
// would otherwise be told that a user is missing when GitHub was down or refused the token.
TEST_F(GithubContributorLookup, RefusalsAndOutagesAreThrownNotReportedAsNotFound) {
  const json::value boom = js(R"({"message": "boom"})");
  const struct {
    const char* name;
    // An empty path stands for a call to members(), so a case can let the listing succeed and have
    // a later read fail.
    std::vector<std::pair<std::string, long>> replies;  // path, status; members() in between
    long status;
  } cases[] = {
      {"direct lookup refused", {{"/users/abcdefg", 401}}, 401},
      {"direct lookup down", {{"/users/abcdefg", 503}}, 503},
      {"rate limited", {{"/users/abcdefg", 403}}, 403},
      {"organisation down", {{"/users/abcdefg", 404}, {"/orgs/NORVIK-ADMIN", 503}}, 503},
      {"candidate refused", {{"/users/abcdefg", 404}, {"", 0}, {"/users/abcdefgxyzabc", 500}}, 500},
  };
  for (const auto& c : cases) {
    // Drops the replies and requests of the previous case, so a leftover answer cannot satisfy the
    // next one.
    github.clear();
    for (const auto& [path, status] : c.replies) {
      if (path.empty())
        members({"abcdefgxyzabc"});
      else
        github.reply("GET", path, json_reply(static_cast<int>(status), boom));
    }
    try {
      _lookup_user(client, "abcdefg");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const GithubStatusError& e) {
      // The error carries GitHub's own status. A candidate answering 500 ends the lookup, in
      // contrast to the 404 that was skipped above.
      EXPECT_EQ(e.status(), c.status) << c.name;
    }
  }

  // A broken connection is no "not found" either.
  set_github_urls(kivo::testing::SilentServer().base_url(), github.graphql_url());
  EXPECT_ANY_THROW(_lookup_user(client, "someone"));
}

// The search has three outcomes: a text for an unknown user, statistics, or an exception. Bad
// input and a refusal by GitHub are different exception types, so callers can tell them apart.
TEST_F(GithubContributorLookup, SearchAnswersNotFoundTextOrRaisesItsError) {
  github.reply("GET", "/users/ghost", json_reply(404, js(R"({"message": "Not Found"})")));
  members({});
  const auto missing = search_contributors(auth, std::nullopt, "ghost", "2024-01-01", "2024-01-31");
  EXPECT_EQ(std::get<std::string>(missing),
            "Could not find GitHub user with name, username, or email: ghost. Please check the "
            "input and try again.");
  // The user, the organisation and its members; the search stops once the lookup finds nobody.
  EXPECT_EQ(paths().size(), 3u) << "no repository read";

  github.reply("GET", "/users/octo", json_reply(200, js(R"({"login": "octo", "name": ""})")));
  LogCapture logs;
  try {
    // The user is found here, so the failure comes from the empty start date and not from the
    // lookup.
    search_contributors(auth, std::vector<std::string>{}, "octo", "", "2024-01-31");
    FAIL() << "an empty since fails";
  } catch (const std::invalid_argument& e) {
    // rfind with position 0 tests for a prefix and leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Error analyzing contributions: ", 0), 0u) << e.what();
  }
  EXPECT_NE(logs.text().find("error Error in contributions search: "), std::string::npos);

  // GitHub refusing the token is its own failure, neither not-found nor the caller's input.
  github.clear();
  github.reply("GET", "/users/octo", json_reply(401, js(R"({"message": "Bad credentials"})")));
  try {
    search_contributors(auth, std::vector<std::string>{}, "octo", "2024-01-01", "2024-01-31");
    FAIL() << "a refused token fails";
  } catch (const GithubStatusError& e) {
    // GitHub's 401 is kept as status(), while the answer to the plugin's caller is 502, so the
    // caller does not take it for a problem with their own login.
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.status_code(), 502);
  }

  // An empty repository list visits nothing.
  github.clear();
  github.reply("GET", "/users/octo", json_reply(200, js(R"({"login": "octo", "name": "Mona"})")));
  const auto none =
      search_contributors(auth, std::vector<std::string>{}, "octo", "2024-01-01", "2024-01-31");
  const ContributionStats& stats = std::get<ContributionStats>(none);
  EXPECT_EQ(stats.total_commits + stats.total_prs_created + stats.total_issues_created, 0);
  EXPECT_TRUE(stats.repositories.empty());
  // The user is read twice in one search, and no repository or search path follows.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/users/octo", "/users/octo"}));
  // An empty list is logged like a missing one, as all repositories, even though none is visited.
  EXPECT_NE(
      logs.text().find("Analyzing contributions in all NORVIK-ADMIN organization repositories"),
      std::string::npos);
}

// Each kind of contribution is counted its own way: commits from a page number, pull requests by
// walking the hits and comparing dates, issues from the search total. An end given as a bare date
// includes that whole day.
TEST_F(GithubContributorLookup, SearchCountsOneRepositoryThroughTheLastDay) {
  // Kept as a function because clear() removes the replies, and the loop at the end needs them
  // again for each date form.
  const auto answer = [&] {
    github.reply("GET", "/users/octo", json_reply(200, js(R"({"login": "octo", "name": "Mona"})")));
    github.reply("GET", "/orgs/o", json_reply(200, js(R"({"login": "o"})")));
    github.reply("GET", "/repos/o/r", json_reply(200, js(R"({"name": "r", "full_name": "o/r"})")));
    // The commits are asked for one per page, so the number of the last page in the Link header is
    // the number of commits: page=4 gives 4, although the body holds a single entry.
    github.reply(
        "GET", "/repos/o/r/commits",
        json_reply(200, js(R"([{"sha": "1"}])"),
                   {{"Link", "<" + github.base_url() +
                                 "/repositories/1/commits?per_page=1&page=4>; rel=\"last\""}}));
    // PRs newest update first; the third is updated before the period and ends the pass.
    github.reply("GET", "/search/issues", json_reply(200, js(R"({"total_count": 4, "items": [
      {"created_at": "2024-01-31T23:00:00Z", "updated_at": "2024-02-02T00:00:00Z",
       "pull_request": {"merged_at": "2024-01-31T23:30:00Z"}},
      {"created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-05T00:00:00Z",
       "pull_request": {"merged_at": null}},
      {"created_at": "2023-12-01T00:00:00Z", "updated_at": "2023-12-20T00:00:00Z",
       "pull_request": {"merged_at": "2024-01-02T00:00:00Z"}},
      {"created_at": "2024-01-10T00:00:00Z", "updated_at": "2023-12-01T00:00:00Z"}]})")));
  };
  answer();
  const auto result = search_contributors(auth, std::vector<std::string>{"o/r"}, "octo",
                                          "2024-01-01", "2024-01-31");
  const ContributionStats& stats = std::get<ContributionStats>(result);
  EXPECT_EQ(stats.total_commits, 4);
  // The first two items are created within the period. The third was created in December, and the
  // fourth, created on 10 January, is not reached because the third has ended the pass.
  EXPECT_EQ(stats.total_prs_created, 2) << "at since and late on the last day";
  // The first item and the third, which was merged on 2 January. The item that ends the pass is
  // therefore still counted itself.
  EXPECT_EQ(stats.total_prs_merged, 2);
  EXPECT_EQ(stats.total_issues_created, 4) << "the issue walk counts every hit";
  EXPECT_EQ(stats.repositories, std::vector<std::string>{"o/r"});
  EXPECT_EQ(stats.user_display_name, "Mona");
  // The stored end stays at midnight. The extension to 23:59:59.999999 applies to the counting and
  // shows up in the query below.
  EXPECT_EQ(stats.period_end.to_iso(), "2024-01-31T00:00:00") << "the period as read";
  // The checks below sit inside a condition. Without this flag the test would pass if no issue
  // search were sent at all.
  bool issue_query = false;
  for (const auto& r : github.requests()) {
    if (r.path == "/repos/o/r/commits") {
      EXPECT_EQ(
          r.raw_query,
          "author=octo&since=2024-01-01T00:00:00Z&until=2024-01-31T23:59:59.999999Z&per_page=1");
    }
    // Pull requests and issues go to the same search path, so the query text is what tells them
    // apart.
    if (r.path == "/search/issues" && r.raw_query.find("is:issue") != std::string::npos) {
      issue_query = true;
      EXPECT_EQ(
          r.raw_query,
          "q=repo:o%2Fr+author:octo+is:issue+created:%3E%3D2024-01-01+created:%3C%3D2024-01-31"
          "&per_page=100&page=1");
    }
  }
  EXPECT_TRUE(issue_query);

  // "Date only" is what the reader took as a date alone, whatever separator a time has.
  const struct {
    const char* until;
    const char* counted_until;
  } ends[] = {{"20240131", "2024-01-31T23:59:59.999999Z"},
              {"2024-W05-3", "2024-01-31T23:59:59.999999Z"},
              {"2024-01-31_12:00", "2024-01-31T12:00:00Z"},
              {"2024-01-31 12:00", "2024-01-31T12:00:00Z"},
              {"2024-01-31t12", "2024-01-31T12:00:00Z"}};
  for (const auto& e : ends) {
    github.clear();
    answer();
    search_contributors(auth, std::vector<std::string>{"o/r"}, "octo", "2024-01-01", e.until);
    std::string query;
    // Takes the first commits request alone, since later requests to the same path may carry other
    // parameters.
    for (const auto& r : github.requests())
      if (r.path == "/repos/o/r/commits" && query.empty()) query = r.raw_query;
    EXPECT_NE(query.find(std::string("until=") + e.counted_until + "&"), std::string::npos)
        << e.until << ": " << query;
  }
}

// GitHub answers 409 for the commits of a repository without any. The search must go on and report
// zero instead of failing as a whole.
TEST_F(GithubContributorLookup, EmptyRepositoryAddsNoCommits) {
  github.reply("GET", "/users/octo", json_reply(200, js(R"({"login": "octo", "name": null})")));
  github.reply("GET", "/orgs/NORVIK-ADMIN", json_reply(200, js(R"({"login": "NORVIK-ADMIN"})")));
  // The input is the bare name "r". It is looked up under the default organisation, so the replies
  // use the full name.
  github.reply("GET", "/repos/NORVIK-ADMIN/r",
               json_reply(200, js(R"({"name": "r", "full_name": "NORVIK-ADMIN/r"})")));
  github.reply("GET", "/repos/NORVIK-ADMIN/r/commits",
               json_reply(409, js(R"({"message": "Git Repository is empty."})")));
  github.reply("GET", "/search/issues", json_reply(200, js(R"({"total_count": 0, "items": []})")));
  LogCapture logs;
  const auto result =
      search_contributors(auth, std::vector<std::string>{"r"}, "octo", "2024-01-01", "2024-01-31");
  const ContributionStats& stats = std::get<ContributionStats>(result);
  EXPECT_EQ(stats.total_commits, 0);
  // A repository without activity is not listed, even though it was named in the request.
  EXPECT_TRUE(stats.repositories.empty());
  EXPECT_EQ(stats.user_display_name, "octo") << "no display name: the input";
  EXPECT_NE(logs.text().find("info Repository NORVIK-ADMIN/r is empty, skipping commits"),
            std::string::npos);
  // The empty repository is met twice: counting the commits logs a plain skip, and the activity
  // check logs a warning. Neither ends the search.
  EXPECT_NE(logs.text().find("warning Error checking activity in NORVIK-ADMIN/r: "),
            std::string::npos);
  EXPECT_NE(logs.text().find("Analyzing contributions in specified repositories: ['r']"),
            std::string::npos);
}

class GithubMembersAndMetrics : public GithubTest {
 protected:
  // Every test gets a new fixture and so an empty cache, which keeps the request counts below
  // independent of other tests.
  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_memory_cache_service();
};

// The cache key contains a digest of the token. Without it, one caller could be given a list that
// was read with another caller's rights.
TEST_F(GithubMembersAndMetrics, MemberListIsCachedPerCaller) {
  github.reply("GET", "/orgs/acme/members",
               json_reply(200, js(R"([{"login": "b"}, {"login": "a"}])")));
  // The order is GitHub's and is not sorted. The second call must give the same list from the
  // cache, which the count of one request confirms.
  EXPECT_EQ(get_organization_members(auth, *cache, "acme"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(get_organization_members(auth, *cache, "acme"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(github.requests().size(), 1u);
  // Pins the parts of the key and the stored text, a plain JSON list of logins. A change to either
  // would leave existing entries unused or unreadable.
  EXPECT_EQ(cache->get(kivo_core::CacheService::build_key(
                {"github", "organization", "members", "acme", token_digest(auth)})),
            R"(["b","a"])");
  kivo::auth::BearerTokenAuthentication other{"other-token"};
  get_organization_members(other, *cache, "acme");
  EXPECT_EQ(github.requests().size(), 2u) << "another token reads its own list";

  // With neither an organisation nor any login there is nobody to report on. The call is refused
  // before it sends a request, as the unchanged count shows.
  EXPECT_THROW(get_user_statistics(auth, *cache, "2024-01-01", "2024-01-31", std::nullopt,
                                   std::nullopt, std::vector<std::string>{}),
               std::invalid_argument);
  EXPECT_EQ(github.requests().size(), 2u);
}

TEST_F(GithubMembersAndMetrics, UserStatisticsForAnOrganisationFollowTheMemberList) {
  github.reply("GET", "/orgs/acme", json_reply(200, js(R"({"login": "acme"})")));
  github.reply("GET", "/orgs/acme/members",
               json_reply(200, js(R"([{"login": "zed"}, {"login": "amy"}, {"login": "Bo"}])")));
  github.reply("POST", "/graphql",
               json_reply(200, js(R"({"data": {"organization": {"id": "O_acme"}}})")));
  // The cache keys hold the dates in this normalised form and not as typed. The same function is
  // used here so that the seeded entries are found.
  const std::string since = to_datetime_string("2024-01-01");
  const std::string until = to_datetime_string("2024-01-31");
  // Seeds the contributions of each member under the key the function is expected to build. A key
  // that differs in any part would miss and send further requests, which the count of two below
  // would reveal.
  for (const char* login : {"zed", "amy", "Bo"})
    cache->set(kivo_core::CacheService::build_key({"github", "contributions", token_digest(auth),
                                                   login, since, until, "O_acme", "issue"}),
               R"([{"repository": "acme/r", "total_count": 2, "additional_data": [
                   {"state": "OPEN", "state_reason": null, "number": 1}]}])");
  const UserStatistics stats =
      get_user_statistics(auth, *cache, "2024-01-01", "2024-01-31",
                          std::vector<FragmentTypes>{FragmentTypes::ISSUE}, "acme", {});
  ASSERT_EQ(stats.size(), 3u);
  // The result follows the member list, "zed" before "amy", so it is an ordered list of pairs and
  // not sorted by login.
  EXPECT_EQ(stats[0].first, "zed");
  EXPECT_EQ(stats[2].first, "Bo");
  for (const auto& [login, entry] : stats) {
    // Only issues were asked for, so the other three statistics are absent, not zero.
    EXPECT_FALSE(entry.commits_stats || entry.prs_stats || entry.pr_reviews_stats) << login;
    ASSERT_TRUE(entry.issues_stats);
    EXPECT_EQ(entry.issues_stats->total_contributions, 2);
    EXPECT_EQ(entry.issues_stats->total_open_issues, 1);
  }
  // Fatal because the next line reads the second request by its index.
  ASSERT_EQ(github.requests().size(), 2u)
      << "members and the organisation id; contributions cached";
  EXPECT_EQ(github.requests()[1].path, "/graphql");

  // Named logins: the members are not read, the organisation id still restricts; a repeated
  // login keeps its first place.
  github.clear();
  const UserStatistics named = get_user_statistics(
      auth, *cache, "2024-01-01", "2024-01-31", std::vector<FragmentTypes>{FragmentTypes::ISSUE},
      "acme", std::vector<std::string>{"amy", "zed", "amy"});
  // "amy" is named twice but reported once.
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].first, "amy");
  EXPECT_TRUE(github.requests().empty()) << "the organisation id is cached too";
}

// For 202 and 204 the result is null with the status kept, so a caller can tell figures still
// being computed from an empty list delivered with 200. The message GitHub sends with its 202 is
// dropped.
TEST_F(GithubMembersAndMetrics, StatisticsPassStatusAndHideBodiesOf202And204) {
  github.reply("GET", "/repos/o/r/stats/contributors",
               json_reply(202, js(R"({"message": "computing"})")));
  github.reply("GET", "/repos/o/r/stats/participation", kivo::testing::GithubReply{204, "", {}});
  github.reply("GET", "/repos/o/r/stats/commit_activity", json_reply(200, json::array()));
  EXPECT_EQ(get_all_contributor_commit_activity("o", "r", auth), (StatisticsResult{nullptr, 202}));
  EXPECT_EQ(get_weekly_commit_count("o", "r", auth), (StatisticsResult{nullptr, 204}));
  EXPECT_EQ(get_last_year_commit_activity("o", "r", auth), (StatisticsResult{json::array(), 200}));
  // The slash in the owner is encoded as %2F and stays within one path segment. Unencoded, it
  // would turn into an address of a different shape.
  EXPECT_THROW(get_weekly_commit_count("a/b", "r", auth), GithubStatusError);
  EXPECT_EQ(github.requests().back().raw_path, "/repos/a%2Fb/r/stats/participation");
}

// Page and page size are brought into range before the request: a size of 0 becomes 30, 500
// becomes 100 and -5 becomes 1, while a page of 0 or -2 becomes 1.
TEST_F(GithubMembersAndMetrics, ContributorsQueryAndTheLastPageCount) {
  struct Case {
    ContributorsOptions options;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{}, "per_page=30&page=1"},
      {{json::value(true), 0, 0}, "anon=True&per_page=30&page=1"},
      {{json::value("1"), 500, -2}, "anon=1&per_page=100&page=1"},
      {{std::nullopt, -5, 3}, "per_page=1&page=3"},
  };
  for (const Case& c : cases) {
    github.clear();
    github.reply("GET", "/repos/o/r/contributors", json_reply(200, js(R"([{"login": "a"}])")));
    const auto [data, meta] = get_repository_contributors("o", "r", auth, c.options);
    EXPECT_EQ(github.requests().at(0).raw_query, c.query);
    EXPECT_EQ(data, js(R"([{"login": "a"}])"));
    // The total counts the full pages before the last one and adds the entries on it. For page 3
    // with a size of 1 that is (3 - 1) * 1 + 1 = 3.
    EXPECT_EQ(
        meta.at("total"),
        (get_sanitized_page(c.options.page) - 1) * get_sanitized_per_page(c.options.per_page) + 1)
        << "one page, one request: " << github.requests().size();
    // Without a Link header the page read is already the last, so counting needs no second
    // request.
    EXPECT_EQ(github.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace kivo::github
