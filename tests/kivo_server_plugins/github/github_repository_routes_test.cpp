// The repository routes of the GitHub plugin and their request records: what reaches GitHub,
// what the caller gets back, and the bodies refused before GitHub is called.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/entities/commit_search.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/requests/collaborators.h"
#include "kivo_server_plugins/github/requests/commits.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/record/record.h"
#include "platform/taskq/queue.h"
#include "platform/web/app.h"
#include "platform/web/request.h"
#include "tests/kivo_server_plugins/github/github_routes_fixture.h"
#include "tests/support/common/ajv.h"
#include "tests/support/common/plugin_mcp.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::testing::json_reply;
using requests::GetCollaboratorsRequest;
using requests::GetCommitsRequest;
using requests::SearchCommitsRequest;
using testing::CALLER_TOKEN;
using testing::GithubRoutesTest;
using testing::octokit_example;

// Tells whether a record takes a body. Just the validation error counts as a refusal; anything
// else, such as the parser's exception for malformed JSON in a test row, escapes and fails the
// test instead of passing as "refused".
template <class R>
bool accepts(std::string_view body) {
  try {
    rec::validate<R>(json::parse(body));
    return true;
  } catch (const rec::ValidationError&) {
    return false;
  }
}

// Looks a description up in the published JSON schema. at() throws when the field or its
// description is missing, so a renamed field fails loudly instead of comparing as null.
template <class R>
json::value description(const char* field) {
  return rec::json_schema<R>().at("properties").at(field).at("description");
}

// Lists the property names in the order in which the schema publishes them. This works because a
// boost::json object iterates in insertion order.
template <class R>
std::vector<std::string> property_order() {
  std::vector<std::string> out;
  // Held in a local so that the object walked by the loop outlives the chain of at() calls in the
  // range expression.
  const json::object schema = rec::json_schema<R>();
  for (const auto& p : schema.at("properties").as_object()) out.emplace_back(p.key());
  return out;
}

// --- request records ----------------------------------------------------------------------------

