// The ACI.dev app plugins served as `kivo serve` serves them, against the loopback platform.
#include "kivo_server_plugins/acidev/plugin.h"

#include <set>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "kivo_server_plugins/common/helper/integration.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_acidev/fake_acidev.h"

namespace kivo::acidev {
namespace {

namespace json = boost::json;
using kivo::test_support::Answer;
using kivo::test_support::Serving;
using kivo::test_support::TestHost;
using kivo::testing::FakeAcidev;

// Gives the decoded value of the first parameter with this key, or an empty string when there is
// none.
std::string query_value(const std::string& url, std::string_view key) {
  auto parsed = boost::urls::parse_uri_reference(url);
  for (const auto& p : parsed->params())
    if (p.key == key) return p.value;
  return {};
}

// The first field is the connector name used in routes and records, the second the platform's
// spelling used in its API. APP2GO has no logo, which covers the optional field.
const AcidevApp MY_APP{"my_app", "MY_APP", "Notes of the team", "https://logos.example/my_app.svg"};
const AcidevApp APP2GO{"app2go", "App2Go", "Trips on the go", std::nullopt};

// Outlives the fixture's serving handler, whose background route registration reads the plugins.
struct AcidevParts {
  FakeAcidev fake_;
  std::vector<std::unique_ptr<AcidevServerPlugin>> plugins_;  // every one started stays served
};

// Base classes are built in the order listed and destroyed in reverse. AcidevParts therefore has
// to come before PluginTest, so that the plugins and the fake platform are still there while the
// serving side shuts down.
class AcidevPluginTest : protected AcidevParts, public kivo::test_support::PluginTest {
 protected:
  AcidevPluginTest() {
    for (auto& app : kivo::testing::sample_acidev_apps()) fake_.add_app(std::move(app));
    // The settings are in place before start() builds a plugin from the bundle. KIVO_API_URL names
    // the test's own server, so the callback address given to the platform leads back here.
    config_->set("ACIDEV_API_KEY", FakeAcidev::API_KEY);
    config_->set("ACIDEV_BASE_URL", fake_.base_url());
    config_->set("KIVO_API_URL", base_url_);
  }

  AcidevServerPlugin& start(const AcidevApp& app) {
    // The vector holds pointers, so a reference returned by an earlier start() stays valid when
    // another plugin is added and the vector grows.
    plugins_.push_back(std::make_unique<AcidevServerPlugin>(bundle(), app));
    AcidevServerPlugin& plugin = *plugins_.back();
    // Tools are loaded before serving, so the plugin's functions are known when it is handed to
    // the server.
    plugin.ensure_tools_loaded();
    serve(plugin, Serving::HOST);
    return plugin;
  }

  // Builds the headers for tests that call a plugin method directly, without an HTTP request to
  // carry them.
  kivo::handler::ExposedDefaultHeaders headers_of(const TestHost::Caller& caller) const {
    kivo::handler::ExposedDefaultHeaders h;
    h.x_api_key = caller.api_key;
    h.authorization = "Bearer " + caller.token;
    return h;
  }

  // A caller of a new client whose user has this identifier.
  TestHost::Caller caller_named(const std::string& identifier) {
    // The order matters: the new client's key is needed to create the user, and the user to create
    // the token.
    auto created = host_.store.admin_service->create_client(identifier + "-client", false);
    auto user = host_.store.create_user_service->create_user(created.api_key, identifier);
    return {created.api_key, host_.store.create_token_service->create_token(user).token,
            created.client.id, user.id};
  }

  // Rebuilds the owner id the platform sees, the record's identifier plus the first eight
  // characters of the user id. It uses the host's caller, so it does not fit records of another
  // user.
  std::string owner_of(const std::string& user_identifier) const {
    return user_identifier + "-" + host_.caller.user_id.substr(0, 8);
  }

