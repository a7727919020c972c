// The GitHub issue and pull-request routes as `kivo serve` serves them, against the stand-in
// GitHub: what reaches GitHub, what the caller gets back, and what is refused before GitHub is
// called.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/plugin.h"
#include "kivo_server_plugins/github/routes/issues.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/route_handler.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"
#include "platform/web/app.h"
#include "tests/support/common/plugin_mcp.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_github/fake_github.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::test_support::Answer;
using kivo::testing::FakeGithub;
using kivo::testing::GithubRequest;
using kivo::testing::json_reply;
using kivo::testing::octokit_example;

std::string query_value(const GithubRequest& request, const std::string& key) {
  // The first parameter of that name wins. The marker returned when there is none lets a test tell
  // a parameter that was not sent from one sent empty.
  for (const auto& [name, value] : kivo::testing::oauth_form(request.raw_query))
    if (name == key) return value;
  return "<absent>";
}

// Wraps nodes in the envelope of a GraphQL connection, with the connection's name as the key. The
// total is fixed at 31 whatever the number of nodes, so the page count in the answer must come
// from this total and the requested page size.
json::value gql_page(std::string_view connection, json::array nodes) {
  return json::object{{"data",
                       {{"repository",
                         {{connection,
                           {{"totalCount", 31},
                            {"nodes", std::move(nodes)},
                            {"pageInfo",
                             {{"hasNextPage", true},
                              {"hasPreviousPage", false},
                              {"startCursor", "START"},
                              {"endCursor", "END"}}}}}}}}}};
}

// The author is an object here, as GraphQL sends it; the route's answer is expected to hold just
// the login, "octo-cat".
json::value issue_node(int number) {
  return json::object{{"id", "I_" + std::to_string(number)},
                      {"number", number},
                      {"title", "Crash on start"},
                      {"body", "It crashes."},
                      {"state", "OPEN"},
                      {"url", "https://github.com/o/r/issues/" + std::to_string(number)},
                      {"createdAt", "2024-01-05T10:00:00Z"},
                      {"updatedAt", "2024-01-06T10:00:00Z"},
                      {"author", {{"login", "octo-cat"}}},
                      {"comments", {{"totalCount", 2}}}};
}

// This node has no author member, and the list route is still expected to answer it with 200.
json::value pull_node(int number) {
  return json::object{{"number", number},
                      {"title", "Fix crash"},
                      {"body", "Fixes it."},
                      {"bodyHTML", "<p>Fixes it.</p>"},
                      {"bodyText", "Fixes it."},
                      {"closed", false},
                      {"isDraft", false},
                      {"state", "OPEN"},
                      {"url", "https://github.com/o/r/pull/" + std::to_string(number)},
                      {"createdAt", "2024-01-05T10:00:00Z"},
                      {"updatedAt", "2024-01-06T10:00:00Z"},
                      {"comments", {{"totalCount", 0}}}};
}

// GitHub's comment in its full media form, reaction counts included.
json::value comment(int id, const char* created_at) {
  // The reaction keys "+1" and "-1" are not valid identifiers, which makes them the ones at risk
  // when keys are converted on the way to the caller. Both timestamps are the same, so sorting by
  // either gives the same order.
  return json::object{{"id", id},
                      {"body", "Looks good"},
                      {"user", {{"login", "octo-cat"}}},
                      {"created_at", created_at},
                      {"updated_at", created_at},
                      {"reactions", {{"total_count", 3}, {"+1", 2}, {"-1", 1}, {"laugh", 0}}}};
}

// Runs the plugin behind a served host with the fake GitHub in place of the real one. A test
// scripts a reply on fake_, posts to a route as the default caller and then looks at the answer
// and at what the fake received. Members are destroyed in reverse order, so the plugin goes before
// the fake it talks to.
class GithubIssueRoutesTest : public kivo::test_support::PluginTest {
 protected:
  GithubIssueRoutesTest() : PluginTest(true) {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    // The addresses are set through a free function and not on an object of this fixture, so they
    // outlast it and the destructor has to put them back. Addresses and settings are in place
    // before the plugin is built and served, whichever step reads them.
    set_github_urls(fake_.base_url(), fake_.graphql_url());
    config_->set("GITHUB_WEB_URL", fake_.base_url());
    config_->set("GITHUB_CLIENT_ID", "Iv1.gh-client");
    config_->set("GITHUB_CLIENT_SECRET", "gh-secret");
    // Two tokens are in play: this one belongs to the application and is seen with the master key,
    // while "gho_stored" below belongs to the caller. Their different texts let a test tell from
    // the Authorization header which one was used.
    config_->set("GITHUB_API_KEY", "app-token");
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<GithubApiPlugin>(bundle());
    serve(*plugin_, kivo::test_support::Serving::HOST);
    store_record("github", "octo-cat", "gho_stored", {"repo"});
  }
  ~GithubIssueRoutesTest() override {
    // The fake server is still alive while this body runs and goes away afterwards, so the default
    // addresses must be back before a later test can call a server that no longer exists.
    set_github_urls(DEFAULT_GITHUB_API_URL, std::string(DEFAULT_GITHUB_API_URL) + "/graphql");
  }