TEST(GithubRepositoryRecords, DefaultsBoundsAndNulls) {
  // A body with just the two required members shows the defaults: 30 per page, page 1, and every
  // filter unset.
  const auto commits =
      rec::validate<GetCommitsRequest>(json::parse(R"({"owner": "o", "repo": "r"})"));
  EXPECT_EQ(commits.per_page, 30);
  EXPECT_EQ(commits.page, 1);
  EXPECT_FALSE(commits.sha || commits.path || commits.author || commits.committer ||
               commits.since || commits.until);

  // The search has no required member, so an empty object is a valid request.
  const auto search = rec::validate<SearchCommitsRequest>(json::parse("{}"));
  EXPECT_EQ(search.summarize, false);
  EXPECT_FALSE(search.repositories || search.author || search.fields || search.callback_urls ||
               search.since || search.until || search.waiting);
  // The record never touches `waiting`; the search decides.
  const auto kept = rec::validate<SearchCommitsRequest>(
      json::parse(R"({"callback_urls": ["http://x"], "waiting": true, "repositories": []})"));
  EXPECT_EQ(kept.waiting, true);
  // An empty list is kept apart from a missing one, which stays unset as checked above.
  EXPECT_EQ(kept.repositories, std::vector<std::string>{});

  const auto collaborators =
      rec::validate<GetCollaboratorsRequest>(json::parse(R"({"owner": "o", "repo": "r"})"));
  EXPECT_EQ(collaborators.affiliation, GithubCollaboratorAffiliation::ALL);
  EXPECT_EQ(collaborators.permission, std::nullopt);
  EXPECT_EQ(collaborators.per_page, 30);
  EXPECT_EQ(collaborators.page, 1);
  // Sending null clears the default instead of asking for it. Affiliation is the case to remember:
  // left out it means ALL, while null means no filter at all.
  const auto nulls = rec::validate<GetCollaboratorsRequest>(
      json::parse(R"({"owner": "o", "repo": "r", "affiliation": null, "per_page": null})"));
  EXPECT_EQ(nulls.affiliation, std::nullopt) << "an explicit null is not the default";
  EXPECT_EQ(nulls.per_page, std::nullopt);

  // Each body is tried on both records, with the expected verdict for each. They agree on
  // per_page, 1 to 100, but not on page: commits refuse 0 and -3, collaborators take them.
  // Affiliation and permission are unknown to the commits record, which ignores them, so a bad
  // value there is refused by the collaborators record alone. Enum values are lower case, hence
  // "ALL" fails.
  const struct {
    const char* body;
    bool commits;
    bool collaborators;
  } cases[] = {
      {R"({"owner": "o", "repo": "r", "per_page": 100})", true, true},
      {R"({"owner": "o", "repo": "r", "per_page": 101})", false, false},
      {R"({"owner": "o", "repo": "r", "per_page": 0})", false, false},
      {R"({"owner": "o", "repo": "r", "page": 0})", false, true},
      {R"({"owner": "o", "repo": "r", "page": -3})", false, true},
      {R"({"owner": "o", "repo": "r", "page": 500})", true, true},
      {R"({"owner": "o", "repo": "r", "affiliation": "ALL"})", true, false},
      {R"({"owner": "o", "repo": "r", "affiliation": "outside", "permission": "maintain"})", true,
       true},
      {R"({"owner": "o", "repo": "r", "permission": "write"})", true, false},
      {R"({"owner": "o"})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts<GetCommitsRequest>(c.body), c.commits) << c.body;
    EXPECT_EQ(accepts<GetCollaboratorsRequest>(c.body), c.collaborators) << c.body;
  }
}

TEST(GithubRepositoryRecords, DatesAreIso8601AndKeptAsSent) {
  // Each row is a fragment of an object, without braces, so that it can be pasted into the body of
  // either record. An empty string passes as a date, a year with a month does not, and an until
  // that lies before since is accepted.
  const struct {
    const char* dates;
    const char* error;  // null: accepted
  } cases[] = {
      {R"("since": "2024-05-01")", nullptr},
      {R"("since": "2024-05-01T10:00:00Z", "until": "2024-05-01T10:00:00+07:00")", nullptr},
      {R"("since": "2024-06-01", "until": "2024-05-01")", nullptr},  // no order between them
      {R"("since": "", "until": "")", nullptr},
      {R"("since": "05/01/2024")",
       "Invalid date format for since: Date must be in ISO 8601 format"},
      {R"("until": "2024-05")", "Invalid date format for until: Date must be in ISO 8601 format"},
      {R"("since": "05/01/2024", "until": "later")",
       "Invalid date format for since: Date must be in ISO 8601 format"},
  };
  for (const auto& c : cases) {
    // Both records must apply the same date rules, so each fragment runs through both. The commit
    // listing also needs owner and repo; the search body consists of the fragment alone.
    for (const bool search : {false, true}) {
      const std::string body =
          std::string("{") + (search ? "" : R"("owner": "o", "repo": "r", )") + c.dates + "}";
      SCOPED_TRACE(body);
      try {
        if (search)
          rec::validate<SearchCommitsRequest>(json::parse(body));
        else
          rec::validate<GetCommitsRequest>(json::parse(body));
        // Reached when validation did not throw, so a row that expects an error fails here.
        EXPECT_EQ(c.error, nullptr);
      } catch (const rec::ValidationError& e) {
        // The opposite case: a row meant to be accepted was refused. The assertion also keeps the
        // null pointer out of the find() below.
        ASSERT_NE(c.error, nullptr) << e.what();
        // The errors are structured JSON. Searching their serialized text checks the message
        // without tying the test to its place in the structure.
        const std::string text = json::serialize(e.errors());
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // Picks out the row in which both dates are bad. Validation stops at since, so the message
        // for until must be absent.
        if (std::string(c.dates).find("later") != std::string::npos) {
          EXPECT_EQ(text.find("for until"), std::string::npos)
              << "only the first bad date is named";
        }
      }
    }
  }
  // The dates stay the strings that were sent. They are not normalised to a full timestamp, and an
  // empty until remains an empty string rather than becoming unset.
  const auto dated = rec::validate<GetCommitsRequest>(
      json::parse(R"({"owner": "o", "repo": "r", "since": "2024-05-01", "until": ""})"));
  EXPECT_EQ(dated.since, "2024-05-01");
  EXPECT_EQ(dated.until, "");

  // Repeating a field name is allowed. Unknown names and names in the wrong case are refused, as
  // the next two lines show.
  EXPECT_TRUE(accepts<SearchCommitsRequest>(R"({"fields": ["sha", "pr_state", "sha"]})"));
  EXPECT_FALSE(accepts<SearchCommitsRequest>(R"({"fields": ["sha", "title"]})"));
  EXPECT_FALSE(accepts<SearchCommitsRequest>(R"({"fields": ["SHA"]})"));
}

TEST(GithubRepositoryRecords, PublishedTextsAndOrder) {
  // These texts are what clients read in the published schema, so the test pins them word for
  // word. This one is shared by both records that take dates.
  const char* since =
      "Only show results since this date. This is a timestamp in ISO 8601 format: "
      "YYYY-MM-DDTHH:MM:SSZ. Due to limitations of Git, timestamps must be between 1970-01-01 "
      "and 2099-12-31 (inclusive) or unexpected results may be returned.";
  const char* author = "GitHub username or email address to use to filter by commit author.";
  // Each row pairs a text read from a schema with the literal it must equal, so a reworded
  // description has to be changed here as well.
  const struct {
    json::value actual;
    const char* expected;
  } cases[] = {
      {rec::json_schema<GetCommitsRequest>().at("description"),
       "Request model for listing repository commits, based on the GitHub REST API."},
      {description<GetCommitsRequest>("sha"),
       "SHA or branch to start listing commits from. Default: the repository\u2019s default "
       "branch."},
      {description<GetCommitsRequest>("path"),
       "Only commits containing this file path will be returned."},
      {description<GetCommitsRequest>("author"), author},
      {description<GetCommitsRequest>("committer"),
       "GitHub username or email address to use to filter by commit committer."},
      {description<GetCommitsRequest>("per_page"), "The number of results per page (max 100)."},
      {description<GetCommitsRequest>("page"), "The page number of the results to fetch."},
      {description<GetCommitsRequest>("since"), since},
      {rec::json_schema<SearchCommitsRequest>().at("description"),
       "Request model for searching repository commits."},
      {description<SearchCommitsRequest>("repositories"),
       "List of repositories to search commits for. This support multiple format: 'OWNER/REPO' "
       "and 'REPO'. If using 'REPO' format, the repository will be searched in the default "
       "organization ({DEFAULT_OWNER}). If None, all repositories in the default organization "
       "({DEFAULT_OWNER}) will be searched."},
      {description<SearchCommitsRequest>("author"), author},
      {description<SearchCommitsRequest>("since"), since},
      {description<SearchCommitsRequest>("fields"),
       "List of fields to include in the response. If None, all fields will be included."},
      {description<SearchCommitsRequest>("summarize"),
       "If True, the response will be summarized. This will limit the response to the first 5 "
       "commits."},
      {description<SearchCommitsRequest>("callback_urls"),
       "List of callback URLs to receive the response. After the task is completed, the response "
       "will be sent to the callback URLs as a POST request. If 'callback_urls' is provided, "
       "'waiting' will be set to False."},
      {description<SearchCommitsRequest>("waiting"),
       "Waiting mode. If True, wait for completion and return actual data (sync mode). If False "
       "or None, process in background and return immediately (background mode)."},
      {rec::json_schema<GetCollaboratorsRequest>().at("description"),
       "Request model for getting repository collaborators.\n\nThis model is based on the GitHub "
       "REST API for listing repository collaborators."},
      {description<GetCollaboratorsRequest>("affiliation"),
       "Filter collaborators returned by their affiliation. 'outside' means all outside "
       "collaborators of an organization-owned repository. 'direct' means all collaborators with "
       "permissions to an organization-owned repository, regardless of organization membership "
       "status. 'all' means all collaborators the authenticated user can see."},
      {description<GetCollaboratorsRequest>("permission"),
       "Filter collaborators by the permissions they have on the repository. If not specified, "
       "all collaborators will be returned."},
      {description<GetCollaboratorsRequest>("per_page"),
       "The number of results per page (max 100)."},
      {description<GetCollaboratorsRequest>("page"), "The page number of the results to fetch."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, json::value(c.expected));
  // The text for until is the one for since with a single word swapped. "Only show results " is 18
  // characters long, so replacing 5 characters at position 18 turns "since" into "until" and
  // leaves the rest alone.
  EXPECT_EQ(description<GetCommitsRequest>("until"),
            json::value(std::string(since).replace(18, 5, "until")));

  // The full order is pinned, not just the set of names. In all three records response_fields and
  // response_filters come first, ahead of the members of the request itself.
  EXPECT_EQ(property_order<GetCommitsRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "owner", "repo", "sha",
                                      "path", "author", "committer", "per_page", "page", "since",
                                      "until"}));
  EXPECT_EQ(property_order<SearchCommitsRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "repositories",
                                      "author", "fields", "summarize", "callback_urls", "since",
                                      "until", "waiting"}));
  EXPECT_EQ(property_order<GetCollaboratorsRequest>(),
            (std::vector<std::string>{"response_fields", "response_filters", "owner", "repo",
                                      "affiliation", "permission", "per_page", "page"}));
}

