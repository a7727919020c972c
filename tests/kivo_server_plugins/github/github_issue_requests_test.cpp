// The issue and pull-request request records: defaults, bounds, enumeration case, the two date
// rules, published texts and their schemas in strict ajv.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/requests/issue.h"
#include "kivo_server_plugins/github/requests/pull_requests.h"
#include "platform/record/record.h"
#include "tests/support/common/ajv.h"

namespace kivo::github::requests {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;

// "" when the body builds, else the error text.
template <class R>
std::string refusal(const std::string& body) {
  try {
    // The text is parsed inside the try, but only ValidationError is caught. A sample that is not
    // well-formed JSON therefore throws out of the helper and fails the test, instead of passing
    // for a refusal by the record.
    rec::validate<R>(json::parse(body));
    return "";
  } catch (const rec::ValidationError& e) {
    return e.what();
  }
}

template <class R>
bool accepts(const std::string& body) {
  // An empty refusal text is the only sign of success here, so accepts relies on a ValidationError
  // having a non-empty message.
  return refusal<R>(body).empty();
}

template <class R>
std::string description(const char* field) {
  // Each at() throws when its key is missing and as_string() throws on another kind of value, so a
  // renamed field or one without a description fails loudly. The text is copied within the same
  // expression, so nothing refers into the schema afterwards.
  return std::string(
      rec::json_schema<R>().at("properties").at(field).at("description").as_string());
}

template <class R>
std::vector<std::string> property_order() {
  std::vector<std::string> order;
  // The schema is held in a local so that the loop does not walk members of an object that may
  // already be destroyed. Boost.JSON objects keep insertion order, so the keys come out in the
  // order in which the record publishes them.
  const json::object schema = rec::json_schema<R>();
  for (const auto& member : schema.at("properties").as_object()) order.emplace_back(member.key());
  return order;
}

// The two members carry no braces, so that with_repo can put more members behind them.
constexpr const char* REPO = R"("owner": "o", "repo": "r")";

// Joins raw member text into one object: with_repo(R"("title": "t")") gives {"owner": "o", "repo":
// "r", "title": "t"}. With no argument the comma is left out too, since a trailing comma would not
// parse.
std::string with_repo(const std::string& members = "") {
  return std::string("{") + REPO + (members.empty() ? "" : ", " + members) + "}";
}

TEST(GithubIssueRequests, RequiredFieldsAndDefaults) {
  // Owner and repo alone are refused and adding a title is enough, so title is the one further
  // required member. The four optional members stay unset when they are left out.
  EXPECT_FALSE(accepts<CreateIssueRequest>(with_repo()));
  const auto created = rec::validate<CreateIssueRequest>(json::parse(with_repo(R"("title": "t")")));
  EXPECT_EQ(created.body, std::nullopt);
  EXPECT_EQ(created.assignees, std::nullopt);
  EXPECT_EQ(created.milestone, std::nullopt);
  EXPECT_EQ(created.labels, std::nullopt);

  EXPECT_FALSE(accepts<GetIssueRequest>(with_repo()));
  // The two refusals each leave out one of the pair, so issue_number and body are shown to be
  // required independently of each other.
  EXPECT_FALSE(accepts<AddIssueCommentRequest>(with_repo(R"("body": "b")")));
  EXPECT_FALSE(accepts<AddIssueCommentRequest>(with_repo(R"("issue_number": 1)")));
  // GitHub's own length limit is only stated, not enforced here.
  EXPECT_TRUE(accepts<AddIssueCommentRequest>(
      with_repo(R"("issue_number": 1, "body": ")" + std::string(262145, 'x') + "\"")));

  // This list is paged by cursor and has a from_last flag that starts as false. Order and
  // direction have no default in the record, so code that builds the query must cope with both
  // being unset.
  const auto list = rec::validate<GQLListIssuesRequest>(json::parse(with_repo()));
  EXPECT_EQ(list.per_page, 30);
  EXPECT_EQ(list.cursor, std::nullopt);
  EXPECT_EQ(list.from_last, false);
  EXPECT_EQ(list.order_by, std::nullopt);
  EXPECT_EQ(list.direction, std::nullopt);
  EXPECT_FALSE(list.filter_by.has_value());