  // This overload hides the base class's post, so a test that wants another caller has to write
  // PluginTest::post. The body is parsed here first, which makes a malformed sample throw in the
  // test and never reach the server.
  Answer post(const std::string& path, const std::string& body) {
    return PluginTest::post(path, json::parse(body), host_.caller);
  }
  // The one request GitHub got; every one carries the caller's stored token.
  GithubRequest only_request() {
    const auto requests = fake_.requests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT_EQ does not stop the test, so the empty case needs its own way out before requests[0]
    // is touched. The count runs from the last fake_.clear(), which is why tests with several
    // steps clear in between.
    if (requests.empty()) return {};
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer gho_stored");
    return requests[0];
  }

  FakeGithub fake_;
  std::unique_ptr<GithubApiPlugin> plugin_;
};

TEST_F(GithubIssueRoutesTest, RouteOrderToolNamesAndDescriptions) {
  std::vector<std::string> paths;
  // Routes are read in the order in which the router holds them, and that order is what this part
  // of the test pins.
  for (const auto& route : plugin_->context.router->get_routes()) paths.push_back(route.path);
  const std::vector<std::string> expected = {
      "/create_issue",         "/get_issue",     "/list_issues",         "/list_issues_comments",
      "/add_issue_comment",    "/search_issues", "/github_search_issue", "/list_pull_requests",
      "/search_pull_requests", "/get_pull",      "/github_search_pr"};
  const auto first = std::find(paths.begin(), paths.end(), expected.front());
  ASSERT_NE(first, paths.end());
  // Issues first; the repository group's routes may sit between the two groups.
  std::vector<std::string> ours;
  // Keeps only the expected paths and leaves them in router order, so foreign routes in between do
  // no harm. A path registered twice would appear twice and fail the comparison.
  for (auto it = first; it != paths.end(); ++it)
    if (std::find(expected.begin(), expected.end(), *it) != expected.end()) ours.push_back(*it);
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(paths.back(), "/admin/revoke_integrations");

  // Handler names do not follow from the paths: "/search_pull_requests" is served by "search_pr".
  // Since the MCP tools are named after the handlers, renaming one changes what MCP clients call.
  const struct {
    const char* path;
    const char* name;
    bool mcp;
    const char* first_line;
    const char* request_line;
  } cases[] = {
      {"/create_issue", "create_issue_handler", true, "Create an issue in the repository.",
       "request: The request object."},
      {"/get_issue", "get_issue_handler", true, "Get an issue in the repository.",
       "request: The request object."},
      {"/list_issues", "list_issues", true, "List all issues in the repository.",
       "request: The request object."},
      {"/list_issues_comments", "list_issues_comments", true, "List all issues in the repository.",
       "request: The request object."},
      {"/add_issue_comment", "add_issue_comment", true,
       "Add a comment to an issue in the repository.", "request: The request object."},
      {"/search_issues", "search_all_issues", false, "List all issues in the repository.",
       "request: The request object."},
      {"/github_search_issue", "github_search_issue", true, "Search issues in the repository.",
       "request: The request object."},
      {"/list_pull_requests", "list_pull_requests", true,
       "Lists the pull requests of a repository.",
       "request: The request model containing pull request listing details."},
      {"/search_pull_requests", "search_pr", false, "Searches the pull requests of a repository.",
       "request: The request model containing pull request search details."},
      {"/get_pull", "get_pull", true, "Get on pull request of a repository.",
       "request: The request model containing pull request listing details."},
      {"/github_search_pr", "github_search_pr", true, "Search pull requests in the repository.",
       "request: The request object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The handler starts out empty and is filled when a path matches, so a missing route stops at
    // the assertion below and is not dereferenced.
    kivo::handler::RouteHandler handler;
    for (const auto& route : plugin_->context.router->get_routes())
      if (route.path == c.path) handler = route.handler;
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->name(), c.name);
    // The marker says "exclude", so it is the opposite of the table's mcp flag: it must be set on
    // the two multi-repository searches and unset on the other rows.
    EXPECT_EQ(handler->marker(kivo::handler::MARKER_EXCLUDE_FROM_MCP), !c.mcp);
    // The full doc text is the first line, a blank line, and an Args block with the request and
    // the headers, indented by four spaces. The table holds just the two parts that vary.
    EXPECT_EQ(handler->doc(), std::string(c.first_line) + "\n\nArgs:\n    " + c.request_line +
                                  "\n    http_headers: The HTTP headers object.");
  }
}

