// The Copilot plugin over HTTP: its routes mounted on a real web server, a real host store,
// and the GitHub stand-in behind GITHUB_API_URL.
#include "kivo_server_plugins/github_copilot_analytics/plugin.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "kivo_server_plugins/github_copilot_analytics/routes/copilot.h"
#include "platform/http_client/client.h"
#include "platform/record/record.h"
#include "platform/web/server.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_copilot/fake_copilot.h"

namespace kivo::github_copilot_analytics {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using Caller = TestHost::Caller;
using kivo::test_support::Answer;

// Drives the plugin through its HTTP routes and checks both what the caller gets back and what
// arrives at a fake GitHub. The fixture registers two organizations there, points the plugin's
// configuration at it and serves the routes; a test then stores integrations and calls the seat
// routes. Which stored integration is used decides both the organization in the GitHub path and
// the bearer token. Other tests pin the published descriptions and schemas, the handling of stored
// records, and the refusals, including that refused calls never reach GitHub.
constexpr const char* PREFIX = "/api/github_copilot_analytics";

// The published tool descriptions.
constexpr const char* ADD_USER_DOC =
    "Add users to GitHub Copilot subscription.\n"
    "\n"
    "Args:\n"
    "    request: The add user request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Result containing seats_added count";
constexpr const char* REMOVE_USER_DOC =
    "Remove users from GitHub Copilot subscription.\n"
    "\n"
    "Args:\n"
    "    request: The remove user request\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Result containing seats_cancelled count";
constexpr const char* GET_SEAT_INFO_DOC =
    "Get Copilot seat assignments for an organization.\n"
    "\n"
    "Args:\n"
    "    request: The seat info request (with optional pagination)\n"
    "    headers: HTTP headers\n"
    "\n"
    "Returns:\n"
    "    Dictionary containing seat assignments";

// The account goes into the text unchanged, so the same sentence also carries "None" when no
// integration exists and "Master key not supported" for a master key.
std::string missing_account(const std::string& account) {
  return "Integration does not exist: No " + account +
         " account found on github_copilot_analytics. Please integrate first.";
}

// Gives each test its own fake GitHub, with acme and globex holding one seat each, and a freshly
// built plugin. No integration is stored yet; tests that need one store it themselves.
class CopilotPluginTest : public kivo::test_support::PluginTest {
 protected:
  CopilotPluginTest() : PluginTest(true) {}
  void SetUp() override {
    ::unsetenv("KIVO_WHITELISTED_KEYS");
    github_.add_organization("acme", "ghp_acme", {"octocat"});
    github_.add_organization("globex", "ghp_globex", {"hank"});
    // Set before the plugin is built, so the fake's address is in place whether the plugin reads
    // it on construction or at the first call.
    config_->set("GITHUB_API_URL", github_.base_url());
    plugin_ = std::make_unique<GithubCopilotAnalyticsPlugin>(bundle());
    serve(*plugin_, kivo::test_support::Serving::ROUTES);
  }

  // A failed assertion can leave a test before its own unsetenv. Clearing the variable here as
  // well keeps the key list from leaking into the next test, since the environment belongs to the
  // whole process.
  void TearDown() override { ::unsetenv("KIVO_WHITELISTED_KEYS"); }

  // Stores acme first, and that order matters: a call that names no integration uses the first one
  // stored. A failed ASSERT leaves this helper, not the calling test.
  void store_both() const {
    ASSERT_EQ(store(json::object{{"github_token", "ghp_acme"}, {"organization", "acme"}}).status,
              200);
    ASSERT_EQ(
        store(json::object{{"github_token", "ghp_globex"}, {"organization", "globex"}}).status,
        200);
  }
  // Compared before and after a run of refused calls to show that none of them got through to
  // GitHub.
  std::size_t github_calls() const { return github_.requests().size(); }

