/*
 * Drives the Gmail plugin over HTTP the way a client would, with a fake Google server behind it,
 * and checks the status codes, answer envelopes and headers that callers see. The fixture
 * configures the plugin, serves it and installs an inline task queue; a test then usually links a
 * mailbox by storing its credentials before calling routes. Requests recorded by the fake show
 * which token was used and whether a refusal happened before Gmail was asked. Further tests cover
 * a cache outage, file uploads, binary downloads also read by a Python client, and the MCP tools
 * derived from the routes.
 */
#include "kivo_server_plugins/google_mail/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/router.h"
#include "platform/kivo_core/encryption.h"
#include "platform/mime/encoding.h"
#include "platform/taskq/queue.h"
#include "platform/web/app.h"
#include "platform/web/response.h"
#include "tests/kivo_server_plugins/google_mail/mail_reader.h"
#include "tests/support/common/plugin_mcp.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_google/fake_gmail.h"
#include "tests/support/google_discovery/google_discovery.h"
#include "tests/support/private_redis.h"

namespace kivo::google_mail {
namespace {

namespace json = boost::json;
using kivo::test_support::TestHost;
using kivo::testing::FakeGmail;
using kivo::testing::FakeGoogle;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* ACCOUNT = "ana@example.com";

// The order is part of the check: the route test compares it with the router, and the MCP test
// derives the expected tool names from it. A route added to the plugin has to be added here at the
// same position.
const std::vector<std::string> GMAIL_ROUTES{
    "/create_draft",  "/list_drafts",       "/send_draft",           "/get_draft",
    "/modify_draft",  "/list_labels",       "/total_email_perlabel", "/get_label_details",
    "/create_labels", "/modify_labels",     "/delete_labels",        "/send_email",
    "/list_emails",   "/get_email_details", "/modify_email",         "/delete_email",
    "/trash_email",   "/untrash_email",     "/list_threads",         "/thread_details",
    "/modify_thread", "/get_auto_reply",    "/set_auto_reply",       "/get_attachment"};

// The stored form of a linked account. It has no refresh token, so a test that needs a refresh
// writes its own record instead.
std::string auth_string(const std::string& token) {
  return json::serialize(
      json::object{{"access_token", token}, {"refresh_token", nullptr}, {"expiry", nullptr}});
}

// Serves a complete plugin for each test. A mailbox is not linked by default, so a test has to
// call link() or store a record before a Gmail route can succeed.
class GmailPluginTest : public kivo::test_support::PluginTest {
 protected:
  explicit GmailPluginTest(std::shared_ptr<kivo_core::CacheService> cache = nullptr)
      : PluginTest(true), gmail_(google_, ACCOUNT) {
    // Has to happen before the plugin bundle and the task queue are made further down, because the
    // queue takes host_.cache as it is at that moment. The outage test uses this to put its own
    // Redis behind the plugin.
    if (cache) host_.cache = std::move(cache);
    google_.serve_userinfo();
    // Set before the plugin is built, so that its calls go to the fake server from the start.
    config_->set("GOOGLE_API_ROOT_URL", google_.root_url());
    config_->set("GOOGLE_CLIENT_ID", "fake-client-id");
    config_->set("GOOGLE_CLIENT_SECRET", "fake-client-secret");
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<GoogleMailApiPlugin>(bundle());
    plugin_->initialize();
    serve(*plugin_, kivo::test_support::Serving::HOST);
    // Issued by the fake server, which therefore accepts it; a made-up token would be refused.
    token_ = google_.issue_access_token(ACCOUNT);
    // Uses a newly generated key for each fixture, so nothing here depends on a key kept in the
    // configuration.
    encryption_ =
        std::make_shared<kivo_core::EncryptionManager>(kivo_core::EncryptionManager::from_setting(
            kivo_core::EncryptionManager::generate_key_setting()));
    // The current queue is global to the process. The inline queue does the work without a
    // separate worker, so the statistics route can give its result in the answer to the same
    // request.
    kivo::taskq::set_current_queue(std::make_shared<kivo::taskq::InlineTaskQueue>(
        kivo::taskq::TaskServices{host_.cache, config_, encryption_}));
  }
  // Clears the global queue, which would otherwise keep this test's cache and configuration in use
  // for the next one.
  ~GmailPluginTest() override { kivo::taskq::set_current_queue(nullptr); }