  // Links the no-auth app for the host's caller; its user identifier.
  std::string link_no_auth() {
    const Answer a = post("/integrations", json::object{{"auth_type", "oauth2"},
                                                        {"callback_url", "https://c.example"}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(a.status, 200) << json::serialize(a.body);
    const auto records = host_.store.third_party_integration_service->get_integrations(
        host_.caller.client_id, host_.caller.user_id, "my_app");
    // The last record is taken as the one just made, which relies on the records being listed in
    // order of creation when a test links twice.
    return records.empty() ? std::string() : records.back().user_identifier;
  }
};

TEST(AcidevOwnerIds, SplitAndRebuild) {
  // Only the first eight characters of the user id are appended; a shorter one such as "3f2a" is
  // used whole.
  EXPECT_EQ(AcidevServerPlugin::_construct_user_linked_id("ops-team-QZKM",
                                                          "3f2a9c1e-0000-4000-8000-000000000001"),
            "ops-team-QZKM-3f2a9c1e");
  EXPECT_EQ(AcidevServerPlugin::_construct_user_linked_id("u-ABCD", "3f2a"), "u-ABCD-3f2a");
  // Going back, the text after the last dash is cut off, so dashes inside the identifier survive.
  // Without a dash the text is returned as it is.
  EXPECT_EQ(AcidevServerPlugin::_get_user_identifier("ops-team-QZKM-3f2a9c1e"), "ops-team-QZKM");
  EXPECT_EQ(AcidevServerPlugin::_get_user_identifier("plain"), "plain");
}

TEST(AcidevOwnerIds, SuffixesAreFourLettersFromTheWholeAlphabet) {
  std::set<char> seen;
  // 2000 draws give 8000 letters. With even odds the chance of missing one of the 26 is
  // vanishingly small, so a failure points to a letter that cannot be drawn, such as an end of the
  // range left out.
  for (int i = 0; i < 2000; ++i) {
    const std::string s = AcidevServerPlugin::generate_random_suffix();
    ASSERT_EQ(s.size(), 4u);
    for (char c : s) {
      ASSERT_TRUE(c >= 'A' && c <= 'Z') << s;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 26u);
}

TEST_F(AcidevPluginTest, OwnerIdIsIdentifierSuffixAndUserIdPrefix) {
  auto& plugin = start(MY_APP);
  const auto ops = caller_named("ops-team");
  // A fixed suffix replaces the random one so the whole id can be compared. The last part comes
  // from the user id of ops, the caller in the headers, and not from the host's caller.
  plugin.suffix_source = [] { return std::string("QZKM"); };
  EXPECT_EQ(plugin._generate_user_linked_id(headers_of(ops)),
            "ops-team-QZKM-" + ops.user_id.substr(0, 8));
}

TEST_F(AcidevPluginTest, SuffixesTakenByTheCallersRecordsAreRedrawn) {
  auto& plugin = start(MY_APP);
  // The host caller's identifier is client-a-user, so this record makes the suffix AAAA taken for
  // it.
  store_record("my_app", "client-a-user-AAAA", "");
  store_record("other", "client-a-user-BBBB", "");  // another connector does not count
  // AAAA is drawn and refused twice, then BBBB is accepted because its record belongs to another
  // connector: three draws in all.
  std::vector<std::string> draws{"AAAA", "AAAA", "BBBB"};
  std::size_t drawn = 0;
  plugin.suffix_source = [&] { return draws[drawn++]; };
  EXPECT_EQ(plugin._generate_user_linked_id(headers_of(host_.caller)),
            owner_of("client-a-user-BBBB"));
  EXPECT_EQ(drawn, 3u);

  // This source never gives a free suffix. The search must stop at MAX_SUFFIX_DRAWS and throw
  // rather than loop for ever, and the counter shows that it makes exactly that many draws.
  int endless = 0;
  plugin.suffix_source = [&] {
    ++endless;
    return std::string("AAAA");
  };
  try {
    plugin._generate_user_linked_id(headers_of(host_.caller));
    FAIL() << "no error";
  } catch (const kivo_core::UnauthorizedException& e) {
    EXPECT_EQ(e.message(), "Error generating user linked id: no unused suffix after 1000 draws");
  }
  EXPECT_EQ(endless, AcidevServerPlugin::MAX_SUFFIX_DRAWS);
}

TEST_F(AcidevPluginTest, ToolKeysAreTheLastPieceLowerCasedAndLaterFunctionsWin) {
  const auto fn = [](const char* name) {
    return json::object{{"name", name},
                        {"description", std::string("does ") + name},
                        {"input_schema", json::object{{"type", "object"}}}};
  };
  // The key is the part after the last "__" in lower case: KEYS__A__Deep gives "deep", and PLAIN,
  // which has no separator, gives "plain". KEYS__Dup and KEYS__DUP both give "dup", so the later
  // definition replaces the earlier one.
  fake_.add_app({"KEYS",
                 std::nullopt,
                 std::nullopt,
                 {"no_auth"},
                 {fn("KEYS__A__Deep"), fn("PLAIN"), fn("KEYS__Dup"), fn("KEYS__DUP")}});
  auto& plugin = start({"keys", "KEYS", std::nullopt, std::nullopt});
  const json::object tools = plugin.tools();
  std::vector<std::string> keys;
  for (const auto& [k, v] : tools) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deep", "plain", "dup"}));
  EXPECT_EQ(tools.at("dup"), fn("KEYS__DUP"));
  // The definition keeps the platform's full name, as the shortened key is not enough to name the
  // function to the platform.
  EXPECT_EQ(tools.at("deep").at("name"), "KEYS__A__Deep");
}

TEST_F(AcidevPluginTest, NoAuthAppIsLinkedByTheFirstExistenceCheckOnly) {
  start(MY_APP);
  // The first round finds no record and links the app; the second finds that record, so the
  // platform sees a single link request.
  for (int round = 0; round < 2; ++round) {
    const Answer a = get("/integration-exists", host_.caller);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.data(), json::parse(R"({"has_integration": true})"));
  }
  EXPECT_EQ(fake_.count("POST", "/linked-accounts/no-auth"), 1u);
  const auto records = host_.store.third_party_integration_service->get_integrations(
      host_.caller.client_id, host_.caller.user_id, "my_app");
  ASSERT_EQ(records.size(), 1u);
  // A no-auth app has no token to keep, so the record is stored with an empty auth_string.
  EXPECT_EQ(records[0].auth_string, "");
  const auto accounts = fake_.linked_accounts();
  ASSERT_EQ(accounts.size(), 1u);
  // The record holds the identifier without the user id part, while the platform's account carries
  // the full owner id.
  EXPECT_EQ(accounts[0].owner, owner_of(records[0].user_identifier));
  EXPECT_EQ(accounts[0].app_name, "MY_APP");

  // A caller whose key is refused has no integration, and nothing is linked for it.
  TestHost::Caller stranger = host_.caller;
  // The API key stays the host caller's and just the user token is bad. The check answers false
  // instead of an error.
  stranger.token = "not-a-token";
  EXPECT_EQ(get("/integration-exists", stranger).data().at("has_integration"), false);
}

TEST_F(AcidevPluginTest, DirectLinkAnswersUnderUrl) {
  start(MY_APP);
  const Answer a = post("/integrations", json::object{{"auth_type", "oauth2"},
                                                      {"callback_url", "https://c.example"}});
  ASSERT_EQ(a.status, 200);
  // A no-auth app has no page to visit, so "url" carries a result object here where an OAuth app
  // gives an address.
  EXPECT_EQ(a.data(),
            json::parse(R"({"url": {"success": true, "message": "App linked successfully"}})"));
}

TEST_F(AcidevPluginTest, OAuthAppLinksThroughThePlatformRedirect) {
  start(APP2GO);
  const Answer a =
      post("/integrations",
           json::object{{"auth_type", "oauth2"}, {"callback_url", "https://caller.example/done"}});
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  const std::string url(a.data().at("url").as_string());
  ASSERT_TRUE(url.starts_with(fake_.root_url() + "/oauth2/authorize?flow=")) << url;
  // Starting the flow stores no record; one appears after the callback, so a consent that is
  // abandoned leaves nothing behind.
  EXPECT_TRUE(host_.store.third_party_integration_service
                  ->get_integrations(host_.caller.client_id, host_.caller.user_id, "app2go")
                  .empty());

  // The platform sends the browser back to the plugin's callback with the state.
  const auto consent = send("GET", url);
  // The redirect is not followed, so the test can look at the Location header before it visits the
  // callback itself.
  ASSERT_EQ(consent.status, 302);
  const std::string back = consent.header("location").value_or("");
  const std::string callback = base_url_ + "/connectors/app2go/success-authorize-callback?state=";
  ASSERT_TRUE(back.starts_with(callback)) << back;
  // The state is URL-safe base64 of a JSON object. It carries who started the flow, because the
  // browser returns to the callback without the caller's headers.
  const json::object state =
      json::parse(kivo::common::helper::urlsafe_b64decode(query_value(back, "state"))).as_object();
  std::vector<std::string> members;
  for (const auto& [k, v] : state) members.emplace_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"client_id", "user_id", "user_identifier", "state_code"}));
  const std::string identifier(state.at("user_identifier").as_string());
  EXPECT_TRUE(identifier.starts_with("client-a-user-")) << identifier;