TEST(GithubRepositoryRecords, SchemasHoldInStrictAjv) {
  // Runs the published schemas through a real validator in strict mode. Each entry gives a name, a
  // schema and two bodies, of which the first must pass and the second must fail. This keeps the
  // schema in step with the record: the second bodies break rules that the record tests above
  // check as well.
  const auto verdicts = kivo::test_support::ajv_check({
      {"commits", rec::json_schema<GetCommitsRequest>(),
       json::array{json::parse(R"({"owner": "o", "repo": "r", "per_page": null})"),
                   json::parse(R"({"owner": "o", "repo": "r", "per_page": 101})")}},
      {"search", rec::json_schema<SearchCommitsRequest>(),
       json::array{json::parse(R"({"fields": ["sha", "pr_number"], "waiting": null})"),
                   json::parse(R"({"fields": ["title"]})")}},
      {"collaborators", rec::json_schema<GetCollaboratorsRequest>(),
       json::array{json::parse(R"({"owner": "o", "repo": "r", "affiliation": "direct"})"),
                   json::parse(R"({"owner": "o", "repo": "r", "permission": "write"})")}},
  });
  for (const auto& v : verdicts) {
    // A schema that does not compile has no meaningful verdicts, so the test stops here and prints
    // the validator's error.
    ASSERT_TRUE(v.compiled) << v.error;
    // One flag for each body, in the order they were given.
    EXPECT_EQ(v.accepted, (std::vector<bool>{true, false}));
  }
}

// --- routes -------------------------------------------------------------------------------------