  // Links ACCOUNT to the calling user for the connector "google_mail"; without this record the
  // routes answer 404.
  void link() { store_record("google_mail", ACCOUNT, auth_string(token_)); }
  // Takes the path below the plugin's prefix, such as "/list_labels". Tests that use send()
  // directly have to write the whole "/api/google_mail/..." path.
  kivo::test_support::Answer call(const std::string& path, const json::value& body,
                                  kivo::http::Headers headers = {}) const {
    return post(path, body, std::move(headers));
  }
  // Counts the Gmail calls alone, leaving out others made to the same fake server, such as those
  // for user information. A count of zero shows that a request was refused before Gmail was
  // involved.
  std::size_t gmail_requests() const {
    std::size_t n = 0;
    for (const auto& r : google_.requests()) n += r.path.starts_with("/gmail/") ? 1 : 0;
    return n;
  }
  // A multipart/form-data body: plain fields, then files (field, name, content).
  static std::pair<std::string, std::string> form(
      const std::vector<std::pair<std::string, std::string>>& fields,
      const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
    // Names, values and contents are inserted without escaping, so they must not contain this
    // boundary, and names must not contain a double quote.
    const std::string boundary = "----kivo-test-boundary";
    std::string body;
    for (const auto& [name, value] : fields) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
              "\"\r\n\r\n" + value + "\r\n";
    }
    for (const auto& [field, name, content] : files) {
      // Each file is declared as application/octet-stream whatever it holds. A more precise type
      // seen later in the sent mail therefore cannot come from the upload.
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
              "\"; filename=\"" + name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
              content + "\r\n";
    }
    // The two extra dashes at the end mark the close of the form. With no fields and no files the
    // body consists of this line alone.
    body += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, body};
  }
  // The discovery document describes Gmail alone, so requests to other paths on the fake server
  // are filtered out before the check.
  void TearDown() override {
    auto discovery = kivo::testing::GoogleDiscovery::load("gmail", "v1");
    std::vector<kivo::testing::RecordedRequest> gmail;
    for (const auto& r : google_.requests())
      if (r.path.starts_with("/gmail/")) gmail.push_back(r);
    EXPECT_THAT(discovery.check_all(gmail), IsEmpty());
  }

  // Declared before gmail_, which is constructed on top of it.
  FakeGoogle google_;
  FakeGmail gmail_;
  std::unique_ptr<GoogleMailApiPlugin> plugin_;
  std::string token_;
  std::shared_ptr<kivo_core::EncryptionManager> encryption_;
};

TEST_F(GmailPluginTest, RoutesInOrderAndTheNineScopes) {
  std::vector<std::string> paths;
  for (const auto& route : kivo::handler::router_of(*plugin_)->get_routes())
    paths.push_back(route.path);
  // The router also holds routes that come before the plugin's own. Cutting at "/create_draft"
  // leaves the Gmail routes, followed by "/userinfo" at the very end.
  const auto first = std::find(paths.begin(), paths.end(), "/create_draft");
  ASSERT_NE(first, paths.end());
  std::vector<std::string> gmail(first, paths.end());
  auto expected = GMAIL_ROUTES;
  expected.push_back("/userinfo");
  EXPECT_EQ(gmail, expected);
  EXPECT_EQ(plugin_->_get_redirect_uri(),
            base_url_ + "/connectors/google_mail/success-authorize-callback");

  const auto answer = send("POST", "/api/google_mail/integrations",
                           json::serialize(json::object{{"auth_type", "oauth2"},
                                                        {"callback_url", "https://app.example/x"}}),
                           &host_.caller);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string url(json::parse(answer.body).at("data").at("url").as_string());
  std::string scope;
  // The parameter values come out decoded, so the scopes read as a list separated by spaces and
  // can be compared as one text. Their order counts as well.
  for (const auto& p : boost::urls::parse_uri_reference(url)->params())
    if (p.key == "scope") scope = p.value;
  EXPECT_EQ(
      scope,
      "openid https://mail.google.com/ https://www.googleapis.com/auth/userinfo.email "
      "https://www.googleapis.com/auth/userinfo.profile "
      "https://www.googleapis.com/auth/gmail.readonly "
      "https://www.googleapis.com/auth/gmail.modify https://www.googleapis.com/auth/gmail.send "
      "https://www.googleapis.com/auth/gmail.compose "
      "https://www.googleapis.com/auth/gmail.settings.basic");
}