TEST_F(GithubIssueRoutesTest, BadBodiesAndCallersWithoutIntegrationNeverReachGithub) {
  // Two stages refuse here. Status 422 comes from the record and names the member or the date
  // rule; status 400 comes from the pull-request search, after the record was accepted. For that
  // rule merged counts as given even when false, and an empty since counts as missing.
  const struct {
    const char* path;
    const char* body;
    long status;
    const char* detail;  // a part of the answer
  } cases[] = {
      {"/create_issue", R"({"owner": "o", "repo": "r"})", 422, "title"},
      {"/get_issue", R"({"owner": "o", "repo": "r", "issue_number": "one"})", 422, "issue_number"},
      {"/list_issues", R"({"owner": "o", "repo": "r", "direction": "desc"})", 422, "direction"},
      {"/list_issues_comments",
       R"({"owner": "o", "repo": "r", "issue_number": 1, "created_at_from": "2024/01/05"})", 422,
       "Invalid date format for created_at_from: Date must be in ISO 8601 format"},
      {"/add_issue_comment", R"({"owner": "o", "repo": "r", "issue_number": 1})", 422, "body"},
      {"/search_issues", R"({"since": "2024-02-30"})", 422, "Invalid date format for since: "},
      {"/search_issues", R"({"fields": ["html_url"]})", 422, "fields"},
      {"/github_search_issue", R"({"query": "crash"})", 422, "sort"},
      {"/github_search_pr", R"({"query": "crash", "sort": null, "per_page": 101})", 422,
       "per_page"},
      {"/list_pull_requests", R"({"owner": "o", "repo": "r", "states": ["open"]})", 422, "states"},
      {"/get_pull", R"({"owner": "o", "repo": "r"})", 422, "pull_number"},
      {"/search_pull_requests", R"({"until": "2024/01/31"})", 422,
       "Invalid date format for until: "},
      // Without a start day the search would never finish; refused before anything is queued.
      {"/search_pull_requests", R"({"merged": true})", 400,
       "Merged filter requires a 'since' date"},
      {"/search_pull_requests", R"({"merged": false, "since": ""})", 400,
       "Merged filter requires a 'since' date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const Answer answer = post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(json::serialize(answer.body).find(c.detail), std::string::npos)
        << json::serialize(answer.body);
  }

  // This caller is known to the host but has no stored GitHub record, so bodies that are valid
  // must end in 404.
  const auto stranger = host_.add_caller("stranger", true);
  // The body {"merged": true} gives 400 for the default caller above but 404 here, so the
  // integration is looked up before the rule about the start day. Swapping the two steps would
  // change this answer.
  const std::pair<const char*, const char*> valid[] = {
      {"/create_issue", R"({"owner": "o", "repo": "r", "title": "t"})"},
      {"/get_issue", R"({"owner": "o", "repo": "r", "issue_number": 1})"},
      {"/list_issues", R"({"owner": "o", "repo": "r"})"},
      {"/list_issues_comments", R"({"owner": "o", "repo": "r", "issue_number": 1})"},
      {"/add_issue_comment", R"({"owner": "o", "repo": "r", "issue_number": 1, "body": "b"})"},
      {"/search_issues", R"({"response_fields": ["number"]})"},
      {"/github_search_issue", R"({"query": "q", "sort": null})"},
      {"/list_pull_requests", R"({"owner": "o", "repo": "r"})"},
      {"/search_pull_requests", R"({"merged": true})"},
      {"/get_pull", R"({"owner": "o", "repo": "r", "pull_number": 1})"},
      {"/github_search_pr", R"({"query": "q", "sort": null})"},
  };
  for (const auto& [path, body] : valid) {
    SCOPED_TRACE(path);
    const Answer answer = PluginTest::post(path, json::parse(body), stranger);
    EXPECT_EQ(answer.status, 404);
    EXPECT_NE(answer.detail().find("No None account found on github"), std::string::npos)
        << answer.detail();
  }
  // One check covers both loops, since nothing clears the fake in between.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GithubIssueRoutesTest, McpOffersEveryRouteButTheTwoMultiRepositorySearches) {
  const kivo::test_support::PluginMcp mcp(*plugin_, host_.store.verify_client_service);
  auto& server = mcp.server();
  std::vector<std::string> names;
  // Tool names are the handler names behind a "github_" prefix, so the handler
  // "github_search_issue" appears as "github_github_search_issue".
  for (const auto& t : server.tools()) names.push_back(t->name);
  for (const char* tool :
       {"github_create_issue_handler", "github_get_issue_handler", "github_list_issues",
        "github_list_issues_comments", "github_add_issue_comment", "github_github_search_issue",
        "github_list_pull_requests", "github_get_pull", "github_github_search_pr"})
    EXPECT_NE(std::find(names.begin(), names.end(), tool), names.end()) << tool;
  // Each of these two must be absent under its full tool name; "github_search_pr" is the
  // multi-repository search and not the same tool as "github_github_search_pr", which is offered.
  for (const char* tool : {"github_search_all_issues", "github_search_pr"})
    EXPECT_EQ(std::find(names.begin(), names.end(), tool), names.end()) << tool;
  // Both handlers have the same first line and the same request line in their doc text, so their
  // tools read alike and only the name tells them apart.
  EXPECT_EQ(server.find_tool("github_list_issues_comments")->description,
            server.find_tool("github_list_issues")->description);

  ::setenv("KIVO_WHITELISTED_KEYS", "master-1", 1);
  auto call = [&](const std::string& name, json::object arguments) {
    // The key passed here matches the value put into the environment just above, and it is read
    // while the call runs, so both calls have to happen before the variable is removed.
    return mcp.call_tool(name, std::move(arguments), "master-1");
  };
  // The missing sort comes back as a tool result marked as an error, not as an exception, and the
  // record refuses it before anything goes to GitHub.
  const auto refused = call("github_github_search_pr", {{"request", {{"query", "crash"}}}});
  EXPECT_EQ(refused.at("isError"), true) << json::serialize(refused);
  EXPECT_TRUE(fake_.requests().empty());

  fake_.reply("GET", "/search/issues",
              json_reply(200, json::parse(R"({"total_count": 1, "items": [{"number": 4,
                  "reactions": {"+1": 1, "-1": 0}}]})")));
  const auto found =
      call("github_github_search_pr", {{"request", {{"query", "crash"}, {"sort", nullptr}}}});
  ::unsetenv("KIVO_WHITELISTED_KEYS");
  EXPECT_EQ(found.at("isError"), false) << json::serialize(found);
  // A tool call returns the same data and meta pair as the HTTP route, with the reaction keys
  // unchanged. The fake's total_count of 1 becomes the total in meta.
  EXPECT_EQ(found.at("structuredContent"),
            json::parse(R"({"data": [{"number": 4, "reactions": {"+1": 1, "-1": 0}}],
                            "meta": {"total": 1}})"));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer app-token");  // the master key's
}