TEST_F(GithubRoutesTest, RepositoryRoutesInOrderAndTheSearchHttpOnly) {
  // Pairs each path with the name of its handler. The two differ for the listings: /list_commits
  // is served by get_commits, and the handler name is the one that shows up in the MCP tool names.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/list_commits", "get_commits"},
      {"/search_commits", "search_commits"},
      {"/list_collaborators", "get_collaborators"},
      {"/list_releases", "get_releases"},
      {"/list_contributors", "get_contributors"},
      {"/list_languages", "get_languages"},
      {"/search_contributions", "search_contributions"},
  };
  std::vector<std::pair<std::string, std::string>> found;
  // The outer loop walks the router, not the expected list, so the pairs are collected in
  // registration order.
  for (const auto& route : plugin_->context.router->get_routes()) {
    for (const auto& [path, name] : expected) {
      if (route.path != path) continue;
      EXPECT_EQ(route.method, kivo::handler::HttpMethod::POST);
      // Compares the marker with the path test, so it checks both directions: the commit search
      // must be excluded from MCP, and the other six must not be.
      EXPECT_EQ(route.handler->marker(kivo::handler::MARKER_EXCLUDE_FROM_MCP),
                path == "/search_commits")
          << path;
      found.emplace_back(route.path, route.handler->name());
    }
  }
  // Comparing the whole list catches a missing route, a changed order and a path registered twice.
  EXPECT_EQ(found, expected);
}