TEST_F(GmailPluginTest, CredentialsOfTheChosenMailbox) {
  // The mailbox is not linked yet. Without the x-kivo-integration header the message says "None"
  // in place of an address; with the header it names the address asked for.
  const auto none = call("/list_labels", json::object{});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(
      none.detail(),
      "Integration does not exist: No None account found on google_mail. Please integrate first.");
  const auto named =
      call("/list_labels", json::object{}, {{"x-kivo-integration", "bo@example.org"}});
  EXPECT_EQ(named.status, 404);
  EXPECT_EQ(named.detail(),
            "Integration does not exist: No bo@example.org account found on google_mail. Please "
            "integrate first.");
  // Both refusals came from the lookup of the stored credentials, before any call to Gmail.
  EXPECT_EQ(gmail_requests(), 0u);

  link();
  // With two mailboxes linked, each with its own token, the bearer token of the latest request
  // shows whose credentials were used for the chosen address.
  const std::string other_token = google_.issue_access_token("bo@example.org");
  store_record("google_mail", "bo@example.org", auth_string(other_token));
  EXPECT_EQ(call("/list_labels", json::object{}, {{"x-kivo-integration", "bo@example.org"}}).status,
            200);
  EXPECT_EQ(google_.requests().back().header("authorization"), "Bearer " + other_token);
  EXPECT_EQ(call("/list_labels", json::object{}, {{"x-kivo-integration", ACCOUNT}}).status, 200);
  EXPECT_EQ(google_.requests().back().header("authorization"), "Bearer " + token_);

  // "/userinfo" reads the connector "google", which this caller has not linked.
  EXPECT_EQ(call("/userinfo", json::object{}).status, 404);
  store_record("google", ACCOUNT, auth_string(token_));
  EXPECT_EQ(call("/userinfo", json::object{}).data().at("email"), ACCOUNT);
}

TEST_F(GmailPluginTest, InvalidBodiesAreRefusedBeforeAnyGmailCall) {
  // The mailbox is linked so that missing credentials cannot be the reason for the refusals below.
  link();
  EXPECT_EQ(call("/get_email_details", json::object{}).status, 422);
  // The format names are case-sensitive, so "FULL" is refused where "full" is valid. In the next
  // check label_ids is refused as a list, because the route takes a single text.
  EXPECT_EQ(call("/get_email_details", json::object{{"email_id", "m"}, {"format", "FULL"}}).status,
            422);
  EXPECT_EQ(call("/list_emails", json::object{{"label_ids", json::array{"INBOX"}}}).status, 422);
  // Dot segments would be resolved in Gmail's URL and name another resource.
  for (const char* id : {".", ".."}) {
    const auto refused = call("/get_email_details", json::object{{"email_id", id}});
    EXPECT_EQ(refused.status, 422) << id;
    EXPECT_NE(refused.detail().find(R"(may not be "." or "..")"), std::string::npos)
        << refused.detail();
  }
  // A form with a subject but no recipient, to show that form bodies are validated in the same way
  // as JSON ones.
  const auto [type, body] = form({{"mail_subject", "Hi"}}, {});
  EXPECT_EQ(
      send("POST", "/api/google_mail/send_email", body, &host_.caller, {{"content-type", type}})
          .status,
      422);
  EXPECT_EQ(gmail_requests(), 0u);
}

TEST_F(GmailPluginTest, EnvelopesOfTheMessageAndLabelRoutes) {
  link();
  gmail_.add_message(json::parse(R"({"id": "m1", "threadId": "t1", "labelIds": ["INBOX"],
      "sizeEstimate": 12, "historyId": "7", "internalDate": "1700000000000",
      "payload": {"mimeType": "text/html", "body": {"size": 2, "data": "aGk="}}})")
                         .as_object());
  const auto details =
      call("/get_email_details", json::object{{"email_id", "m1"}, {"decode", true}});
  ASSERT_EQ(details.status, 200) << json::serialize(details.body);
  // Gmail's member names are changed from camel case to snake case in the answer: threadId becomes
  // thread_id and sizeEstimate becomes size_estimate.
  EXPECT_EQ(details.data().at("thread_id"), "t1");
  EXPECT_EQ(details.data().at("size_estimate"), 12);
  EXPECT_EQ(details.data().at("payload").at("body").at("data"), "hi");
  EXPECT_TRUE(details.body.at("meta").is_null());

  // Gmail's refusal of an unknown message is an error answer on all three routes.
  for (const char* route : {"/trash_email", "/delete_email", "/untrash_email"}) {
    const auto failed = call(route, json::object{{"email_id", "nope"}});
    EXPECT_EQ(failed.status, 400) << route;
    EXPECT_THAT(failed.detail(), ::testing::StartsWith("An error occurred: ")) << route;
    EXPECT_THAT(failed.detail(), HasSubstr("not found")) << route;
  }

  // Stored under the name "Work", which the create call further down uses again to provoke the
  // conflict.
  gmail_.add_label(json::parse(R"({"id": "L1", "name": "Work"})").as_object());
  gmail_.fail("PUT", "/labels/L1", 400, "Invalid label name");
  const auto modified = call("/modify_labels", json::object{{"label_id", "L1"}, {"name", "x"}});
  EXPECT_EQ(modified.status, 400);
  EXPECT_THAT(modified.detail(), HasSubstr("Invalid label name"));
  // Label changes pass on Gmail's reason without the general prefix, and a name already in use
  // keeps its own status 409 instead of becoming 400.
  EXPECT_THAT(modified.detail(), ::testing::Not(HasSubstr("An error occurred")));
  EXPECT_EQ(call("/create_labels", json::object{{"name", "Work"}}).status, 409);

  // These two routes need no input, so a completely empty body must be accepted, not just an empty
  // JSON object.
  EXPECT_EQ(send("POST", "/api/google_mail/list_labels", "", &host_.caller).status, 200);
  gmail_.set_vacation({{"enableAutoReply", false}});
  const auto vacation = send("POST", "/api/google_mail/get_auto_reply", "", &host_.caller);
  EXPECT_EQ(vacation.status, 200);
  EXPECT_EQ(json::parse(vacation.body).at("data").at("enable_auto_reply"), false);
}