TEST_F(GithubIssueRoutesTest, CreateIssueSendsOnlyTheGivenMembers) {
  fake_.reply("POST", "/repos/octo-org/hello-world/issues",
              json_reply(201, octokit_example("issue")));
  // Milestone is sent as null, while body and assignees are left out. None of the three may reach
  // GitHub, because the exact comparison below allows just title and labels. Owner and repo go
  // into the path and not into the body.
  const Answer answer = post("/create_issue", R"({"owner": "octo-org", "repo": "hello-world",
      "title": "Crash", "labels": ["bug"], "milestone": null})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const GithubRequest sent = only_request();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.json(), json::parse(R"({"title": "Crash", "labels": ["bug"]})"));
  EXPECT_EQ(answer.data().at("number"), octokit_example("issue").at("number"));
  EXPECT_EQ(answer.data().at("user").at("login"), "octocat");
  // A single object has nothing to page through, so its meta is null; only the list and search
  // answers carry one.
  EXPECT_TRUE(answer.body.at("meta").is_null());
}

TEST_F(GithubIssueRoutesTest, GraphqlReadsAndListsTakeTheRequestMembers) {
  // One issue: the number goes out as the issue id; a null node answers null data.
  fake_.reply(
      "POST", "/graphql",
      json_reply(200, json::object{{"data", {{"repository", {{"issue", issue_node(5)}}}}}}));
  Answer answer = post("/get_issue", R"({"owner": "o", "repo": "r", "issue_number": 5})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The caller's issue_number goes out under the GraphQL variable name issueId, and for pull
  // requests pull_number becomes pullRequestId. The queries depend on these names.
  EXPECT_EQ(only_request().json().at("variables"),
            json::parse(R"({"owner": "o", "repo": "r", "issueId": 5})"));
  EXPECT_EQ(answer.data().at("number"), 5);
  EXPECT_EQ(answer.data().at("author"), "octo-cat");  // a value, not a key: unchanged
  EXPECT_TRUE(answer.body.at("meta").is_null());

  fake_.clear();
  // A null pull request inside an existing repository is a regular answer: status 200 with null
  // data. A null repository is treated differently, as the next test shows with its 502.
  fake_.reply("POST", "/graphql",
              json_reply(200, json::parse(R"({"data": {"repository": {"pullRequest": null}}})")));
  answer = post("/get_pull", R"({"owner": "o", "repo": "r", "pull_number": 9})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(only_request().json().at("variables"),
            json::parse(R"({"owner": "o", "repo": "r", "pullRequestId": 9})"));
  EXPECT_TRUE(answer.data().is_null());

  // Lists: the cursor metadata is the meta; order and direction reach GitHub as sent.
  const json::value cursor_meta = json::parse(
      R"({"total": 31, "total_page": 2, "has_next": true, "has_prev": false,
          "backwards_cursor": "START", "forwards_cursor": "END"})");
  fake_.clear();
  fake_.reply("POST", "/graphql",
              json_reply(200, gql_page("issues", {issue_node(1), issue_node(2)})));
  // With a page size of 20 and a total of 31 the metadata must say two pages. The cursors START
  // and END of the scripted page return as backwards_cursor and forwards_cursor.
  answer = post("/list_issues", R"({"owner": "o", "repo": "r", "per_page": 20, "cursor": "C1",
      "order_by": "COMMENTS", "direction": "ASC", "filter_by": {"assignee": "octo-cat"}})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  GithubRequest sent = only_request();
  // Two separate request members are joined into one GraphQL variable, while the filter passes
  // through as its own variable with just the members the caller gave.
  EXPECT_EQ(sent.json().at("variables").at("orderBy"),
            json::parse(R"({"field": "COMMENTS", "direction": "ASC"})"));
  EXPECT_EQ(sent.json().at("variables").at("filterBy"), json::parse(R"({"assignee": "octo-cat"})"));
  // Page size and cursor are written into the query text and not passed as variables, so the check
  // looks for the text itself. Reading forwards uses first and after.
  EXPECT_NE(sent.json().at("query").as_string().find(R"(first: 20, after: "C1")"),
            std::string::npos);
  EXPECT_EQ(answer.body.at("meta"), cursor_meta);
  ASSERT_EQ(answer.data().as_array().size(), 2u);
  EXPECT_EQ(answer.data().at(1).at("number"), 2);

  fake_.clear();
  fake_.reply("POST", "/graphql", json_reply(200, gql_page("pullRequests", {pull_node(3)})));
  // With from_last set the same two values are written as last and before, so the page is read
  // backwards from the cursor. The request's head goes out as the variable headRefName.
  answer = post("/list_pull_requests", R"({"owner": "o", "repo": "r", "states": ["MERGED"],
      "head": "fix", "from_last": true, "cursor": "C2", "per_page": 5})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  sent = only_request();
  EXPECT_EQ(sent.json().at("variables").at("states"), json::parse(R"(["MERGED"])"));
  EXPECT_EQ(sent.json().at("variables").at("headRefName"), "fix");
  EXPECT_NE(sent.json().at("query").as_string().find(R"(last: 5, before: "C2")"),
            std::string::npos);
  json::value pull_meta = cursor_meta;
  // A rest counts as a page of its own: 31 by 5 is 6.2, which makes 7. The other metadata come
  // from the same scripted page info, so the earlier object is copied and only this member
  // changed.
  pull_meta.as_object()["total_page"] = 7;  // 31 by 5
  EXPECT_EQ(answer.body.at("meta"), pull_meta);
  EXPECT_EQ(answer.data().at(0).at("number"), 3);
}