  kivo::testing::FakeCopilot github_;
  std::unique_ptr<GithubCopilotAnalyticsPlugin> plugin_;
};

TEST_F(CopilotPluginTest, IdentityRoutesAndDescriptions) {
  EXPECT_EQ(plugin_->name, "github_copilot_analytics");
  EXPECT_EQ(plugin_->version, "0.1.0");
  EXPECT_EQ(plugin_->description,
            "GitHub Copilot Analytics API plugin for managing users and seats");
  EXPECT_EQ(plugin_->icon, "//github_mark.svg");

  // The management routes first, then the seat routes in their order.
  const auto routes = plugin_->router->get_routes();
  // Also guards the index below: with fewer than three routes, the unsigned routes.size() - 3
  // would wrap around.
  ASSERT_GE(routes.size(), 3u);
  EXPECT_EQ(routes.front().path, "/integrations");
  const std::vector<std::tuple<std::string, std::string, const char*>> expected = {
      {"/add_user", "add_user", ADD_USER_DOC},
      {"/remove_user", "remove_user", REMOVE_USER_DOC},
      {"/get_seat_info", "get_seat_info", GET_SEAT_INFO_DOC}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Counts from the end, so more management routes in front do not disturb the check: with 10
    // routes, i = 0, 1, 2 reads routes 7, 8 and 9.
    const auto& route = routes[routes.size() - 3 + i];
    EXPECT_EQ(route.path, std::get<0>(expected[i]));
    EXPECT_EQ(route.method, kivo::handler::HttpMethod::POST);
    EXPECT_EQ(route.handler->name(), std::get<1>(expected[i]));
    EXPECT_EQ(route.handler->doc(), std::get<2>(expected[i]));
    EXPECT_FALSE(route.handler->is_public());
    EXPECT_FALSE(route.handler->is_excluded_from_mcp());
  }
  // Spelled out a second time, so that changing the constant and the handler's text together still
  // fails.
  EXPECT_EQ(
      std::string(ADD_USER_DOC),
      "Add users to GitHub Copilot subscription.\n\nArgs:\n    request: The add user request\n"
      "    headers: HTTP headers\n\nReturns:\n    Result containing seats_added count");
  EXPECT_TRUE(std::string(REMOVE_USER_DOC).ends_with("Result containing seats_cancelled count"));
  EXPECT_TRUE(std::string(GET_SEAT_INFO_DOC)
                  .starts_with("Get Copilot seat assignments for an organization.\n"));

  // Request schemas: inherited fields first; the published texts.
  const json::object add = kivo::record::json_schema<AddUserRequest>();
  EXPECT_EQ(add.at("description"), "Request model for adding users to Copilot subscription.");
  std::vector<std::string> names;
  // Boost.JSON keeps object members in insertion order, so the names come out in the order in
  // which the schema lists them.
  for (const auto& p : add.at("properties").as_object()) names.emplace_back(p.key());
  EXPECT_EQ(names, (std::vector<std::string>{"response_fields", "response_filters",
                                             "selected_usernames"}));
  // The two inherited members stay optional.
  EXPECT_EQ(add.at("required"), (json::array{"selected_usernames"}));
  EXPECT_EQ(add.at("properties").at("selected_usernames").at("description"),
            "Array of GitHub usernames to add to Copilot subscription");
  const json::object remove = kivo::record::json_schema<RemoveUserRequest>();
  EXPECT_EQ(remove.at("description"),
            "Request model for removing users from Copilot subscription.");
  EXPECT_EQ(remove.at("properties").at("selected_usernames").at("description"),
            "Array of GitHub usernames to remove from Copilot subscription");
  const json::object seats = kivo::record::json_schema<SeatInfoRequest>();
  EXPECT_EQ(seats.at("description"), "Request model for getting Copilot seat information.");
  // With no mandatory member the key is left out altogether, rather than given as an empty array.
  EXPECT_FALSE(seats.contains("required"));
  EXPECT_EQ(seats.at("properties").at("page").at("description"),
            "Page number for pagination (optional)");
  EXPECT_EQ(seats.at("properties").at("per_page").at("description"),
            "Number of items per page (optional, default: 30)");
}

TEST_F(CopilotPluginTest, AuthSchemaOffersTheConfigurationFormOnly) {
  const Answer answer = get("/auth-schema", host_.caller);
  ASSERT_EQ(answer.status, 200) << json::serialize(answer.body);
  const json::array& schemes = answer.data().at("supported_auth_types").as_array();
  ASSERT_EQ(schemes.size(), 1u);
  EXPECT_EQ(schemes[0].at("type"), "custom");
  const json::object& schema = schemes[0].at("config").as_object();
  EXPECT_EQ(schema.at("title"), "GithubCopilotAnalyticsConfig");
  EXPECT_EQ(schema.at("description"),
            "Configuration for GitHub Copilot Analytics integration.\n\nAttributes:\n"
            "    github_token (str): GitHub Personal Access Token with manage_billing:copilot or "
            "read:org scope.\n"
            "    organization (str): GitHub organization name.");
  EXPECT_EQ(schema.at("required"), (json::array{"github_token", "organization"}));
  EXPECT_EQ(schema.at("properties").at("github_token").at("type"), "string");
  EXPECT_EQ(schema.at("properties").at("github_token").at("description"),
            "GitHub Personal Access Token with manage_billing:copilot or read:org scope");
  EXPECT_EQ(schema.at("properties").at("organization").at("description"),
            "GitHub organization name");

  // The first body asks for OAuth2 outright; the second names no auth_type at all and gets the
  // same answer.
  for (const json::value& body :
       {json::value(
            json::object{{"auth_type", "oauth2"}, {"callback_url", "https://app.example/cb"}}),
        json::value(json::object{{"callback_url", "x"}})}) {
    const Answer oauth = post("/integrations", body);
    EXPECT_EQ(oauth.status, 501);
    EXPECT_EQ(oauth.detail(),
              "OAuth2 authorization not supported by this plugin. Provide a custom configuration "
              "with GitHub token "
              "and organization instead.");
  }
  // Called directly on the plugin, so the exception itself is seen and not an HTTP status made
  // from it.
  EXPECT_THROW(plugin_->success_authorize_callback({}), kivo_core::NotImplementedError);
}

TEST_F(CopilotPluginTest, StoringAConfiguration) {
  // The blanks around both values show that nothing is trimmed, and the extra member that an
  // unknown key does not make the form invalid.
  const Answer stored =
      store(json::object{{"github_token", " ghp_acme "}, {"organization", " acme "}, {"extra", 1}});
  ASSERT_EQ(stored.status, 200) << json::serialize(stored.body);
  EXPECT_EQ(stored.data().at("success"), true);
  const json::object& result = stored.data().at("result").as_object();
  EXPECT_EQ(result.at("user_identifier"), " acme ");
  EXPECT_FALSE(result.at("integration_id").as_string().empty());

  // Stored exactly as sent, the extra key nowhere.
  const Answer record = get("/integrations/%20acme%20", host_.caller);
  ASSERT_EQ(record.status, 200) << json::serialize(record.body);
  EXPECT_EQ(record.data().at("id"), result.at("integration_id"));
  EXPECT_EQ(record.data().at("connector"), "github_copilot_analytics");
  // The path segment %20acme%20 decodes to the identifier with both its blanks, which is how the
  // record was found.
  EXPECT_EQ(record.data().at("user_identifier"), " acme ");
  EXPECT_EQ(record.data().at("auth_string"), " ghp_acme ");
  EXPECT_EQ(record.data().at("auth_scopes"), json::array());
  EXPECT_EQ(record.data().at("client_id"), json::value(host_.caller.client_id));
  // Searching the serialized record finds the key or a value containing it at any depth.
  EXPECT_EQ(json::serialize(record.data()).find("extra"), std::string::npos);

  // An empty token is valid (GitHub judges it); an empty organization names no path.
  EXPECT_EQ(store(json::object{{"github_token", ""}, {"organization", "acme-2"}}).status, 200);

  // The same organization twice: the store refuses, wrapped in the plugin's message.
  const Answer twice = store(json::object{{"github_token", "x"}, {"organization", " acme "}});
  // The token differs from the stored one, so it is the organization, blanks included, that makes
  // this a duplicate.
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.detail().starts_with("Failed to create GitHub Copilot Analytics integration: "))
      << twice.detail();