// A message whose payload nests `json_depth` JSON levels: parts inside parts.
json::object nested_message(const std::string& id, std::size_t json_depth) {
  json::object part{{"mimeType", "text/plain"}, {"body", {{"size", 2}, {"data", "aGk="}}}};
  // Each turn wraps the part in an object and a "parts" array, which adds two levels. The plain
  // part starts with three nested objects: message, payload and body. For a json_depth of 200 the
  // loop runs 98 times, giving 3 + 196 = 199 objects and arrays, with the texts inside as level
  // 200.
  for (std::size_t depth = 4; depth < json_depth; depth += 2)
    part = json::object{{"mimeType", "multipart/mixed"}, {"parts", json::array{std::move(part)}}};
  return json::object{{"id", id}, {"threadId", "t1"}, {"payload", std::move(part)}};
}

TEST_F(GmailPluginTest, GoogleFailingUsIsNotTheCallersFault) {
  link();
  // A forwarded chain nesting 200 levels is read and decoded on the server's fiber; 300 levels
  // are refused as Google's failure.
  gmail_.add_message(nested_message("deep", 200));
  // The depths lie on either side of the limit: 200 must pass and 300 must be refused, so the
  // limit protects the reader without cutting off long forwarded chains.
  gmail_.add_message(nested_message("deeper", 300));
  const auto deep =
      call("/get_email_details", json::object{{"email_id", "deep"}, {"decode", true}});
  EXPECT_EQ(deep.status, 200) << json::serialize(deep.body);
  const auto deeper = call("/get_email_details", json::object{{"email_id", "deeper"}});
  EXPECT_EQ(deeper.status, 502);
  EXPECT_EQ(deeper.detail(), "An error occurred: Google sent an answer that nests too deeply");

  // A 414 is passed on unchanged, a 503 becomes 502 because the trouble is on Google's side, and a
  // 404 becomes 400.
  const struct {
    int google;
    int answered;
  } cases[] = {{414, 414}, {503, 502}, {404, 400}};
  for (const auto& c : cases) {
    gmail_.fail("GET", "/messages", c.google, "Refused");
    const auto r = call("/list_emails", json::object{});
    EXPECT_EQ(r.status, c.answered) << c.google;
    EXPECT_THAT(r.detail(), ::testing::StartsWith("An error occurred: Google API error "))
        << c.google;
  }

  // A success status whose body is not the object expected: Google's failure, named as such.
  const struct {
    const char* body;
    const char* detail;
  } bodies[] = {{"[1]", "Google sent an answer that is not a JSON object"},
                {"{oops", "Google sent an answer that is not valid JSON"}};
  for (const auto& b : bodies) {
    // The pattern takes over GET requests for the whole mailbox, so the route gets this body
    // whichever Gmail path it asks for. The text is copied into the handler.
    google_.route("GET", "/gmail/v1/users/{user}/{rest:path}",
                  [body = std::string(b.body)](web::Request&) {
                    return web::raw_response(200, body, "application/json");
                  });
    const auto r = call("/list_labels", json::object{});
    EXPECT_EQ(r.status, 502) << b.body;
    EXPECT_EQ(r.detail(), std::string("An error occurred: ") + b.detail) << b.body;
  }
}