// GraphQL answers of a shape the queries never get: GitHub's failure, answered as data that
// failed validation, never as the caller's fault or an unexplained 500.
TEST_F(GithubIssueRoutesTest, GraphqlAnswersOfAnotherShapeFailValidation) {
  // Each of the values built here starts from a good answer and is broken in one place, so a row
  // that is not refused points to the very check that is missing: a body that is an object, no
  // page info, nodes that are no list, a total sent as text, a cursor sent as a number.
  json::value object_body = issue_node(5);
  object_body.as_object()["body"] = json::object{{"text", "It crashes."}};
  json::value page_without_info = gql_page("issues", {issue_node(1)});
  page_without_info.at_pointer("/data/repository/issues").as_object().erase("pageInfo");
  json::value nodes_not_a_list = gql_page("issues", {});
  nodes_not_a_list.at_pointer("/data/repository/issues").as_object()["nodes"] = json::object{};
  json::value total_as_text = gql_page("issues", {});
  total_as_text.at_pointer("/data/repository/issues").as_object()["totalCount"] = "31";
  json::value cursor_as_number = gql_page("issues", {});
  cursor_as_number.at_pointer("/data/repository/issues/pageInfo").as_object()["endCursor"] = 7;
  const auto issue_answer = [](json::value issue) {
    return json::value{{"data", {{"repository", {{"issue", std::move(issue)}}}}}};
  };
  // The answers are kept as text because some of them are not objects at all. The rows go from the
  // outside in: first the whole answer, then data, the repository, the connection or node, and
  // last a single member.
  const struct {
    const char* route;
    std::string answer;
  } cases[] = {
      {"/get_issue", "[]"},
      {"/get_issue", "[" + json::serialize(issue_answer(issue_node(5))) + "]"},
      {"/get_issue", R"({"data": []})"},
      {"/get_issue", R"({"data": {}})"},
      {"/get_issue", R"({"data": {"repository": []}})"},
      {"/get_issue", R"({"data": {"repository": null}})"},
      {"/get_issue", json::serialize(issue_answer(json::array{issue_node(5)}))},
      {"/get_issue", json::serialize(issue_answer("I_5"))},
      {"/get_issue", json::serialize(issue_answer(object_body))},
      {"/list_issues", "[]"},
      {"/list_issues", R"({"data": {}})"},
      {"/list_issues", R"({"data": {"repository": {"issues": []}}})"},
      {"/list_issues", json::serialize(page_without_info)},
      {"/list_issues", json::serialize(nodes_not_a_list)},
      {"/list_issues", json::serialize(total_as_text)},
      {"/list_issues", json::serialize(cursor_as_number)},
      {"/list_issues", json::serialize(gql_page("issues", {"I_1"}))},
      {"/get_pull", R"({"data": {"repository": []}})"},
      {"/get_pull", R"({"data": {"repository": {"pullRequest": [1]}}})"},
      {"/list_pull_requests", R"({"data": {}})"},
      {"/list_pull_requests", json::serialize(gql_page("pullRequests", {7}))},
  };
  for (const auto& c : cases) {
    fake_.clear();
    // The scripted status is 200, so the transport gives no sign of failure and the 502 can come
    // only from looking at the shape of the answer.
    fake_.reply("POST", "/graphql", kivo::testing::GithubReply{200, c.answer, {}});
    // One of two bodies fits every row. The list routes ignore the number they do not know, so the
    // choice depends only on whether the path contains "pull".
    const std::string body = std::string(c.route).find("pull") != std::string::npos
                                 ? R"({"owner": "o", "repo": "r", "pull_number": 5})"
                                 : R"({"owner": "o", "repo": "r", "issue_number": 5})";
    const Answer answer = post(c.route, body);
    EXPECT_EQ(answer.status, 502) << c.route << " " << c.answer << ": " << answer.body;
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the detail begins with the text.
    EXPECT_EQ(answer.detail().rfind("GitHub data failed validation", 0), 0u)
        << c.route << " " << c.answer << ": " << answer.detail();
  }
}