  // Invalid forms: the record's validation errors, nothing stored.
  struct Case {
    // A form to send, and the member that the first validation error has to point at.
    json::object configuration;
    std::string field;
  };
  const Case invalid[] = {
      {json::object{{"github_token", "t"}}, "organization"},
      {json::object{{"organization", "o"}}, "github_token"},
      {json::object{{"github_token", 5}, {"organization", "o"}}, "github_token"},
      {json::object{{"github_token", "t"}, {"organization", ""}}, "organization"}};
  // In order: organization missing, token missing, a number where a string belongs, and an empty
  // organization. The last differs from the token, which may be empty.
  for (const auto& c : invalid) {
    const Answer refused = store(c.configuration);
    EXPECT_EQ(refused.status, 422) << json::serialize(c.configuration);
    // Just the last element of loc is compared; the path leading to it is left open.
    EXPECT_EQ(refused.body.at("detail").at(0).at("loc").as_array().back(), json::value(c.field));
  }
  // Two of the refused forms named the organization "o", so a record left behind by either would
  // show up here.
  EXPECT_EQ(get("/integrations/o", host_.caller).data().at("success"), false);

  // The caller is identified before the form is read.
  Caller stranger = host_.caller;
  stranger.api_key = "no-such-client";
  // The empty form would earn a 422 if it were read; getting 401 shows that the client check comes
  // first.
  const Answer unknown = store(json::object{}, stranger);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.detail(), "Not a valid client (are you using a master key?)");
}