// A member the route reads from Google's answer, missing or of another kind: Google's failure.
TEST_F(GmailPluginTest, AnAnswerOfAnotherShapeIsGooglesFault) {
  link();
  const std::string prefix = "Google sent an answer of an unexpected shape: ";
  const std::string profile_missing = "An error occurred: " + prefix + "emailAddress is missing";
  const std::string profile_not_text =
      "An error occurred: " + prefix + "emailAddress should be text";
  // Built without "An error occurred: ", unlike the two profile messages, because the statistics
  // route reports this failure without that prefix.
  const std::string no_address = prefix + "its user information names no e-mail address";
  // The first six cases spoil Gmail's profile answer, which the message routes read for the
  // account's address. The last two spoil the user information, from which the statistics route
  // takes the address.
  const struct {
    const char* route;
    const char* google_path;
    const char* answer;
    std::string detail;
  } cases[] = {
      {"/create_draft", "/gmail/v1/users/{user}/{rest:path}", "<html>",
       "An error occurred: Google sent an answer that is not valid JSON"},
      {"/create_draft", "/gmail/v1/users/{user}/{rest:path}", "[]",
       "An error occurred: Google sent an answer that is not a JSON object"},
      {"/create_draft", "/gmail/v1/users/{user}/{rest:path}", "null",
       "An error occurred: Google sent an answer that is not a JSON object"},
      {"/create_draft", "/gmail/v1/users/{user}/{rest:path}", R"({"messagesTotal": 1})",
       profile_missing},
      {"/create_draft", "/gmail/v1/users/{user}/{rest:path}", R"({"emailAddress": 5})",
       profile_not_text},
      {"/send_email", "/gmail/v1/users/{user}/{rest:path}", R"({"emailAddress": ["a@b.c"]})",
       profile_not_text},
      {"/total_email_perlabel", "/oauth2/v2/userinfo", R"({"id": "1"})", no_address},
      {"/total_email_perlabel", "/oauth2/v2/userinfo", R"({"email": 5})", no_address},
  };
  // The message routes take forms; the statistics JSON.
  const auto ask = [&](std::string_view route) {
    if (route == "/total_email_perlabel") return call(std::string(route), json::object{});
    // The signature is asked for so that /send_email has to read the profile too. Without it,
    // sending would not look at the spoiled answer.
    const auto [type, body] = form({{"mail_to", "bo@example.org"},
                                    {"mail_subject", "Hi"},
                                    {"mail_body", "Hello"},
                                    {"include_signature", "true"}},
                                   {});
    const auto sent = send("POST", "/api/google_mail" + std::string(route), body, &host_.caller,
                           {{"content-type", type}});
    // Put into the same type that call() returns, so both branches of the lambda agree and the
    // loop can treat the routes alike.
    return kivo::test_support::Answer{sent.status, json::parse(sent.body)};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.answer);
    google_.route("GET", c.google_path, [answer = std::string(c.answer)](web::Request&) {
      return web::raw_response(200, answer, "application/json");
    });
    const auto r = ask(c.route);
    EXPECT_EQ(r.status, 502) << json::serialize(r.body);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // No mail may leave when the address needed to prepare it could not be read.
  EXPECT_TRUE(gmail_.sent().empty());
}

using GmailCacheOutageTest = kivo::test_support::OnPrivateRedis<GmailPluginTest>;