TEST_F(GithubIssueRoutesTest, CommentsArePagedFromTheCacheAndKeepGithubsReactionKeys) {
  // GitHub's comments are scripted oldest first, with an empty page behind them, so the
  // newest-first answer below must come from sorting on this side.
  fake_.reply("GET", "/repos/o/r/issues/7/comments",
              json_reply(200, json::array{comment(1, "2024-01-01T00:00:00Z"),
                                          comment(2, "2024-01-02T00:00:00Z"),
                                          comment(3, "2024-01-03T00:00:00Z")}));
  fake_.reply("GET", "/repos/o/r/issues/7/comments", json_reply(200, json::array{}));
  Answer answer = post("/list_issues_comments",
                       R"({"owner": "o", "repo": "r", "issue_number": 7, "per_page": 2})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::int64_t> ids;
  for (const auto& c : answer.data().as_array()) ids.push_back(c.at("id").as_int64());
  // By default the newest come first, so of the three comments page 1 with two entries holds 3 and
  // 2. Three entries at two a page make two pages, hence has_next is true.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 2}));  // newest first
  EXPECT_EQ(answer.body.at("meta"),
            json::parse(R"({"page": 1, "limit": 2, "total": 3, "total_page": 2,
                            "has_next": true, "has_prev": false})"));
  const json::object& reactions = answer.data().at(0).at("reactions").as_object();
  EXPECT_EQ(reactions.at("+1"), 2);
  EXPECT_EQ(reactions.at("-1"), 1);
  EXPECT_EQ(reactions.at("total_count"), 3);
  // The number of calls for the first listing is remembered and not fixed, so the next step checks
  // only that no further call was made, however many the fetch took.
  const std::size_t fetched = fake_.requests().size();

  // The second page comes from the group's cache.
  answer = post("/list_issues_comments", R"({"owner": "o", "repo": "r", "issue_number": 7,
      "per_page": 2, "page": 2, "order_by": "created_at", "direction": "asc"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(fake_.requests().size(), fetched);
  // Ascending order is 1, 2, 3, so the second page of two holds comment 3; in descending order it
  // would hold comment 1. Order and page are thus applied to the cached comments and need no new
  // fetch.
  EXPECT_EQ(answer.data().at(0).at("id"), 3);
  EXPECT_EQ(answer.body.at("meta").at("has_prev"), true);

  fake_.clear();
  fake_.reply("POST", "/repos/o/r/issues/7/comments",
              json_reply(201, comment(4, "2024-01-04T00:00:00Z")));
  // In this raw string the JSON text has two backslashes, so the caller sends a backslash followed
  // by an n. GitHub must receive a real line break, which is what the expected body parses to.
  answer = post("/add_issue_comment",
                R"({"owner": "o", "repo": "r", "issue_number": 7, "body": "one\\ntwo"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const GithubRequest sent = only_request();
  EXPECT_EQ(sent.json(), json::parse(R"({"body": "one\ntwo"})"));
  // The full media type is asked for when a comment is added. The answer must keep "-1" as its
  // key, and the check for "_1" guards against a conversion to snake case that would rewrite it.
  EXPECT_EQ(sent.header("Accept"), "application/vnd.github.full+json");
  EXPECT_EQ(answer.data().at("reactions").at("-1"), 1);
  EXPECT_FALSE(answer.data().at("reactions").as_object().contains("_1"));
}

TEST_F(GithubIssueRoutesTest, GithubSearchKeepsItemsAndTotalOnly) {
  // Missing parts are treated differently: without items the data is an empty list, but without
  // total_count the total is null and not 0, so a caller can tell an unknown total from none
  // found. The incomplete_results flag is dropped.
  const struct {
    const char* path;
    const char* qualifier;
    const char* answer;
    const char* data;
    const char* meta;
  } cases[] = {
      {"/github_search_issue", "is:issue",
       R"({"total_count": 2, "incomplete_results": false, "items": [{"number": 1}, {"number": 2}]})",
       R"([{"number": 1}, {"number": 2}])", R"({"total": 2})"},
      {"/github_search_pr", "is:pr", R"({"total_count": 0})", "[]", R"({"total": 0})"},
      {"/github_search_issue", "is:issue", R"({"incomplete_results": true})", "[]",
       R"({"total": null})"},
      {"/github_search_pr", "is:pr", R"({"items": [{"number": 8}]})", R"([{"number": 8}])",
       R"({"total": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.answer);
    fake_.clear();
    fake_.reply("GET", "/search/issues", json_reply(200, json::parse(c.answer)));
    const Answer answer = post(c.path, R"({"query": "repo:o/r crash", "sort": null, "page": 2})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.data(), json::parse(c.data));
    EXPECT_EQ(answer.body.at("meta"), json::parse(c.meta));
    const GithubRequest sent = only_request();
    // The caller's query is put in parentheses before the qualifier is added. Without them a query
    // such as "a OR b" would tie the qualifier to b alone and let other kinds of items through.
    EXPECT_EQ(query_value(sent, "q"), std::string("(repo:o/r crash) AND ") + c.qualifier);
    // A null sort is left out of the query string altogether, while order and per_page go out with
    // their defaults.
    EXPECT_EQ(query_value(sent, "sort"), "<absent>");
    EXPECT_EQ(query_value(sent, "order"), "desc");
    EXPECT_EQ(query_value(sent, "page"), "2");
    EXPECT_EQ(query_value(sent, "per_page"), "30");
  }
  fake_.clear();
  fake_.reply("GET", "/search/issues", json_reply(200, json::parse(R"({"items": []})")));
  ASSERT_EQ(post("/github_search_issue",
                 R"({"query": "x", "sort": "reactions-+1", "order": "asc", "per_page": 100})")
                .status,
            200);
  const GithubRequest sent = only_request();
  // Form decoding commonly reads a bare plus sign as a space, so this value shows that the plus
  // survives the trip through the query string.
  EXPECT_EQ(query_value(sent, "sort"), "reactions-+1");
  EXPECT_EQ(query_value(sent, "order"), "asc");
  EXPECT_EQ(query_value(sent, "per_page"), "100");
}

// Runs everything inline. With `worker` the probe finds one and chords are recorded and never
// end (the search goes on in the background); without, the search runs inline.
class TestQueue : public kivo::taskq::InlineTaskQueue {
 public:
  using InlineTaskQueue::InlineTaskQueue;
  // Switches both overrides at once, so the probe and the chord agree on whether a worker exists.
  // It is off by default, which means that searches finish within the request.
  bool worker = false;
  // Holds the final step of each chord started while worker is on; tests read from its arguments
  // what the search was run with.
  std::vector<kivo::taskq::Signature> chord_bodies;

  std::vector<kivo::taskq::Json> ping(std::chrono::milliseconds) override {
    // An empty list means that no worker answered. The timeout is ignored, so the probe costs no
    // waiting time.
    if (!worker) return {};
    return {json::object{{"worker", "test"}}};
  }
  kivo::taskq::AsyncResult chord(const std::vector<kivo::taskq::Signature>& header,
                                 const kivo::taskq::Signature& body) override {
    // Without a worker the base class runs header and body inline and a finished result comes
    // back. With one, just the body is noted and the header tasks are not run at all, so such a
    // search makes no progress.
    if (!worker) return InlineTaskQueue::chord(header, body);
    chord_bodies.push_back(body);
    return kivo::taskq::AsyncResult("never", std::make_shared<Never>());
  }

 private:
  // A result that never arrives. Returning nothing at once, even from wait_for, keeps a test from
  // sitting out the timeout.
  struct Never : kivo::taskq::ResultSource {
    std::optional<kivo::taskq::TaskOutcome> fetch(const std::string&) override {
      return std::nullopt;
    }
    std::optional<kivo::taskq::TaskOutcome> wait_for(const std::string&,
                                                     std::chrono::milliseconds) override {
      return std::nullopt;
    }
  };
};

json::object raw_issue(int number, const char* created) {
  // This is the REST form of an issue, with user, html_url and snake-case times, unlike the
  // GraphQL form of issue_node. Both times are equal, so a date filter gives the same outcome
  // whichever of them it looks at.
  return json::object{{"number", number},
                      {"title", "issue " + std::to_string(number)},
                      {"user", {{"login", "octo-cat"}}},
                      {"state", "open"},
                      {"labels", json::array{{{"name", "bug"}, {"color", "f00"}}}},
                      {"html_url", "https://github.com/o/a/issues/" + std::to_string(number)},
                      {"created_at", created},
                      {"updated_at", created}};
}

// Adds what the multi-repository searches need to the base fixture: registered tasks, a queue that
// runs them inline, and one repository, "o/a", with two issues and one pull request. The base
// constructor has already served the plugin when this one runs.
class GithubSearchRoutesTest : public GithubIssueRoutesTest {
 protected:
  GithubSearchRoutesTest() {
    register_github_tasks();
    // The queue gets the host's own cache, so tasks and routes see the same entries. The
    // encryption key is made of 32 equal characters and is good for tests only.
    queue_ = std::make_shared<TestQueue>(kivo::taskq::TaskServices{
        host_.cache, nullptr,
        std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'))});
    // The current queue is set for the whole process and not for this object, which is why the
    // destructor has to take it out again before the next test.
    kivo::taskq::set_current_queue(queue_);
    fake_.reply("GET", "/repos/o/a", json_reply(200, json::object{{"full_name", "o/a"}}));
    // One issue is from January and one from February, so a search that ends on 31 January must
    // return just the first.
    fake_.reply("GET", "/repos/o/a/issues",
                json_reply(200, json::array{raw_issue(1, "2024-01-05T10:00:00Z"),
                                            raw_issue(2, "2024-02-05T10:00:00Z")}));
    // A pull request is built from the issue form plus the two members that matter here:
    // merged_at, which makes it count as merged, and draft.
    json::object merged = raw_issue(10, "2024-01-06T10:00:00Z");
    merged["merged_at"] = "2024-01-07T10:00:00Z";
    merged["draft"] = false;
    fake_.reply("GET", "/repos/o/a/pulls", json_reply(200, json::array{merged}));
  }
  ~GithubSearchRoutesTest() override { kivo::taskq::set_current_queue(nullptr); }

  std::shared_ptr<TestQueue> queue_;
};

TEST_F(GithubSearchRoutesTest, ResultsAtHandAreTrimmedToTheResponseFieldsTheSearchRanWith) {
  // "labels.name" makes the search fetch "labels", so the trimmed answer still holds the names.
  Answer answer = post("/search_issues", R"({"repositories": ["o/a"], "since": "2024-1-1",
      "until": "2024-1-31", "response_fields": ["number", "labels.name", "labels.color"]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Issue 2 was created on 5 February and falls outside the range. Labels are reduced to their
  // names in the result, so "labels.name" leaves the list ["bug"] and "labels.color" finds nothing
  // to add.
  EXPECT_EQ(answer.data(), json::parse(R"([{"number": 1, "labels": ["bug"]}])"));
  EXPECT_TRUE(answer.body.at("meta").is_object());

  // With a start day the merged filter is allowed. The pull request was created on 6 January and
  // merged on the 7th, so it lies within the range by either date.
  answer = post("/search_pull_requests", R"({"repositories": ["o/a"], "merged": true,
      "since": "2024-1-1", "response_fields": ["number", "labels.name"]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.data(), json::parse(R"([{"number": 10, "labels": ["bug"]}])"));
  EXPECT_TRUE(answer.body.at("meta").is_object());
  // Confirms that both answers came from the inline path: a chord is noted only when a worker is
  // reported.
  EXPECT_TRUE(queue_->chord_bodies.empty());
}

TEST_F(GithubSearchRoutesTest, BackgroundSearchesAnswerTheProcessingMarker) {
  queue_->worker = true;
  // Fields given by the caller win over response_fields, and an empty list counts as not given.
  // Otherwise the field list is made from the first part of each response field, so "labels.name"
  // and "labels.color" give one "labels". In the rows that have a field list, "url" is added at
  // the end.
  const struct {
    const char* path;
    const char* body;
    const char* fields;  // what the search runs with
  } cases[] = {
      {"/search_issues", R"({"repositories": ["o/a"]})", "null"},
      {"/search_issues",
       R"({"repositories": ["o/a"], "response_fields": ["title", "labels.name", "labels.color"]})",
       R"(["title", "labels", "url"])"},
      {"/search_issues",
       R"({"repositories": ["o/a"], "fields": ["state"], "response_fields": ["number"]})",
       R"(["state", "url"])"},
      {"/search_issues",
       R"({"repositories": ["o/a"], "fields": [], "response_fields": ["html_url"]})",
       R"(["html_url", "url"])"},
      {"/search_pull_requests", R"({"repositories": ["o/a"], "fields": ["title"]})",
       R"(["title", "url"])"},
      {"/search_pull_requests",
       R"({"repositories": ["o/a"], "response_fields": ["draft", "author.login"]})",
       R"(["draft", "author", "url"])"},
      {"/search_pull_requests",
       R"({"repositories": ["o/a"], "fields": ["title"], "response_fields": []})",
       R"(["title", "url"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The queue lives for the whole test, so chords of the previous row have to go before the
    // count of one below means anything.
    queue_->chord_bodies.clear();
    const Answer answer = post(c.path, c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(queue_->chord_bodies.size(), 1u);
    // The field list is the first argument of the chord's final step, so moving that task's
    // parameters breaks this line. For the row marked "null" only the single chord is checked and
    // not the argument.
    const json::value& ran_with = queue_->chord_bodies[0].args.at(0);
    if (std::string(c.fields) != "null") {
      EXPECT_EQ(ran_with, json::parse(c.fields));
    }
    EXPECT_TRUE(answer.body.at("meta").is_null());
    // The marker is not trimmed to response_fields: they are meant for the finished data.
    EXPECT_EQ(answer.data(), json::parse(R"({"is_processing": true})"));
  }
}

TEST(GithubSearchFields, ResponseFieldsGiveTheFieldListByFirstSegment) {
  using Fields = std::optional<std::vector<std::string>>;
  // The helper is called directly here, and its results hold no "url", so that field is added at a
  // later step. Two rows look alike but differ: no fields with an empty response list stays unset,
  // while an empty field list without response fields stays an empty list. Names are not checked
  // here, so "html_url" passes through although the fields member of a request refuses it.
  const struct {
    Fields fields;
    Fields response_fields;
    Fields expected;
  } cases[] = {
      {std::nullopt, std::vector<std::string>{"number", "title"},
       std::vector<std::string>{"number", "title"}},
      {std::vector<std::string>{},
       std::vector<std::string>{"labels.name", "number", "labels.color"},
       std::vector<std::string>{"labels", "number"}},
      {std::vector<std::string>{"state"}, std::vector<std::string>{"number"},
       std::vector<std::string>{"state"}},
      {std::nullopt, std::vector<std::string>{}, std::nullopt},
      {std::vector<std::string>{}, std::nullopt, std::vector<std::string>{}},
      {std::nullopt, std::vector<std::string>{"html_url"}, std::vector<std::string>{"html_url"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routes::search_fields(c.fields, c.response_fields), c.expected);
}

}  // namespace
}  // namespace kivo::github