TEST_F(CopilotPluginTest, ManagingIntegrations) {
  // This client can store, update and delete integrations but not read them, as the refusal below
  // shows.
  const Caller other = host_.add_caller("client-b", false);
  EXPECT_EQ(get("/integration-exists", other).data(), (json::object{{"has_integration", false}}));
  ASSERT_EQ(
      store(json::object{{"github_token", "ghp_acme"}, {"organization", "acme"}}, other).status,
      200);
  EXPECT_EQ(get("/integration-exists", other).data(), (json::object{{"has_integration", true}}));

  // A client that may not read integrations gets no record, even an existing one.
  EXPECT_EQ(get("/integrations/acme", other).data(),
            (json::object{{"success", false},
                          {"error", "Client is not authorized to get integrations"}}));
  // The default caller may read records, so the answer is about the missing account and not about
  // authorization.
  EXPECT_EQ(get("/integrations/nope", host_.caller).data(),
            (json::object{{"success", false}, {"error", missing_account("nope")}}));

  // Updating and deleting an unknown integration give the same answer, inside a normal data body.
  const json::object missing{{"success", false}, {"error", missing_account("nope")}};
  EXPECT_EQ(post("/integrations/nope", json::object{}, other).data(), missing);
  EXPECT_EQ(call("DELETE", "/integrations/nope", nullptr, other).data(), missing);
  EXPECT_EQ(post("/integrations/acme", json::object{}, other).data(),
            (json::object{{"success", true}}));
  EXPECT_EQ(call("DELETE", "/integrations/acme", nullptr, other).data(),
            (json::object{{"success", true}}));
  // Back to the answer from the start of the test: the deletion really removed the client's one
  // integration.
  EXPECT_EQ(get("/integration-exists", other).data(), (json::object{{"has_integration", false}}));
}

TEST_F(CopilotPluginTest, SeatRoutesActOnTheStoredOrganization) {
  store_both();

  // The default integration is the first stored one.
  const Answer added =
      post("/add_user", json::object{{"selected_usernames", json::array{"mona", "hubot"}}});
  ASSERT_EQ(added.status, 200) << json::serialize(added.body);
  // Compares the whole body, so the envelope is pinned too: the result under data, and a meta that
  // is present but null.
  EXPECT_EQ(added.body,
            (json::object{{"data", json::object{{"seats_created", 2}}}, {"meta", nullptr}}));
  EXPECT_EQ(github_.requests().back().header("Authorization"), "Bearer ghp_acme");
  // The set is octocat from SetUp plus the two names just added.
  EXPECT_EQ(github_.seats("acme"), (std::set<std::string>{"hubot", "mona", "octocat"}));

  // x-kivo-integration picks the other organization and its token.
  const Answer removed =
      post("/remove_user", json::object{{"selected_usernames", json::array{"hank"}}},
           kivo::http::Headers{{"x-kivo-integration", "globex"}});
  ASSERT_EQ(removed.status, 200) << json::serialize(removed.body);
  EXPECT_EQ(removed.data(), (json::object{{"seats_cancelled", 1}}));
  EXPECT_EQ(github_.requests().back().method, "DELETE");
  EXPECT_EQ(github_.requests().back().target, "/orgs/globex/copilot/billing/selected_users");
  EXPECT_EQ(github_.requests().back().header("Authorization"), "Bearer ghp_globex");
  // hank held the one globex seat, so removing him leaves the set empty.
  EXPECT_TRUE(github_.seats("globex").empty());

  // An empty list goes to GitHub as it is; an extra organization member is ignored.
  EXPECT_EQ(post("/add_user",
                 json::object{{"selected_usernames", json::array{}}, {"organization", "globex"}})
                .data(),
            (json::object{{"seats_created", 0}}));
  // The body named globex, yet the call went to acme: the organization comes from the stored
  // integration, never from the request body.
  EXPECT_EQ(github_.requests().back().target, "/orgs/acme/copilot/billing/selected_users");
  EXPECT_EQ(json::parse(github_.requests().back().body),
            (json::object{{"selected_usernames", json::array{}}}));

  // Seat listing: no query without paging, GitHub's answer unchanged, trimmed on request.
  const Answer listed = post("/get_seat_info", json::object{});
  ASSERT_EQ(listed.status, 200) << json::serialize(listed.body);
  EXPECT_EQ(github_.requests().back().target, "/orgs/acme/copilot/billing/seats");
  // Three seats because of the add at the top of this test: octocat, mona and hubot. Moving that
  // call would change the count.
  EXPECT_EQ(listed.data().at("total_seats"), 3);
  EXPECT_EQ(listed.data().at("seats").as_array().size(), 3u);
  const Answer paged = post(
      "/get_seat_info",
      json::object{{"page", 2}, {"per_page", 50}, {"response_fields", json::array{"total_seats"}}});
  ASSERT_EQ(paged.status, 200) << json::serialize(paged.body);
  // Just the two paging members become query parameters, page first. response_fields stays out of
  // the URL and is applied to the answer instead.
  EXPECT_EQ(github_.requests().back().target,
            "/orgs/acme/copilot/billing/seats?page=2&per_page=50");
  // The total counts the organization's seats and not those on the page, so it is still 3 with
  // page 2 and 50 per page.
  EXPECT_EQ(paged.data(), (json::object{{"total_seats", 3}}));
}