  // Comments are paged by number, not by cursor, and unlike the issue list they have a default
  // order: by creation time, newest first. The route tests rely on this when they expect comment 3
  // before comment 2.
  const auto comments =
      rec::validate<GetIssueCommentsRequest>(json::parse(with_repo(R"("issue_number": 7)")));
  EXPECT_EQ(comments.force_new, false);
  EXPECT_EQ(comments.per_page, 30);
  EXPECT_EQ(comments.page, 1);
  EXPECT_EQ(comments.order_by, IssueCommentOrderField::CREATED_AT);
  EXPECT_EQ(comments.direction, Direction::DESC);
  EXPECT_EQ(comments.created_at_from, std::nullopt);
  EXPECT_EQ(comments.updated_at_to, std::nullopt);

  // An empty object is a valid search, so no member is required. The defaults differ between the
  // two searches: issues go by last update, descending, while pull requests go by creation,
  // ascending.
  const auto search = rec::validate<SearchIssuesRequest>(json::parse("{}"));
  EXPECT_EQ(search.state, IssueState::ALL);
  EXPECT_EQ(search.sort, IssueOrderBy::UPDATED);
  EXPECT_EQ(search.direction, Direction::DESC);
  EXPECT_EQ(search.summarize, false);
  EXPECT_EQ(search.repositories, std::nullopt);
  EXPECT_EQ(search.fields, std::nullopt);
  EXPECT_EQ(search.since, std::nullopt);
  EXPECT_EQ(search.waiting, std::nullopt);

  const auto pulls = rec::validate<SearchPullRequestsRequest>(json::parse("{}"));
  EXPECT_EQ(pulls.state, PrState::ALL);
  EXPECT_EQ(pulls.sort, PrOrderBy::CREATED);
  EXPECT_EQ(pulls.direction, Direction::ASC);
  EXPECT_EQ(pulls.summarize, false);
  EXPECT_EQ(pulls.merged, std::nullopt);
  EXPECT_EQ(pulls.fields, std::nullopt);

  const auto list_pulls = rec::validate<GQLListPullRequestsRequest>(json::parse(with_repo()));
  EXPECT_EQ(list_pulls.per_page, 30);
  // Here from_last stays unset when it is left out, whereas the issue list stores false for the
  // same member. Code shared by the two lists has to treat unset and false alike.
  EXPECT_EQ(list_pulls.from_last, std::nullopt);
  EXPECT_EQ(list_pulls.states, std::nullopt);
  EXPECT_EQ(list_pulls.order_by, std::nullopt);
  EXPECT_EQ(list_pulls.cursor, std::nullopt);
  // The pull number is required but has no lower bound in the record: 0 builds, and the schema
  // test below also accepts -1.
  EXPECT_EQ(rec::validate<GetPullRequestRequest>(json::parse(with_repo(R"("pull_number": 0)")))
                .pull_number,
            0);
  EXPECT_FALSE(accepts<GetPullRequestRequest>(with_repo()));

  // The search key must be present; null means best match.
  EXPECT_FALSE(accepts<GithubSearchIssuePrRequest>(R"({"query": "q"})"));
  const auto gh =
      rec::validate<GithubSearchIssuePrRequest>(json::parse(R"({"query": "q", "sort": null})"));
  EXPECT_EQ(gh.sort, std::nullopt);
  // These defaults are real values, not unset members, and the route tests see order=desc and
  // per_page=30 go out in the query string even though the caller sent neither.
  EXPECT_EQ(gh.order, "desc");
  EXPECT_EQ(gh.page, 1);
  EXPECT_EQ(gh.per_page, 30);
}