// A refused token is refreshed under a lock in the cache: with the cache gone the operation
// answers as every route answers the outage, naming neither Redis nor where it runs.
TEST_F(GmailCacheOutageTest, ARefreshDuringTheOutageAnswers503NamingTheCache) {
  google_.add_refresh_token("refresh-1", ACCOUNT);
  // The fake server never issued "stale", so Gmail refuses it. The stored record also has a
  // refresh token, so the plugin goes on to refresh and needs the lock in the cache.
  store_record(
      "google_mail", ACCOUNT,
      json::serialize(json::object{
          {"access_token", "stale"}, {"refresh_token", "refresh-1"}, {"expiry", nullptr}}));
  // Stopped only after the record is stored, so the outage falls on the refresh itself.
  redis->stop();
  const auto down = send("POST", "/api/google_mail/list_labels", "", &host_.caller);
  EXPECT_EQ(down.status, 503) << down.body;
  // The whole body is compared, so any added detail about the server or its address would fail the
  // test.
  EXPECT_EQ(json::parse(down.body), json::parse(R"({"detail":"The cache is unavailable"})"));
  EXPECT_EQ(down.header("Retry-After"), "5");

  // The record still holds the stale token. The 200 shows that the same refresh now goes through
  // and that the outage left nothing behind that blocks it.
  redis->start();
  const auto after = send("POST", "/api/google_mail/list_labels", "", &host_.caller);
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(GmailPluginTest, LabelStatisticsInlineAndTheirFailure) {
  link();
  gmail_.add_label(
      json::parse(R"({"id": "L1", "name": "Work", "messagesTotal": 4, "messagesUnread": 1})")
          .as_object());
  const auto stats = call("/total_email_perlabel", json::object{});
  ASSERT_EQ(stats.status, 200) << json::serialize(stats.body);
  // Read messages are computed as total minus unread, here 4 - 1 = 3. The labels are keyed by
  // their position, written as text.
  EXPECT_EQ(stats.data().at("0").at("messages_read"), 3);
  EXPECT_TRUE(stats.body.at("meta").is_null());

  // The first call left its result in the cache under the account's address. Unless it is removed,
  // the second call could answer from there and never meet the failure set up on the next line.
  host_.cache->delete_("mail::label_stats::result::" + std::string(ACCOUNT));
  gmail_.fail("GET", "/labels/L1", 500, "Backend Error");
  const auto failed = call("/total_email_perlabel", json::object{{"waiting", true}});
  // A failed computation is still answered with 200. The caller has to look at meta.error, since
  // data is then null.
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.data().is_null());
  EXPECT_THAT(std::string(failed.body.at("meta").at("error").as_string()),
              ::testing::StartsWith("Failed to compute label stats: "));
}