TEST_F(CopilotPluginTest, RefusedCallsReachNoGitHub) {
  store_both();
  // Taken after the integrations are stored, so the comparison at the end covers the refused calls
  // alone.
  const std::size_t before = github_calls();

  // Bodies the records refuse.
  for (const json::value& body :
       {json::value(json::object{}), json::value(json::object{{"selected_usernames", "mona"}}),
        json::value(json::object{{"selected_usernames", json::array{1}}})}) {
    // The list is missing, is a plain string, or holds a number: each fails validation before an
    // integration is looked up.
    EXPECT_EQ(post("/add_user", body).status, 422) << json::serialize(body);
  }
  EXPECT_EQ(post("/get_seat_info", json::object{{"page", "two"}}).status, 422);

  // No integration for the named organization: its name in the message; none at all: "None".
  const Answer unknown = post("/get_seat_info", json::object{},
                              kivo::http::Headers{{"x-kivo-integration", "initech"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), missing_account("initech"));
  // A new client has no stored integration, so there is no first one to fall back on and no name
  // for the message.
  const Caller fresh = host_.add_caller("client-c", false);
  const Answer none = post("/get_seat_info", json::object{}, fresh);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.detail(), missing_account("None"));

  // Master keys are refused before the host is asked; entries are trimmed, the key is not.
  ::setenv("KIVO_WHITELISTED_KEYS", "other, master-1", 1);
  // The list "other, master-1" is split at the comma and the blank dropped, so this key matches
  // its second entry. The valid token does not help it.
  const Caller master{"master-1", host_.caller.token, {}, {}};
  const Answer refused = post("/get_seat_info", json::object{}, master);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.detail(), missing_account("Master key not supported"));
  // (HTTP drops a header's leading blank, so the padded key is handed over directly.)
  ExposedDefaultHeaders padded;
  // With its leading blank the key does not equal the entry "master-1", so it is treated as an
  // ordinary client key, which the host does not know.
  padded.x_api_key = " master-1";
  padded.authorization = "Bearer " + host_.caller.token;
  // Unlike the 404 for a master key, an unknown client shows up here as an exception, because no
  // HTTP layer lies between.
  EXPECT_THROW(plugin_->routes->_get_auth_and_organization(padded),
               kivo_core::InvalidClientException);
  ::unsetenv("KIVO_WHITELISTED_KEYS");

  // A bad bearer token.
  Caller unsigned_caller = host_.caller;
  // The client key is still valid, so the 401 comes from the token alone.
  unsigned_caller.token = "forged";
  EXPECT_EQ(post("/get_seat_info", json::object{}, unsigned_caller).status, 401);
  // Covers every call above, whether refused for its body, its integration, its key or its token.
  EXPECT_EQ(github_calls(), before);
}

TEST_F(CopilotPluginTest, GitHubRefusalsReachTheCaller) {
  // Storing succeeds although the fake knows neither this token nor, in the next line, the
  // organization: neither is checked with GitHub until a seat route uses them.
  ASSERT_EQ(store(json::object{{"github_token", "revoked"}, {"organization", "acme"}}).status, 200);
  ASSERT_EQ(store(json::object{{"github_token", "x"}, {"organization", "gone"}}).status, 200);

  const Answer bad_token = post("/get_seat_info", json::object{});
  // GitHub's 401 is about the stored token and reaches the caller as 502, which keeps it apart
  // from the 401 given when the caller's own key or token is refused.
  EXPECT_EQ(bad_token.status, 502);
  EXPECT_EQ(bad_token.detail(), "GitHub API answered 401: Bad credentials");
  const Answer no_org = post("/add_user", json::object{{"selected_usernames", json::array{"a"}}},
                             kivo::http::Headers{{"x-kivo-integration", "gone"}});
  // GitHub's 404 keeps its status, the same one a missing integration gives; the detail text tells
  // the two apart.
  EXPECT_EQ(no_org.status, 404);
  EXPECT_EQ(no_org.detail(), "GitHub API answered 404: Not Found");
}

}  // namespace
}  // namespace kivo::github_copilot_analytics