TEST(GithubIssueRequests, BoundsAndEnumerationCase) {
  // One body is tried against three records. A record ignores members it does not know, so "page":
  // 0 is refused only by the comments record, which has a page, and lower-case "states" only by
  // the pull-request list. The filter_by rows have no issue_number, which is why the comments
  // record refuses them. Enumeration case differs as well: both lists want "DESC" and
  // "CREATED_AT", the comments record "desc" and "created_at".
  const struct {
    std::string body;
    bool list_issues, comments, list_pulls;
  } pages[] = {
      {with_repo(R"("issue_number": 1, "per_page": 0)"), false, false, false},
      {with_repo(R"("issue_number": 1, "per_page": 101)"), false, false, false},
      {with_repo(R"("issue_number": 1, "per_page": 1)"), true, true, true},
      {with_repo(R"("issue_number": 1, "per_page": 100)"), true, true, true},
      {with_repo(R"("issue_number": 1, "per_page": null)"), true, true, true},
      {with_repo(R"("issue_number": 1, "page": 0)"), true, false, true},
      {with_repo(R"("issue_number": 1, "page": 1000000)"), true, true, true},
      {with_repo(R"("issue_number": 1, "direction": "desc")"), false, true, false},
      {with_repo(R"("issue_number": 1, "direction": "DESC")"), true, false, true},
      {with_repo(R"("issue_number": 1, "order_by": "created_at")"), false, true, false},
      {with_repo(R"("issue_number": 1, "order_by": "CREATED_AT")"), true, false, true},
      {with_repo(R"("issue_number": 1, "states": ["open"])"), true, true, false},
      {with_repo(R"("issue_number": 1, "states": ["OPEN", "MERGED"])"), true, true, true},
      {with_repo(R"("filter_by": {"states": ["CLOSED"], "since": "whenever"})"), true, false, true},
      {with_repo(R"("filter_by": {"states": ["closed"]})"), false, false, true},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(accepts<GQLListIssuesRequest>(c.body), c.list_issues);
    EXPECT_EQ(accepts<GetIssueCommentsRequest>(c.body), c.comments);
    EXPECT_EQ(accepts<GQLListPullRequestsRequest>(c.body), c.list_pulls);
  }
  // An explicit null is kept as unset and is not replaced by the default: a missing per_page gives
  // 30, a null one gives nullopt. Readers of the record must handle both.
  EXPECT_EQ(rec::validate<GetIssueCommentsRequest>(
                json::parse(with_repo(R"("issue_number": 1, "per_page": null, "page": null)")))
                .per_page,
            std::nullopt);

  // The two searches share lower-case states and directions but differ in their field and sort
  // names: "creator" and "comments" belong to issues, "author", "draft", "merged_at" and
  // "long-running" to pull requests. A field name that neither list holds, such as "html_url", is
  // refused by both. Callback addresses pass with https and are refused with the ftp and data
  // schemes.
  const struct {
    const char* body;
    bool issues, pulls;
  } searches[] = {
      {R"({"state": "OPEN"})", false, false},
      {R"({"state": "open"})", true, true},
      {R"({"fields": ["html_url"]})", false, false},
      {R"({"fields": ["number", "title"]})", true, true},
      {R"({"fields": ["creator"]})", true, false},
      {R"({"fields": ["author", "draft", "merged_at"]})", false, true},
      {R"({"fields": ["id"]})", false, false},
      {R"({"sort": "long-running"})", false, true},
      {R"({"sort": "long_running"})", false, false},
      {R"({"sort": "comments"})", true, false},
      {R"({"direction": "ASC"})", false, false},
      {R"({"milestone": 3})", true, true},  // the pull-request search drops it
      {R"({"merged": true})", true, true},  // the record ties no two fields together
      {R"({"callback_urls": ["https://example.test/cb"], "waiting": true})", true, true},
      {R"({"callback_urls": ["ftp://example.test/cb"]})", false, false},
      {R"({"callback_urls": ["data:text/html,x"]})", false, false},
  };
  for (const auto& c : searches) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(accepts<SearchIssuesRequest>(c.body), c.issues);
    EXPECT_EQ(accepts<SearchPullRequestsRequest>(c.body), c.pulls);
  }

  // Here sort must be present but may be null, and "best-match" is not a value: best match is
  // asked for with null. A null is also fine for order, page and per_page, while the bounds still
  // hold for numbers, so page 0 and per_page 101 are refused.
  const struct {
    const char* body;
    bool valid;
  } github_search[] = {
      {R"({"query": "q", "sort": "best-match"})", false},
      {R"({"query": "q", "sort": "reactions--1", "order": "asc"})", true},
      {R"({"query": "q", "sort": "reactions-+1"})", true},
      {R"({"query": "q", "sort": "updated", "order": "DESC"})", false},
      {R"({"query": "q", "sort": null, "order": null, "page": null, "per_page": null})", true},
      {R"({"query": "q", "sort": null, "page": 0})", false},
      {R"({"query": "q", "sort": null, "per_page": 101})", false},
      {R"({"sort": null})", false},
  };
  for (const auto& c : github_search)
    EXPECT_EQ(accepts<GithubSearchIssuePrRequest>(c.body), c.valid) << c.body;
}

TEST(GithubIssueRequests, CalendarDatesOfBothSearchesAreZeroPadded) {
  // A date is stored in the fixed-width form YYYY-MM-DD, so "2024-1-5" becomes "2024-01-05", and
  // an empty text stays empty. Refusals come in three kinds: a day the month does not have (29
  // February 2023, while 2024 is a leap year), text that does not fit the pattern, which includes
  // month 13, and text left over after a complete date, such as a time of day.
  const struct {
    const char* since;
    const char* stored;  // nullptr: refused
    const char* reason;
  } cases[] = {
      {"2024-01-05", "2024-01-05", ""},
      {"2024-1-5", "2024-01-05", ""},
      {"2024-12-31", "2024-12-31", ""},
      {"2024-02-29", "2024-02-29", ""},
      {"", "", ""},
      {"2023-02-29", nullptr, "day is out of range for month"},
      {"2024-02-30", nullptr, "day is out of range for month"},
      {"2024-13-01", nullptr, "does not match format '%Y-%m-%d'"},
      {"2024/01/05", nullptr, "does not match format '%Y-%m-%d'"},
      {"24-01-05", nullptr, "does not match format '%Y-%m-%d'"},
      {"31-01-2024", nullptr, "does not match format '%Y-%m-%d'"},
      {" 2024-01-05", nullptr, "does not match format '%Y-%m-%d'"},
      {"2024-01-05T00:00:00Z", nullptr, "unconverted data remains: T00:00:00Z"},
      {"2024-01-31T00:00:00", nullptr, "unconverted data remains: T00:00:00"},
      {"2024-001-05", nullptr, "does not match format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    // The sample is pasted between the quotes without escaping, so a row must not hold a quote or
    // a backslash.
    const std::string body = std::string(R"({"since": ")") + c.since + R"("})";
    // The pointer is tested, not the text: the row with an empty date has stored "" and so takes
    // the accepting branch, while nullptr leads to the refusal checks.
    if (c.stored) {
      EXPECT_EQ(rec::validate<SearchIssuesRequest>(json::parse(body)).since, c.stored);
      EXPECT_EQ(rec::validate<SearchPullRequestsRequest>(json::parse(body)).since, c.stored);
    } else {
      // Both searches must give the same wording, so each error is searched for the common prefix
      // and for the row's reason. The reason is matched as a part of the text, which lets the last
      // row give only its beginning.
      for (const std::string& error :
           {refusal<SearchIssuesRequest>(body), refusal<SearchPullRequestsRequest>(body)}) {
        EXPECT_NE(error.find("Invalid date format for since: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      }
    }
  }
  // No order between the two ends; only the first bad one is named.
  const auto reversed = rec::validate<SearchPullRequestsRequest>(
      json::parse(R"({"since": "2024-03-01", "until": "2024-1-1"})"));
  // The end lies before the start and is still accepted, and it is padded just like since:
  // "2024-1-1" is stored as "2024-01-01".
  EXPECT_EQ(reversed.until, "2024-01-01");
  EXPECT_TRUE(accepts<SearchIssuesRequest>(R"({"since": null, "until": "2024-01-01"})"));
  // Since is checked before until and the first failure ends the check, so the caller hears of one
  // bad date at a time. The next check gives only a bad until, to show that it is looked at too.
  const std::string both = refusal<SearchIssuesRequest>(R"({"since": "x", "until": "y"})");
  EXPECT_NE(both.find("for since"), std::string::npos);
  EXPECT_EQ(both.find("for until"), std::string::npos);
  EXPECT_NE(refusal<SearchIssuesRequest>(R"({"until": "2024-1-32"})").find("for until"),
            std::string::npos);
}

TEST(GithubIssueRequests, CommentBoundsAreIso8601) {
  // These bounds follow another rule than the searches: a time of day, a Z or an offset is allowed
  // after the date. An empty text passes, the two ends may be in reverse order, and with two bad
  // members the error names created_at_from, not updated_at_to.
  const struct {
    const char* members;
    const char* refused_field;  // nullptr: accepted
  } cases[] = {
      {R"("created_at_from": "2024-01-05")", nullptr},
      {R"("created_at_from": "2024-01-05T10:00:00Z")", nullptr},
      {R"("created_at_from": "2024-01-05T10:00:00+07:00")", nullptr},
      {R"("created_at_to": "")", nullptr},
      {R"("created_at_from": "2024-03-01", "created_at_to": "2024-01-01")", nullptr},
      {R"("created_at_from": "2024/01/05")", "created_at_from"},
      {R"("updated_at_to": "yesterday")", "updated_at_to"},
      {R"("created_at_from": "2024/01/05", "updated_at_to": "nope")", "created_at_from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string body = with_repo(std::string(R"("issue_number": 1, )") + c.members);
    const std::string error = refusal<GetIssueCommentsRequest>(body);
    // Accepted rows must leave here, because the check below joins refused_field to a string and a
    // null pointer may not be used for that.
    if (!c.refused_field) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_NE(error.find(std::string("Invalid date format for ") + c.refused_field +
                         ": Date must be in ISO 8601 format"),
              std::string::npos)
        << error;
  }
  // The comment bounds keep their text as sent.
  EXPECT_EQ(rec::validate<GetIssueCommentsRequest>(
                json::parse(with_repo(R"("issue_number": 1, "created_at_from": "2024-01-05")")))
                .created_at_from,
            "2024-01-05");
}

TEST(GithubIssueRequests, PublishedTexts) {
  // The repository texts name the default organization, so the expected text is built from the
  // same constant and follows it when it changes.
  const std::string owner = DEFAULT_OWNER;
  // Descriptions are read while the table is being built, so a field missing from a schema throws
  // before any row is compared. The texts are compared whole, as clients read them: a changed
  // comma or capital fails the test.
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {description<CreateIssueRequest>("title"), "The title of the issue."},
      {description<CreateIssueRequest>("assignees"),
       "Logins for users to assign to this issue. Note: Only users with push access can set "
       "assignees."},
      {description<CreateIssueRequest>("milestone"),
       "The number of the milestone to associate this issue with. Note: Only users with push "
       "access can set the milestone."},
      {description<GQLListIssuesRequest>("per_page"), "The number of results per page (max 100)."},
      {description<GQLListIssuesRequest>("filter_by"), "Filters the results of issues."},
      {description<GetIssueRequest>("issue_number"), "The number that identifies the issue."},
      {description<GetIssueCommentsRequest>("per_page"),
       "The number of results per page for the custom pagination (max 100)."},
      {description<GetIssueCommentsRequest>("force_new"),
       "If true, forces a new request to the GitHub API and update the cached data."},
      {description<GetIssueCommentsRequest>("created_at_to"),
       "Filter comments created at or before this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."},
      {description<GetIssueCommentsRequest>("order_by"),
       "Ordering options for issue comments returned from the connection. Default order by "
       "created_at"},
      {description<AddIssueCommentRequest>("body"),
       "The body of the comment. Max string length 262144 characters."},
      {description<SearchIssuesRequest>("summarize"),
       "If True, the response will be summarized. This will limit the response to the first 5 "
       "issue."},
      {description<SearchIssuesRequest>("callback_urls"),
       "List of callback URLs to notify when the search is completed. If 'callback_urls' is "
       "provided, 'waiting' will be set to False."},
      {description<SearchIssuesRequest>("waiting"),
       "Waiting mode. If True, wait for completion and return actual data (sync mode). If False "
       "or None, process in background and return immediately (background mode)."},
      {description<SearchIssuesRequest>("since"),
       "Only show results since this date. Format: YYYY-MM-DD"},
      {description<GithubSearchIssuePrRequest>("per_page"),
       "Number of results per page (max 100)."},
      {description<GithubSearchIssuePrRequest>("sort"),
       "Sorts the results of your query by the number of comments, reactions, reactions-+1, "
       "reactions--1, reactions-smile, reactions-thinking_face, reactions-heart, reactions-tada, "
       "or interactions. You can also sort results by how recently the items were created or "
       "updated, Default: best match"},
      {description<GithubSearchIssuePrRequest>("order"),
       "Sorts the results of your query in ascending or descending order. Default: desc"},
      {description<SearchPullRequestsRequest>("summarize"),
       "If True, the response will be summarized. This will limit the response to the first 5 "
       "pull requests."},
      {description<GQLListPullRequestsRequest>("states"),
       "The state of the pull requests to return. Can be one of OPEN, CLOSED, or MERGED."},
      {description<GetPullRequestRequest>("pull_number"), "The number of the pull request."},
      {description<SearchIssuesRequest>("repositories"),
       "List of repositories to search issues in. Supported formats: 'OWNER/REPO' or 'REPO'. A "
       "'REPO' entry is searched in the '" +
           owner + "' organization. If not provided, all repositories of the '" + owner +
           "' organization will be searched."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
  // Only the opening of this long text is pinned; the rest of the link at its end may change
  // without touching the test.
  EXPECT_TRUE(description<GithubSearchIssuePrRequest>("query").starts_with(
      "The Github advance search, support keyword AND and OR on the "
      "query. For full detail about the query, see https://docs.github.com/"));
  EXPECT_NE(description<SearchPullRequestsRequest>("repositories").find(owner), std::string::npos);

  // These are the texts of the records themselves, not of their fields. They are compared as JSON
  // values, so a description that is not a string would fail as well.
  const struct {
    json::value actual;
    const char* expected;
  } records[] = {
      {rec::json_schema<CreateIssueRequest>().at("description"),
       "Request model for creating an issue."},
      {rec::json_schema<GQLListIssuesRequest>().at("description"),
       "Request model for listing issues."},
      {rec::json_schema<GetIssueCommentsRequest>().at("description"),
       "Request model for getting an issue."},
      {rec::json_schema<AddIssueCommentRequest>().at("description"),
       "Request model for adding an issue comment."},
      {rec::json_schema<SearchIssuesRequest>().at("description"),
       "Request model for searching issues."},
      {rec::json_schema<GithubSearchIssuePrRequest>().at("description"),
       "Request model for github search issues and pull request."},
      {rec::json_schema<SearchPullRequestsRequest>().at("description"),
       "Search Pull Requests Request."},
      {rec::json_schema<GetPullRequestRequest>().at("description"),
       "Request model for getting a single pull request."},
      {rec::json_schema<GQLListPullRequestsRequest>().at("description"),
       "Request model for listing pull requests."},
  };
  for (const auto& c : records) EXPECT_EQ(c.actual, json::value(c.expected));

  // Order is part of the check: the two response members come first, then owner and repo, then
  // what the record adds. A new field must be entered at its place in these lists. The expected
  // vector stands in parentheses because the commas inside its braces would otherwise split the
  // macro's arguments.
  EXPECT_EQ(
      property_order<GQLListIssuesRequest>(),
      (std::vector<std::string>{"response_fields", "response_filters", "owner", "repo", "per_page",
                                "cursor", "from_last", "order_by", "direction", "filter_by"}));
  EXPECT_EQ(property_order<AddIssueCommentRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "owner", "repo",
                                      "issue_number", "body"}));
  const json::object search_schema = rec::json_schema<GithubSearchIssuePrRequest>();
  // Array order counts in this comparison. Sort is listed as required although null is a legal
  // value for it.
  EXPECT_EQ(search_schema.at("required"), json::parse(R"(["query", "sort"])"));
}

TEST(GithubIssueRequests, SchemasCompileInStrictAjvAndAgreeWithTheRecords) {
  // Each row pairs a schema with bodies it must accept and bodies it must refuse. The checks after
  // the loop address rows by position (0, 7, 9 and 10), so a new row belongs at the end, or those
  // numbers must be moved along.
  const struct {
    const char* name;
    json::object schema;
    std::vector<std::string> good, bad;
  } records[] = {
      {"create issue",
       rec::json_schema<CreateIssueRequest>(),
       {with_repo(R"("title": "t", "milestone": null, "labels": ["bug"])")},
       {with_repo(R"("milestone": 1)")}},
      {"list issues",
       rec::json_schema<GQLListIssuesRequest>(),
       {with_repo(R"("filter_by": {"states": ["OPEN"]}, "direction": "ASC")")},
       {with_repo(R"("direction": "asc")")}},
      {"comments",
       rec::json_schema<GetIssueCommentsRequest>(),
       {with_repo(R"("issue_number": 2, "order_by": "updated_at")")},
       {with_repo(R"("issue_number": 2, "per_page": 101)")}},
      {"add comment",
       rec::json_schema<AddIssueCommentRequest>(),
       {with_repo(R"("issue_number": 2, "body": "b")")},
       {with_repo(R"("issue_number": "2", "body": "b")")}},
      {"search issues",
       rec::json_schema<SearchIssuesRequest>(),
       {R"({"fields": ["title"], "state": "closed"})"},
       {R"({"fields": ["html_url"]})"}},
      {"github search",
       rec::json_schema<GithubSearchIssuePrRequest>(),
       {R"({"query": "q", "sort": null})"},
       {R"({"query": "q"})"}},
      {"search pulls",
       rec::json_schema<SearchPullRequestsRequest>(),
       {R"({"sort": "long-running", "merged": false})"},
       {R"({"sort": "long_running"})"}},
      {"get pull",
       rec::json_schema<GetPullRequestRequest>(),
       {with_repo(R"("pull_number": -1)")},
       {with_repo()}},
      {"repository",
       rec::json_schema<BasicRepositoryRequest>(),
       {R"({"owner": "o", "repo": "..."})"},
       {R"({"owner": "o"})", R"({"owner": "", "repo": "r"})"}},
      {"contributors",
       rec::json_schema<GetContributorsRequest>(),
       {with_repo(R"("anon": null, "per_page": 100, "page": 100000)")},
       {with_repo(R"("page": 0)")}},
      {"contributions",
       rec::json_schema<SearchContributorsRequest>(),
       {R"({"name": "n", "since": "yesterday", "until": "x", "repositories": []})"},
       {R"({"name": "n", "since": "2024-01-01"})"}},
      {"list pulls",
       rec::json_schema<GQLListPullRequestsRequest>(),
       {with_repo(R"("states": ["MERGED"], "from_last": null)")},
       {with_repo(R"("states": ["merged"])")}},
  };
  std::vector<kivo::test_support::AjvCase> cases;
  for (const auto& r : records) {
    json::array samples;
    // Good samples go in before bad ones; the expected verdicts below are built in the same order
    // and have no other link to the samples.
    for (const auto& s : r.good) samples.push_back(json::parse(s));
    for (const auto& s : r.bad) samples.push_back(json::parse(s));
    cases.push_back({r.name, r.schema, samples});
  }
  const auto verdicts = kivo::test_support::ajv_check(cases);
  // The loop indexes verdicts and records together, so a differing count has to stop the test
  // here.
  ASSERT_EQ(verdicts.size(), cases.size());
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    SCOPED_TRACE(records[i].name);
    ASSERT_TRUE(verdicts[i].compiled) << verdicts[i].error;
    // Starts with one true for each good sample and grows with false for the bad ones. The
    // repository row has one good and two bad bodies, which gives true, false, false.
    std::vector<bool> expected(records[i].good.size(), true);
    expected.resize(records[i].good.size() + records[i].bad.size(), false);
    EXPECT_EQ(verdicts[i].accepted, expected);
  }
  // The same samples, through the records themselves.
  EXPECT_FALSE(accepts<CreateIssueRequest>(records[0].bad[0]));
  EXPECT_TRUE(accepts<GetPullRequestRequest>(records[7].good[0]));
  EXPECT_FALSE(accepts<GetContributorsRequest>(records[9].bad[0]));
  // Unlike the issue and pull-request searches, this record does not check its dates: "yesterday"
  // and "x" pass both the schema and the record.
  EXPECT_TRUE(accepts<SearchContributorsRequest>(records[10].good[0]));
}

}  // namespace
}  // namespace kivo::github::requests