TEST_F(GmailPluginTest, SendingAFormWithTwoFilesAndRepeatedRecipients) {
  link();
  // Holds bytes outside ASCII, so an upload treated as text and converted on the way would no
  // longer match.
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n";
  const auto [type, body] =
      form({{"mail_to", "bo@example.org"},
            {"mail_to", "cy@example.org"},
            {"mail_subject", "Files"},
            {"mail_body", "<p>see</p>"}},
           {{"mail_attachments", "report.pdf", pdf}, {"mail_attachments", "résumé.txt", "text"}});
  const auto answer =
      send("POST", "/api/google_mail/send_email", body, &host_.caller, {{"content-type", type}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto sent = gmail_.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto read = testing::read_with_python(sent[0].raw);
  EXPECT_EQ(read.at("to"), json::parse(R"(["bo@example.org", "cy@example.org"])"));
  const auto& parts = read.at("parts").as_array();
  // The body text comes first and the two files follow in upload order, which the indexes below
  // rely on.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].at("filename"), "report.pdf");
  // The reader gives contents in base64, so the comparison covers the exact bytes of the file.
  EXPECT_EQ(parts[1].at("content"), json::value(kivo::mime::base64_encode(pdf, 0)));
  EXPECT_EQ(parts[2].at("filename"), "résumé.txt");
  // The upload declared application/octet-stream, so text/plain was worked out on the server's
  // side.
  EXPECT_EQ(parts[2].at("type"), "text/plain");

  // More recipients than Gmail takes in one message: refused before Gmail is asked.
  std::vector<std::pair<std::string, std::string>> fields{{"mail_to", "bo@example.org"}};
  // One recipient in mail_to and 100 in mail_bcc make 101: the limit applies to the sum over the
  // fields, not to each of them.
  for (int i = 0; i < 100; ++i) fields.emplace_back("mail_bcc", "r" + std::to_string(i) + "@x.org");
  const auto [many_type, many_body] = form(fields, {});
  const auto refused = send("POST", "/api/google_mail/send_email", many_body, &host_.caller,
                            {{"content-type", many_type}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("Too many recipients: 101"), std::string::npos) << refused.body;
  // Still the one message from the first part of the test, so the refused one was not sent.
  EXPECT_EQ(gmail_.sent().size(), 1u);
}

// GET of the download as Python's http.client reads it: status, headers, framing, body.
json::value python_download(const std::string& base_url, const std::string& path,
                            const std::string& body, const TestHost::Caller& caller) {
  // Only the port is taken from the address; the script always connects to 127.0.0.1.
  const auto url = boost::urls::parse_uri(base_url).value();
  // The path, key and token are pasted between single quotes in the script and must not contain
  // one. The body is passed as an argument instead, because it is JSON text and would need
  // escaping. The contents are returned as a length and a hash, which keeps the output small even
  // for files of several megabytes.
  const std::string script =
      "import http.client, json, hashlib, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', " +
      std::string(url.port()) +
      ")\n"
      "c.request('POST', '" +
      path +
      "', body=sys.argv[1].encode(), headers={'content-type': "
      "'application/json', 'x-api-key': '" +
      caller.api_key + "', 'authorization': 'Bearer " + caller.token +
      "'})\n"
      "r = c.getresponse()\n"
      "data = r.read()\n"
      "print(json.dumps({'status': r.status, 'chunked': r.chunked, 'headers': r.getheaders(),"
      " 'length': len(data), 'sha': hashlib.sha256(data).hexdigest()}))\n";
  // mkstemp replaces the X characters with a unique name and creates the file. Its descriptor is
  // closed at once because only the name is needed.
  char path_template[] = "/tmp/kivo_download_XXXXXX";
  ::close(mkstemp(path_template));
  // The temporary stream is closed at the end of this statement, so the script is completely
  // written before Python starts.
  std::ofstream(path_template) << script;
  const std::string out = testing::run_closed({"python3", path_template, body});
  std::remove(path_template);
  return json::parse(out);
}

std::string sha256_hex(const std::string& data) {
  const std::string script =
      "import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())";
  char path_template[] = "/tmp/kivo_bytes_XXXXXX";
  ::close(mkstemp(path_template));
  // Written in binary mode and handed to Python as its standard input, so zero bytes and line
  // endings reach the hash unchanged.
  std::ofstream(path_template, std::ios::binary) << data;
  const std::string out = testing::run_closed({"python3", "-c", script}, path_template);
  std::remove(path_template);
  // Drops the newline that Python's print adds, so the result can be compared with the hash in the
  // download's JSON.
  return out.empty() ? out : out.substr(0, out.size() - 1);
}

TEST_F(GmailPluginTest, DownloadsTypedByTheirBytes) {
  link();
  // The length is given because the data contains zero bytes, at which a plain C string would end:
  // 8 bytes of signature, 4 of length, 4 of type, 13 of header and 4 of checksum make 33.
  const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  std::string big;
  // Three megabytes with a pattern that shifts every 128 bytes, so neighbouring 256-byte runs
  // differ and a chunk lost or repeated in transit changes the hash.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) big += static_cast<char>((i * 31) ^ (i >> 7));
  gmail_.add_message(json::parse(R"({"id": "m1", "threadId": "t"})").as_object());
  const struct {
    const char* id;
    std::string content;
    const char* type;
    const char* extension;
  } files[] = {
      {"pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n", "application/pdf", ".pdf"},
      {"png", png, "image/png", ".png"},
      {"txt", "plain words\n", "text/plain", ".txt"},
      {"empty", "", "application/x-empty", ""},
      {"big", big, "application/octet-stream", ".bin"}};
  for (const auto& f : files) gmail_.add_attachment("m1", f.id, f.content);
  for (const auto& f : files) {
    SCOPED_TRACE(f.id);
    // response_fields normally makes no sense for a file; it is given to show that the download
    // still returns the complete bytes.
    const std::string body = json::serialize(json::object{
        {"message_id", "m1"}, {"attachment_id", f.id}, {"response_fields", json::array{"x"}}});
    const auto r = send("POST", "/api/google_mail/get_attachment", body, &host_.caller);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), f.type);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(r.body == f.content);
    const std::string disposition = r.header("content-disposition").value_or("");
    // Empty content has no extension, and the download then carries an empty file name instead of
    // one built from the message id.
    if (std::string_view(f.extension).empty()) {
      EXPECT_EQ(disposition, "attachment; filename=\"\"");
    } else {
      // The name is the message id, an underscore, thirteen digits and the extension. The digits
      // change between runs, hence a pattern. The backslash before the extension makes its dot
      // literal.
      EXPECT_THAT(disposition,
                  ::testing::MatchesRegex(std::string("attachment; filename=\"m1_[0-9]{13}\\") +
                                          f.extension + "\""));
    }
    // The same file is fetched a second time with another client, which shows how the body was
    // framed on the wire.
    const auto py =
        python_download(base_url_, "/api/google_mail/get_attachment", body, host_.caller);
    EXPECT_EQ(py.at("status"), 200);
    EXPECT_EQ(py.at("chunked"), f.content.empty());  // a length when there is content
    bool has_length = false;
    for (const auto& h : py.at("headers").as_array()) {
      if (h.at(0) == "Content-Length") {
        has_length = true;
        EXPECT_EQ(h.at(1), json::value(std::to_string(f.content.size())));
      }
    }
    // Content-Length and chunked framing exclude each other: a file with content announces its
    // size, and the empty one is sent chunked without a length.
    EXPECT_EQ(has_length, !f.content.empty());
    EXPECT_EQ(py.at("length"), f.content.size());
    EXPECT_EQ(py.at("sha"), json::value(sha256_hex(f.content)));
  }
  const auto unknown = send("POST", "/api/google_mail/get_attachment",
                            R"({"message_id": "m1", "attachment_id": "nope"})", &host_.caller);
  EXPECT_EQ(unknown.status, 404);
  gmail_.add_message(json::parse(R"({"id": "a\"b", "threadId": "t"})").as_object());
  gmail_.add_attachment("a\"b", "txt", "quoted");
  const auto quoted = send("POST", "/api/google_mail/get_attachment",
                           R"({"message_id": "a\"b", "attachment_id": "txt"})", &host_.caller);
  // The id a"b goes into the quoted file name, so its quote has to be escaped with a backslash;
  // otherwise the name would end there.
  EXPECT_THAT(quoted.header("content-disposition").value_or(""),
              ::testing::StartsWith("attachment; filename=\"a\\\"b_"));
  gmail_.add_message(json::parse(R"({"id": "a\tb", "threadId": "t"})").as_object());
  gmail_.add_attachment("a\tb", "txt", "tab");
  // The attachment exists, but a tab in the id would end up in the file name of the header, so the
  // request is refused with 400.
  EXPECT_EQ(send("POST", "/api/google_mail/get_attachment",
                 R"({"message_id": "a\tb", "attachment_id": "txt"})", &host_.caller)
                .status,
            400);
}