  const auto done = send("GET", back);
  ASSERT_EQ(done.status, 307);
  // The identifier is added to the caller's own callback address, so the caller learns which
  // integration was made.
  EXPECT_EQ(done.header("location"), "https://caller.example/done?user_identifier=" + identifier);
  const auto record = stored_record("app2go", identifier);
  ASSERT_TRUE(record);
  // The token is the one the platform holds for this owner id. The stored text is a dict in single
  // quotes, which a JSON parser would refuse.
  EXPECT_EQ(record->auth_string, "{'access_token': 'oauth-token-" + owner_of(identifier) + "'}");
  // The platform's redirect carried no scope parameter, so there are no scopes to store.
  EXPECT_TRUE(record->auth_scopes.empty());

  // Read back without the stored token; the state served once.
  const Answer read = get("/integrations/" + identifier, host_.caller);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.data().at("user_identifier"), json::value(identifier));
  EXPECT_FALSE(read.data().as_object().contains("auth_string"));
  EXPECT_EQ(send("GET", back).status, 400);
}

TEST_F(AcidevPluginTest, ReadRouteNeverAnswersTheStoredTokenEvenToAPermittedClient) {
  start(APP2GO);
  const auto reader = host_.add_caller("reader", true);
  // The record holds a token, so a missing auth_string in the answer shows that the route leaves
  // it out, not that there was none.
  store_record("app2go", "reader-ABCD", "{'access_token': 'secret'}", {}, &reader);

  const Answer read = get("/integrations/reader-ABCD", reader);
  ASSERT_EQ(read.status, 200) << json::serialize(read.body);
  EXPECT_EQ(read.data().at("user_identifier"), "reader-ABCD");
  EXPECT_FALSE(read.data().as_object().contains("auth_string")) << json::serialize(read.body);
}