TEST_F(GithubRoutesTest, ListingsSendTheirFieldsAndAnswerThePage) {
  // The rows below keep pointers to these examples, so they must live as long as the table does.
  const json::value& commits = octokit_example("commit-items");
  const json::value& collaborators = octokit_example("collaborator-items");
  const json::value& releases = octokit_example("release-items");
  const json::value& contributors =
      octokit_example("contributor-items-response-if-repository-contains-content");
  fake_.reply("GET", "/repos/o/r/commits", json_reply(200, commits));
  fake_.reply("GET", "/repos/o/r/collaborators", json_reply(200, collaborators));
  fake_.reply("GET", "/repos/o/r/releases", json_reply(200, releases));
  fake_.reply("GET", "/repos/o/r/contributors", json_reply(200, contributors));

  // Each row gives a body and the exact request it must cause. A null per_page is sent as 30, and
  // page -3 on the collaborators is sent as 1. A missing affiliation is sent as "all", while a
  // null one is left out. On the contributors anon appears in the query when true and is dropped
  // when false. The "@" of an author's address is percent-encoded.
  const struct {
    const char* path;
    const char* body;
    const char* github_call;
    const json::value* answered;
    const char* first_key;  // a member of the first item that reaches the caller as GitHub sent it
  } cases[] = {
      // The committer reaches no listing.
      {"/list_commits",
       R"({"owner": "o", "repo": "r", "sha": "main", "committer": "c", "since": "2024-05-01"})",
       "GET /repos/o/r/commits?sha=main&since=2024-05-01&per_page=30&page=1", &commits, "sha"},
      {"/list_commits", R"({"owner": "o", "repo": "r", "author": "a@x.org", "per_page": null})",
       "GET /repos/o/r/commits?author=a%40x.org&per_page=30&page=1", &commits, "sha"},
      {"/list_collaborators", R"({"owner": "o", "repo": "r", "page": -3})",
       "GET /repos/o/r/collaborators?affiliation=all&per_page=30&page=1", &collaborators, "login"},
      {"/list_collaborators",
       R"({"owner": "o", "repo": "r", "affiliation": null, "permission": "push", "per_page": 5})",
       "GET /repos/o/r/collaborators?permission=push&per_page=5&page=1", &collaborators, "login"},
      {"/list_releases", R"({"owner": "o", "repo": "r", "per_page": 5, "page": 2})",
       "GET /repos/o/r/releases?per_page=5&page=2", &releases, "tag_name"},
      {"/list_contributors", R"({"owner": "o", "repo": "r", "anon": true})",
       "GET /repos/o/r/contributors?anon=true&per_page=30&page=1", &contributors, "login"},
      {"/list_contributors", R"({"owner": "o", "repo": "r", "anon": false})",
       "GET /repos/o/r/contributors?per_page=30&page=1", &contributors, "login"},
      {"/list_contributors", R"({"owner": "o", "repo": "r"})",
       "GET /repos/o/r/contributors?per_page=30&page=1", &contributors, "login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // Empties the log so that the check below sees the request of this row alone. The answers are
    // then set up afresh for all four listings, whichever one the row calls.
    fake_.clear();
    fake_.reply("GET", "/repos/o/r/commits", json_reply(200, commits));
    fake_.reply("GET", "/repos/o/r/collaborators", json_reply(200, collaborators));
    fake_.reply("GET", "/repos/o/r/releases", json_reply(200, releases));
    fake_.reply("GET", "/repos/o/r/contributors", json_reply(200, contributors));
    const auto answer = route(c.path, c.body);
    ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
    // The exact query string is compared, including the order of its parameters.
    EXPECT_EQ(github_calls(), std::vector<std::string>{c.github_call});
    // The listing goes out with the token of the calling user, not with the plugin's own.
    EXPECT_EQ(fake_.requests().at(0).header("Authorization"),
              std::string("Bearer ") + CALLER_TOKEN);
    const json::array& items = answer.data().as_array();
    // Stops before at(0) if the list was shortened.
    ASSERT_EQ(items.size(), c.answered->as_array().size());
    // One member of the first item is compared, not the whole item. It is chosen as one that
    // passes through unchanged, because the rest may be reshaped on the way.
    EXPECT_EQ(items.at(0).at(c.first_key), c.answered->as_array().at(0).at(c.first_key));
    const json::object& meta = answer.body.at("meta").as_object();
    std::vector<std::string> keys;
    for (const auto& m : meta) keys.emplace_back(m.key());
    // Checks the names and their order. The page object has the same six members whichever listing
    // answered.
    EXPECT_EQ(keys, (std::vector<std::string>{"page", "limit", "total", "total_page", "has_next",
                                              "has_prev"}));
  }
}

TEST_F(GithubRoutesTest, LanguagesAnswerGithubsNamesAsTheyStand) {
  // The keys of this object are data, not member names. "C++", "Objective-C" and "Jupyter
  // Notebook" would be damaged if the conversion of names to snake case were applied to them.
  const json::value languages =
      json::parse(R"({"JavaScript": 1200, "C++": 30, "Objective-C": 5, "Jupyter Notebook": 1})");
  fake_.reply("GET", "/repos/o/r/languages", json_reply(200, languages));
  const auto answer = route("/list_languages", R"({"owner": "o", "repo": "r"})");
  ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
  // Compares the serialized text because equality of boost::json objects ignores the order of
  // members; as text, GitHub's order of languages counts too.
  EXPECT_EQ(json::serialize(answer.data()), json::serialize(languages));
  EXPECT_TRUE(answer.body.at("meta").is_null());

  // The caller's field selection still applies.
  const auto picked =
      route("/list_languages", R"({"owner": "o", "repo": "r", "response_fields": ["JavaScript"]})");
  // The selection matches a language by its own name, so the other three are dropped.
  EXPECT_EQ(picked.data(), json::parse(R"({"JavaScript": 1200})"));
}

TEST_F(GithubRoutesTest, BadBodiesAndMissingCredentialsReachNoGithub) {
  // A row with a text also checks that the message reaches the caller; a null text leaves the
  // status as the sole check. The last row lacks until, which the contribution search requires
  // along with since.
  const struct {
    const char* path;
    const char* body;
    long status;
    const char* text;  // in the answer, when set
  } cases[] = {
      {"/list_commits", R"({"owner": "o", "repo": "r", "per_page": 101})", 422, nullptr},
      {"/list_commits", R"({"owner": "o", "repo": "r", "since": "05/01/2024"})", 422,
       "Invalid date format for since: Date must be in ISO 8601 format"},
      {"/search_commits", R"({"until": "2024-05"})", 422,
       "Invalid date format for until: Date must be in ISO 8601 format"},
      {"/search_commits", R"({"fields": ["sha", "title"]})", 422, nullptr},
      {"/list_collaborators", R"({"owner": "o", "repo": "r", "affiliation": "ALL"})", 422, nullptr},
      {"/list_releases", R"({"owner": "o", "repo": "r", "page": 0})", 422, nullptr},
      {"/list_contributors", R"({"owner": "o", "repo": "r", "per_page": 0})", 422, nullptr},
      {"/list_languages", R"({"owner": "o"})", 422, nullptr},
      {"/search_contributions", R"({"name": "n", "since": "2024-01-01"})", 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const auto answer = route(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << json::serialize(answer.body);
    if (c.text) {
      EXPECT_NE(json::serialize(answer.body).find(c.text), std::string::npos)
          << json::serialize(answer.body);
    }
  }
  // The log is not cleared in the loop, so this one line covers all the rows.
  EXPECT_TRUE(fake_.requests().empty());

  // A caller without a GitHub integration: 404 before any GitHub call, on every route.
  const auto stranger = host_.add_caller("stranger", true);
  // These five share a body of owner and repo. The two searches take other bodies and are checked
  // separately below.
  for (const char* path : {"/list_commits", "/list_collaborators", "/list_releases",
                           "/list_contributors", "/list_languages"}) {
    const auto answer = post(path, json::parse(R"({"owner": "o", "repo": "r"})"), stranger);
    EXPECT_EQ(answer.status, 404) << path;
    // The whole sentence is pinned, including the word "None" where no account name was given.
    EXPECT_EQ(answer.detail(),
              "Integration does not exist: No None account found on github. Please integrate "
              "first.")
        << path;
  }
  EXPECT_EQ(
      post("/search_contributions",
           json::parse(R"({"name": "n", "since": "2024-01-01", "until": "2024-01-31"})"), stranger)
          .status,
      404);
  // An empty body is valid for this search, so the 404 comes from the missing integration and not
  // from the body.
  EXPECT_EQ(post("/search_commits", json::parse("{}"), stranger).status, 404);
  // Looks at the whole test once more: neither the refused bodies nor the caller without an
  // integration caused a request.
  EXPECT_TRUE(fake_.requests().empty());
}

// "." and ".." would be resolved as dot segments and send the caller's token elsewhere.
TEST_F(GithubRoutesTest, DotSegmentsInPathValuesAreRefused) {
  // The rows put a dot segment in the owner, in the repo or in both, and go beyond the repository
  // routes to issues, comments and commit statistics, since all of them build a GitHub path from
  // these two values.
  const struct {
    const char* path;
    const char* body;
  } cases[] = {
      {"/list_releases", R"({"owner": "..", "repo": ".."})"},
      {"/create_issue", R"({"owner": "..", "repo": "..", "title": "t"})"},
      {"/list_issues_comments", R"({"owner": "..", "repo": "user", "issue_number": 1})"},
      {"/add_issue_comment", R"({"owner": "o", "repo": ".", "issue_number": 1, "body": "b"})"},
      {"/list_commits", R"({"owner": ".", "repo": "r"})"},
      {"/list_collaborators", R"({"owner": "o", "repo": ".."})"},
      {"/list_contributors", R"({"owner": "..", "repo": "r"})"},
      {"/list_languages", R"({"owner": "o", "repo": ".."})"},
      {"/get_weekly_commit_count", R"({"owner": "..", "repo": "r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const auto answer = route(c.path, c.body);
    EXPECT_EQ(answer.status, 422) << json::serialize(answer.body);
    // The message must name the rule, so that a 422 for some other reason does not pass for this
    // one.
    EXPECT_NE(answer.detail().find(R"(must not be "." or "..")"), std::string::npos)
        << json::serialize(answer.body);
  }
  // Nothing was sent, which shows that the values are refused before a URL is requested.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GithubRoutesTest, ContributionSearchAnswersTheRecordOrTheNotFoundText) {
  // The name is first tried as a username, which fails here. The organization and its empty member
  // list are scripted too, so that a wider search by name or email has somewhere to look and finds
  // nobody.
  fake_.reply("GET", "/users/ghost", json_reply(404, json::parse(R"({"message": "Not Found"})")));
  fake_.reply("GET", "/orgs/NORVIK-ADMIN",
              json_reply(200, json::parse(R"({"login": "NORVIK-ADMIN"})")));
  fake_.reply("GET", "/orgs/NORVIK-ADMIN/members", json_reply(200, json::array()));
  const auto missing = route("/search_contributions",
                             R"({"name": "ghost", "since": "2024-01-01", "until": "2024-01-31"})");
  // An unknown person is not an HTTP error on this route: the status is 200 and data holds a
  // sentence instead of a record.
  ASSERT_EQ(missing.status, 200) << json::serialize(missing.body);
  EXPECT_EQ(missing.data(),
            "Could not find GitHub user with name, username, or email: ghost. Please check the "
            "input and try again.");
  EXPECT_TRUE(missing.body.at("meta").is_null());

  // An empty repository list visits no repository.
  fake_.reply("GET", "/users/octo-cat",
              json_reply(200, json::parse(R"({"login": "octo-cat", "name": "Mona"})")));
  // The answer for this user is scripted but none for a repository. The empty list must be taken
  // as "no repositories", not as "all of them", for the totals to be zero.
  const auto found = route(
      "/search_contributions",
      R"({"name": "octo-cat", "repositories": [], "since": "2024-01-01", "until": "2024-01-31"})");
  ASSERT_EQ(found.status, 200) << json::serialize(found.body);
  EXPECT_EQ(found.data().at("username"), "octo-cat");
  EXPECT_EQ(found.data().at("total_commits"), 0);
  // The empty list is still present in the record, so a client can iterate over it without
  // checking for null.
  EXPECT_EQ(found.data().at("repositories"), json::array());
  EXPECT_TRUE(found.body.at("meta").is_null());
}

TEST_F(GithubRoutesTest, McpToolsOfTheRepositoryAndMetricsRoutesAnswerAsOverHttp) {
  ::setenv("KIVO_WHITELISTED_KEYS", "master-1", 1);
  // Built after the whitelist variable is set, so the key used in the calls below is known as a
  // master key. The variable is removed at the end of the test because it belongs to the whole
  // process.
  const kivo::test_support::PluginMcp mcp(*plugin_, host_.store.verify_client_service);
  auto& server = mcp.server();
  // Keeps the tools with the plugin's prefix. A tool is named after the prefix and the handler,
  // not the path: /list_commits appears as github_get_commits.
  std::vector<std::string> names;
  for (const auto& t : server.tools())
    if (t->name.starts_with("github_")) names.push_back(t->name);
  for (const char* name :
       {"github_get_commits", "github_get_collaborators", "github_get_releases",
        "github_get_contributors", "github_get_languages", "github_search_contributions",
        "github_get_all_contributor_commit_activities", "github_get_commit_activity",
        "github_get_weekly_commit_counts", "github_get_user_contribution_statistics"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // The commit search is marked as excluded from MCP, and this shows the effect of that marker on
  // the list of tools.
  EXPECT_EQ(std::find(names.begin(), names.end(), "github_search_commits"), names.end());

  // A tool takes the HTTP body as a single argument called "request". The wrapper lets the calls
  // below read like the HTTP ones.
  const auto call = [&](const std::string& name, std::string_view request) {
    return mcp.call_tool(name, {{"request", json::parse(request)}}, "master-1");
  };
  fake_.reply("GET", "/repos/o/r/languages",
              json_reply(200, json::parse(R"({"JavaScript": 7, "Objective-C": 2})")));
  const auto languages = call("github_get_languages", R"({"owner": "o", "repo": "r"})");
  EXPECT_EQ(languages.at("isError"), false) << json::serialize(languages);
  // The structured content is the same envelope as over HTTP, and language names come through
  // unchanged here too.
  EXPECT_EQ(languages.at("structuredContent").at("data"),
            json::parse(R"({"JavaScript": 7, "Objective-C": 2})"));
  // The master key uses the plugin's own token.
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer app-token");

  fake_.reply("GET", "/repos/o/r/stats/commit_activity",
              json_reply(202, json::parse(R"({"message": "computing"})")));
  const auto computing = call("github_get_commit_activity", R"({"owner": "o", "repo": "r"})");
  EXPECT_EQ(computing.at("isError"), false) << json::serialize(computing);
  // GitHub answers 202 while it is still computing the statistics. That is passed on as a success
  // with null data, not as an error and not as GitHub's message.
  EXPECT_TRUE(computing.at("structuredContent").at("data").is_null());

  const auto refused = call("github_get_releases", R"({"owner": "o", "repo": "r", "page": 0})");
  // A body refused by its record becomes a tool result flagged as an error, where HTTP would
  // answer 422.
  EXPECT_EQ(refused.at("isError"), true) << json::serialize(refused);
  // The two requests are the languages and the commit activity from above.
  EXPECT_EQ(fake_.requests().size(), 2u) << "the refused call reached no GitHub";
  ::unsetenv("KIVO_WHITELISTED_KEYS");
}

// The commit search with the process's queue inline and no worker answering: repositories
// missing from the cache are collected in place.
class GithubCommitSearchTest : public GithubRoutesTest {
 protected:
  // Registers the tasks before the queue is installed, because the inline queue runs a task in
  // this process and needs to find it there. The queue gets the same cache as the host, so what a
  // task stores is visible to the route.
  GithubCommitSearchTest() {
    register_github_tasks();
    kivo::taskq::set_current_queue(
        std::make_shared<kivo::taskq::InlineTaskQueue>(kivo::taskq::TaskServices{
            host_.cache, nullptr,
            std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'))}));
  }

  // The cached commit list (or "processing" marker) of `repository`, for a search without filters.
  void cache_commits(const std::string& repository, const json::value& commits) {
    // Stores the list in the cache's own serialized form under the key that the search will look
    // up, so the search takes it for a finished result and makes no request.
    host_.cache->set(list_key(repository), kivo::common::serialize_cache_data(commits), 3600);
  }
  // Uses the plugin's own key function instead of a copied format, so a change of format cannot
  // leave the tests seeding a stale key. The digest of the caller's token is part of the key,
  // which means that an entry made here is found for this caller only.
  std::string list_key(const std::string& repository) const {
    const kivo::auth::BearerTokenAuthentication auth{CALLER_TOKEN};
    return CommitSearchContext{repository, {}, {}, {}, false}.cache_key(token_digest(auth));
  }
  // One open pull request in o/r with one commit by Alice; GitHub's search answers `search`.
  void github_has_one_pull_request(const json::value& search) {
    // The answers follow the path of a collection: the repository, the search for its pull
    // requests, the pull request itself and then its commits. The login "alice" and the commit's
    // author name "Alice" differ in case, so a test can tell that author_name is taken from the
    // commit.
    fake_.reply("GET", "/repos/o/r", json_reply(200, json::parse(R"({"full_name": "o/r"})")));
    fake_.reply("GET", "/search/issues", json_reply(200, search));
    fake_.reply("GET", "/repos/o/r/pulls/1", json_reply(200, json::parse(R"({"number": 1})")));
    fake_.reply("GET", "/repos/o/r/pulls/1/commits", json_reply(200, json::parse(R"([{
        "sha": "S", "html_url": "https://github.invalid/o/r/commit/S", "author": {"login": "alice"},
        "commit": {"message": "m", "author": {"name": "Alice", "email": "a@x.org",
                                              "date": "2024-03-01T00:00:00Z"}}}])")));
  }
};

TEST_F(GithubCommitSearchTest, FinishedSearchAnswersTheCommitsWithTheSearchMeta) {
  json::array commits;
  // Commits 0 to 3 are Alice's in o/a and commits 4 to 6 are Bob's in o/b. The split of four and
  // three puts the limit of five inside the second repository.
  for (int i = 0; i < 7; ++i)
    commits.push_back(json::object{{"sha", std::to_string(i)},
                                   {"author_name", i < 4 ? "Alice" : "Bob"},
                                   {"repository", i < 4 ? "o/a" : "o/b"}});
  cache_commits("o/a", json::array(commits.begin(), commits.begin() + 4));
  cache_commits("o/b", json::array(commits.begin() + 4, commits.end()));

  const auto summarized =
      route("/search_commits", R"({"repositories": ["o/a", "o/b"], "summarize": true})");
  ASSERT_EQ(summarized.status, 200) << json::serialize(summarized.body);
  // The summary keeps the first five in the order of the requested repositories: all four of o/a
  // and then commit 4 of o/b.
  EXPECT_EQ(summarized.data(), json::array(commits.begin(), commits.begin() + 5));
  const json::object& meta = summarized.body.at("meta").as_object();
  std::vector<std::string> keys;
  for (const auto& m : meta) keys.emplace_back(m.key());
  // This meta has its own members, unlike the page object of the listings, and their order is
  // pinned as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"repositories", "total", "author_summary", "errors"}));
  EXPECT_EQ(meta.at("repositories"), json::parse(R"(["o/a", "o/b"])"));
  EXPECT_EQ(meta.at("total"), 7) << "all commits, not the five answered";
  // The summary by author also counts the whole result, not just the shortened list.
  EXPECT_EQ(meta.at("author_summary").at("Alice").at("total_items"), 4);
  EXPECT_EQ(meta.at("errors"), json::array());

  // Without author names there is no author summary.
  cache_commits("o/c", json::parse(R"([{"sha": "x"}, {"sha": "y"}])"));
  // Leaves summarize out, so the list is answered in full.
  const auto plain = route("/search_commits", R"({"repositories": ["o/c"]})");
  ASSERT_EQ(plain.status, 200) << json::serialize(plain.body);
  EXPECT_EQ(plain.data().as_array().size(), 2u);
  EXPECT_EQ(plain.body.at("meta").at("total"), 2);
  EXPECT_TRUE(plain.body.at("meta").at("author_summary").is_null());
  EXPECT_TRUE(fake_.requests().empty()) << "answered from the cache";
}

TEST_F(GithubCommitSearchTest, SearchStillProcessingAnswersTheMarkerAlone) {
  // The string "processing" in place of a list marks a repository whose collection is under way.
  cache_commits("o/a", "processing");
  cache_commits("o/b", "processing");
  const auto answer = route("/search_commits", R"({"repositories": ["o/a", "o/b"]})");
  ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
  // Compared as text so that the order of the members is fixed too. The answer names the
  // repositories that are still being worked on.
  EXPECT_EQ(json::serialize(answer.data()),
            R"({"is_processing":true,"repositories":["o/a","o/b"]})");
  EXPECT_TRUE(answer.body.at("meta").is_null());
  // The marker also holds back new work: although no worker is running, the route does not start
  // collecting the repositories itself.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GithubCommitSearchTest, ResponseFieldsChooseTheSearchedFieldsWhenNoneAreGiven) {
  github_has_one_pull_request(
      json::parse(R"({"total_count": 1, "items": [{"number": 1, "state": "open"}]})"));
  // The author summary reveals which fields were really collected, because it needs author names.
  // With "sha" alone it is null. With fields set to "message" the commit is collected but trimmed
  // to "sha", which leaves an empty object. An empty fields list counts as none given, otherwise
  // all fields would be collected and the summary would be there.
  const struct {
    const char* body;
    json::value data;
    bool author_summary;  // the search collected author names
  } cases[] = {
      {R"({"repositories": ["o/r"], "response_fields": ["sha"]})", json::parse(R"([{"sha": "S"}])"),
       false},
      // Given fields win; the answer is still trimmed to the response fields.
      {R"({"repositories": ["o/r"], "response_fields": ["sha"], "fields": ["message"]})",
       json::parse("[{}]"), false},
      // A dot path selects its first member.
      {R"({"repositories": ["o/r"], "response_fields": ["author_name.first", "sha"]})",
       json::parse(R"([{"author_name": "Alice", "sha": "S"}])"), true},
      {R"({"repositories": ["o/r"], "response_fields": ["sha"], "fields": []})",
       json::parse(R"([{"sha": "S"}])"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Drops the list cached by the previous row. Without this a row could be answered from commits
    // collected with other fields.
    host_.cache->delete_(list_key("o/r"));
    const auto answer = route("/search_commits", c.body);
    ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
    EXPECT_EQ(answer.data(), c.data);
    // Turns "is there a summary" into a bool, so that one comparison covers the rows with and
    // without it.
    EXPECT_EQ(!answer.body.at("meta").at("author_summary").is_null(), c.author_summary)
        << json::serialize(answer.body.at("meta"));
    // The total counts the commit even in the row where trimming left nothing of it.
    EXPECT_EQ(answer.body.at("meta").at("total"), 1);
  }
}

TEST_F(GithubCommitSearchTest, SearchAnswerWithoutItemsOrTotalFindsNoCommits) {
  // The three answers lack both members, hold an empty list, or claim a total of 3 without any
  // items. In the last case the missing list decides, not the claimed total.
  for (const char* search : {"{}", R"({"items": []})", R"({"total_count": 3})"}) {
    SCOPED_TRACE(search);
    fake_.clear();
    // Removes the empty result stored by the round before, so that each search answer is really
    // read.
    host_.cache->delete_(list_key("o/r"));
    // The pull request and its commits are still scripted, so an empty result can only come from
    // the search answer and not from a missing reply further on.
    github_has_one_pull_request(json::parse(search));
    const auto answer = route("/search_commits", R"({"repositories": ["o/r"]})");
    ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
    EXPECT_EQ(answer.data(), json::array());
    EXPECT_EQ(answer.body.at("meta").at("total"), 0);
    // An incomplete search answer counts as "nothing found" and is not reported as an error for
    // the repository.
    EXPECT_EQ(answer.body.at("meta").at("errors"), json::array());
  }
}

}  // namespace
}  // namespace kivo::github