TEST_F(GmailPluginTest, McpToolsFollowTheRoutesWithoutTheDownload) {
  link();
  const kivo::test_support::PluginMcp mcp(*plugin_, host_.store.verify_client_service);
  auto& server = mcp.server();
  std::vector<std::string> names;
  // "google_mail_" is 12 characters long, so substr(12) leaves the bare tool name.
  for (const auto& t : server.tools())
    if (t->name.starts_with("google_mail_")) names.push_back(t->name.substr(12));
  std::vector<std::string> expected;
  // Tool names are the route paths without the slash. The exception is the statistics route, which
  // appears as "label_stats". The download has no tool because it answers with raw bytes.
  for (const auto& path : GMAIL_ROUTES)
    if (path != "/get_attachment")
      expected.push_back(path == "/total_email_perlabel" ? "label_stats" : path.substr(1));
  expected.push_back("userinfo");
  EXPECT_EQ(names, expected);
  for (const char* tool :
       {"google_mail_send_email", "google_mail_create_draft", "google_mail_modify_draft"}) {
    // The schema is searched as text, so the field would be found at whatever depth it stood. The
    // second check guards against an empty schema passing the first one.
    const auto schema = json::serialize(server.find_tool(tool)->input_schema);
    EXPECT_EQ(schema.find("mail_attachments"), std::string::npos) << tool;
    EXPECT_NE(schema.find("mail_subject"), std::string::npos) << tool;
  }
  // The line breaks and indentation belong to the description and are compared exactly.
  EXPECT_EQ(
      server.find_tool("google_mail_create_draft")->description,
      "Create a new draft.\n\n            Note: To create a draft, you need to provide either "
      "the recipient's\n            email address, subject, or the body of the email.\n\n"
      "            Args:\n                request: The request object.\n"
      "                http_headers: The HTTP headers.\n            ");

  auto tool_call = [&](const std::string& name, json::object arguments) {
    return mcp.call_tool(name, std::move(arguments), host_.caller.api_key, host_.caller.token);
  };
  // Tool arguments sit inside a "request" member, unlike the HTTP routes, which take the fields at
  // the top level.
  const auto sent = tool_call(
      "google_mail_send_email",
      {{"request", {{"mail_to", json::array{"bo@example.org"}}, {"mail_subject", "MCP"}}}});
  EXPECT_EQ(sent.at("isError"), false) << json::serialize(sent);
  // Stops the test if nothing was sent, since the next line reads the first message.
  ASSERT_EQ(gmail_.sent().size(), 1u);
  EXPECT_FALSE(testing::read_with_python(gmail_.sent()[0].raw).at("multipart").as_bool());
  const auto before = gmail_requests();
  // The required email_id is missing. The tool reports an error in its result, and the unchanged
  // count shows that Gmail was not asked.
  const auto refused = tool_call("google_mail_get_email_details", {{"request", json::object{}}});
  EXPECT_EQ(refused.at("isError"), true) << json::serialize(refused);
  EXPECT_EQ(gmail_requests(), before);
}

}  // namespace
}  // namespace kivo::google_mail