TEST_F(AcidevPluginTest, CallbackWithoutLinkedAccountStoresNothing) {
  auto& plugin = start(APP2GO);
  // The state is made directly, which skips the consent step and allows an identifier for which
  // the platform has no linked account.
  const std::string state = plugin.integration_helper->create_state_hash(
      json::object{{"client_id", host_.caller.client_id},
                   {"user_id", host_.caller.user_id},
                   {"user_identifier", "client-a-user-NOPE"}},
      "https://caller.example/done");
  const auto done = send("GET", "/connectors/app2go/success-authorize-callback?state=" + state +
                                    "&scope=read%20write");
  // A failed callback still goes to the caller's address, but as a 302 with an error parameter,
  // where a successful one is a 307 with the identifier.
  ASSERT_EQ(done.status, 302);
  EXPECT_EQ(done.header("location"), "https://caller.example/done?error=integration_error");
  EXPECT_FALSE(stored_record("app2go", "client-a-user-NOPE"));

  // With the linked account present, the scope text becomes the record's scopes.
  fake_.add_linked_account(owner_of("client-a-user-OKAY"), "App2Go",
                           json::object{{"access_token", nullptr}});
  const std::string ok = plugin.integration_helper->create_state_hash(
      json::object{{"client_id", host_.caller.client_id},
                   {"user_id", host_.caller.user_id},
                   {"user_identifier", "client-a-user-OKAY"}},
      "https://caller.example/done");
  EXPECT_EQ(send("GET", "/connectors/app2go/success-authorize-callback?state=" + ok +
                            "&scope=read%20write")
                .status,
            307);
  const auto record = stored_record("app2go", "client-a-user-OKAY");
  ASSERT_TRUE(record);
  // "read%20write" is decoded to "read write" and split at the space into two scopes.
  EXPECT_EQ(record->auth_scopes, (std::vector<std::string>{"read", "write"}));
  // The account's access_token is null, which is stored as an empty string and not as None.
  EXPECT_EQ(record->auth_string, "{'access_token': ''}");
}

TEST_F(AcidevPluginTest, ExecutionsDropNullsAndAnswersKeepResponseFields) {
  start(MY_APP);
  const std::string identifier = link_no_auth();
  // "tags" is null at the first level of the body and "pinned" inside "meta"; both are dropped
  // before the platform is asked, while "meta" stays because it still has "color".
  const Answer a = post("/create_note", json::parse(R"({
      "body": {"title": "T", "priority": "high", "tags": null,
               "meta": {"color": "red", "pinned": null}},
      "response_fields": ["function"]})"));
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  // response_fields cuts the answer down to the named member. It is meant for this server and is
  // not part of the input the platform receives below.
  EXPECT_EQ(a.data(), json::parse(R"({"function": "MY_APP__CREATE_NOTE"})"));
  const auto runs = fake_.executions();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(
      runs[0].function_input,
      json::parse(R"({"body": {"title": "T", "priority": "high", "meta": {"color": "red"}}})"));
  EXPECT_EQ(runs[0].owner, owner_of(identifier));
}

TEST_F(AcidevPluginTest, PlatformAnswersReachTheCaller) {
  start(MY_APP);
  link_no_auth();
  // An enum value the request model lets through comes back as the platform's 400.
  const Answer refused =
      post("/create_note", json::parse(R"({"body": {"title": "T", "priority": "urgent"}})"));
  // The platform's 400 keeps its status, as the input was the caller's.
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.detail().starts_with("ACI.dev answered 400: Invalid function input: "))
      << refused.detail();

  // Here the platform does answer, but reports that the run failed. That becomes a 502 with the
  // platform's error text.
  fake_.fail_executions("MY_APP__LIST_NOTES", "quota exceeded");
  const Answer failed = post("/list_notes", json::object{});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.detail(), "Failed to execute tool, error: quota exceeded");

  // With neither a result nor an error text, the message still has to be built, and the missing
  // text is written as None.
  fake_.set_result("MY_APP__LIST_NOTES", nullptr);
  fake_.fail_executions("MY_APP__LIST_NOTES", nullptr);
  EXPECT_EQ(post("/list_notes", json::object{}).detail(), "Failed to execute tool, error: None");
}

TEST_F(AcidevPluginTest, NoIntegrationIsRefusedBeforeAnyExecution) {
  auto& plugin = start(MY_APP);
  const Answer a = post("/list_notes", json::object{});
  EXPECT_EQ(a.status, 404);
  // No integration was named in the request, so the identifier in the text is None.
  EXPECT_EQ(a.detail(),
            "Integration does not exist: No None account found on my_app. Please integrate first.");
  // Called directly with no headers there is no caller to look up, which is refused as
  // unauthorized. The count below covers both attempts.
  EXPECT_THROW(plugin.execute_tool("MY_APP__LIST_NOTES", {}, std::nullopt),
               kivo_core::UnauthorizedException);
  EXPECT_EQ(fake_.count("POST", "/functions/MY_APP__LIST_NOTES/execute"), 0u);
}

TEST_F(AcidevPluginTest, IntegrationHeaderAndSelectionPickTheAccount) {
  start(MY_APP);
  // One caller may link the same app more than once; each link gets its own suffix and so its own
  // account.
  const std::string first = link_no_auth();
  const std::string second = link_no_auth();
  ASSERT_NE(first, second);

  // Three runs: with no header the first link is used, the header picks the second for its own
  // request, and after the second is selected a request without a header uses it too.
  EXPECT_EQ(post("/list_notes", json::object{}).status, 200);
  EXPECT_EQ(post("/list_notes", json::object{}, {{"x-kivo-integration", second}}).status, 200);
  EXPECT_EQ(post("/integrations/" + second, json::object{}).data(),
            json::parse(R"({"success": true})"));
  EXPECT_EQ(post("/list_notes", json::object{}).status, 200);
  std::vector<std::string> owners;
  for (const auto& run : fake_.executions()) owners.push_back(run.owner);
  EXPECT_EQ(owners,
            (std::vector<std::string>{owner_of(first), owner_of(second), owner_of(second)}));

  // Selecting an unknown identifier reports the failure inside the answer's data, with success
  // false and the reason.
  EXPECT_EQ(
      post("/integrations/nope", json::object{}).data(),
      json::parse(
          R"({"success": false, "error": "Integration does not exist: No nope account found on my_app. Please integrate first."})"));
}

TEST_F(AcidevPluginTest, RecordWithoutLinkedAccountIsDeletedNamedAndRelinked) {
  start(MY_APP);
  const std::string identifier = link_no_auth();
  // Removes the account on the platform's side alone, so the stored record now points at nothing.
  fake_.forget_linked_accounts(owner_of(identifier), "MY_APP");

  // The run finds the account missing, deletes the stale record and names its identifier in the
  // 404, so the caller can tell which link was lost.
  const Answer gone = post("/list_notes", json::object{});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.detail(), "Integration does not exist: No " + identifier +
                               " account found on my_app. Please integrate first.");
  EXPECT_FALSE(stored_record("my_app", identifier));

  // With the stale record gone the existence check sees no integration and links the no-auth app
  // again, after which the same tool runs.
  EXPECT_EQ(get("/integration-exists", host_.caller).data().at("has_integration"), true);
  EXPECT_EQ(post("/list_notes", json::object{}).status, 200);
}

TEST_F(AcidevPluginTest, RemovalDeletesTheAccountThenTheRecordEvenWhenThePlatformFails) {
  start(MY_APP);
  const std::string kept = link_no_auth();
  const std::string removed = link_no_auth();

  // The normal case: the account and the record both go, and the one account left belongs to the
  // other link.
  EXPECT_EQ(call("DELETE", "/integrations/" + removed, nullptr, host_.caller).data(),
            json::parse(R"({"success": true})"));
  EXPECT_FALSE(stored_record("my_app", removed));
  EXPECT_EQ(fake_.linked_accounts().size(), 1u);

  // Three failures outlast the client's attempts, so a retry cannot complete the removal.
  fake_.fail_next("/linked-accounts", 503, "platform down", 3);
  ::testing::internal::CaptureStdout();
  const Answer a = call("DELETE", "/integrations/" + kept, nullptr, host_.caller);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.data(), json::parse(R"({"success": true})"));
  // The platform's failure is printed to standard output and not returned; the caller is told of
  // success because the record itself was removed.
  EXPECT_NE(out.find("Error deleting linked account ACI.dev answered 503: platform down\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(stored_record("my_app", kept));
  EXPECT_EQ(fake_.linked_accounts().size(), 1u);  // the platform's account stays

  // Removing an identifier that has no record is not a success, unlike a removal where just the
  // platform failed.
  EXPECT_EQ(call("DELETE", "/integrations/nope", nullptr, host_.caller).data().at("success"),
            false);
}

TEST_F(AcidevPluginTest, IntegrationRefusalsShareOneText) {
  // LOCKED offers api_key alone, a method the client cannot link with.
  fake_.add_app({"LOCKED", std::nullopt, std::nullopt, {"api_key"}, {}});
  const json::object request{{"auth_type", "oauth2"}, {"callback_url", "https://c.example"}};
  const std::string refusal = "This plugin does not support app integration yet.";

  // First refusal: the app is known, but its one way of signing in is not supported.
  start({"locked", "LOCKED", std::nullopt, std::nullopt});
  Answer a = post("/integrations", request);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.detail(), refusal);

  start(MY_APP);
  // Second refusal: the app's details cannot be read, since three failures use up the attempts of
  // the GET. The caller sees the general text and not the platform's "boom".
  fake_.fail_next("/apps/", 500, "boom", 3);
  EXPECT_EQ(post("/integrations", request).detail(), refusal);

  // Third refusal: a plugin with no platform app has nothing to link, so its existence check says
  // false and does not try to make a link.
  start({"acidev", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(post("/integrations", request).detail(), refusal);
  EXPECT_EQ(get("/integration-exists", host_.caller).data().at("has_integration"), false);
  // After all three refusals the platform holds no account, so none of them left a link half made.
  EXPECT_TRUE(fake_.linked_accounts().empty());
}

}  // namespace
}  // namespace kivo::acidev
