// The Drive plugin over HTTP: linking, its routes and their order, answers in the response
// envelope, uploads as multipart forms, downloads as attachments, and master keys.
#include "kivo_server_plugins/google_drive/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "kivo_server_plugins/google_drive/routes/download.h"
#include "kivo_server_plugins/google_drive/tasks/tasks.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/encryption.h"
#include "platform/office/zip_package.h"
#include "platform/taskq/queue.h"
#include "platform/web/app.h"
#include "platform/web/response.h"
#include "tests/kivo_server_plugins/google_drive/drive_fixture.h"
#include "tests/kivo_server_plugins/google_drive/drive_tree.h"
#include "tests/support/command_output.h"
#include "tests/support/common/plugin_mcp.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_google/fake_google.h"
#include "tests/support/private_redis.h"

namespace kivo::google_drive {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The refresh token, the issued access tokens and the stored record all use this one account, so a
// token and its record belong together.
constexpr const char* ACCOUNT = "ana@example.com";

// Serves the real plugin over HTTP with a fake in place of Google. A test links an account,
// scripts the answers it needs with answer, serve_content or a route of its own, calls the plugin,
// and checks what came back and what was sent. TearDown then holds the recorded Drive calls
// against Drive's published description.
class DrivePluginTest : public kivo::test_support::PluginTest {
 protected:
  // `cache`, when given, replaces the host's memory cache.
  explicit DrivePluginTest(std::shared_ptr<kivo_core::CacheService> cache = nullptr)
      : PluginTest(true) {
    // The cache has to be swapped before bundle() is called, because the plugin is built from that
    // bundle.
    if (cache) host_.cache = std::move(cache);
    fake_.add_refresh_token("refresh-1", ACCOUNT);
    // The configuration is complete before the plugin is constructed and initialized. The root URL
    // points its Google calls at the fake, and KIVO_API_URL gives the base of the redirect address
    // tested below.
    config_->set("GOOGLE_API_ROOT_URL", fake_.root_url());
    config_->set("GOOGLE_CLIENT_ID", "fake-client-id");
    config_->set("GOOGLE_CLIENT_SECRET", "fake-client-secret");
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<GoogleDriveApiPlugin>(bundle());
    plugin_->initialize();
    serve(*plugin_, kivo::test_support::Serving::HOST);
    ::unsetenv("KIVO_WHITELISTED_KEYS");
  }
  // The variable belongs to the whole process, so it is cleared again here; otherwise a master key
  // set by one test would still be accepted in the next.
  ~DrivePluginTest() override { ::unsetenv("KIVO_WHITELISTED_KEYS"); }

  // Runs after each test of the fixture, so a request that breaks Drive's description fails the
  // test even when its own checks pass. Token, user info and content requests are filtered out
  // because they are not part of that description.
  void TearDown() override {
    std::vector<kivo::testing::RecordedRequest> api;
    for (auto& r : fake_.requests())
      if (r.path.starts_with("/drive/v3/") || r.path.starts_with("/upload/drive/v3/"))
        api.push_back(std::move(r));
    EXPECT_THAT(testing::drive_discovery().check_all(api), IsEmpty());
  }

  // A linked account, and the summary tasks run inline (no worker) on the host's cache.
  void link_with_inline_tasks() {
    link();
    // The summary routes look up the linked account, so its address must be answered too.
    fake_.serve_userinfo();
    auto encryption = std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'e'));
    // The inline queue runs a task while it is being dispatched, so the route can answer with the
    // finished summary. It is given the host's cache, the same one the plugin's bundle uses.
    kivo::taskq::set_current_queue(std::make_shared<kivo::taskq::InlineTaskQueue>(
        kivo::taskq::TaskServices{host_.cache, config_, encryption}));
    tasks::register_tasks();
  }

  void link() {
    // The access token is issued by the fake, so its bearer check accepts it. The null expiry
    // gives no time at which to renew it.
    store_record("google_drive", ACCOUNT,
                 json::serialize(json::object{{"access_token", fake_.issue_access_token(ACCOUNT)},
                                              {"refresh_token", "refresh-1"},
                                              {"expiry", nullptr}}),
                 plugin_->scope);
  }
  // The token is checked before the body is handed out, so a plugin call with a wrong token gets a
  // refusal and not the scripted answer. The handler keeps its own copy of the body because it
  // outlives this call. Scripting a path again replaces the earlier answer.
  void answer(std::string_view method, std::string_view pattern, json::value body) {
    fake_.route(method, pattern, [this, body](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      return web::json_response(200, body);
    });
  }
  http::Response post_json(const std::string& path, const json::value& body) {
    return send("POST", "/api/google_drive" + path, json::serialize(body), &host_.caller);
  }
  // File `id` of `mime_type` downloads as `content` through the address Drive hands out.
  void serve_content(const std::string& id, const std::string& mime_type, std::string content) {
    // A download takes three requests: the metadata for the MIME type, a POST that returns an
    // operation already done, and a GET of the address in that operation. Since done is true there
    // is nothing to wait for.
    answer("GET", "/drive/v3/files/" + id, json::object{{"id", id}, {"mimeType", mime_type}});
    answer(
        "POST", "/drive/v3/files/" + id + "/download",
        json::object{{"name", "op"},
                     {"done", true},
                     {"response", {{"downloadUri", "https://www.googleapis.com/content/" + id}}}});
    // The address handed out names Google's public host, yet this route on the fake serves it, so
    // the plugin has to send the request to the configured root. The bearer check makes sure the
    // token goes along.
    fake_.route("GET", "/content/" + id, [this, content, mime_type](web::Request& r) {
      if (auto denied = fake_.check_bearer(r)) return *denied;
      return web::raw_response(200, content, mime_type);
    });
  }
  // Built by hand because send takes a text body. It carries the same API key and bearer token as
  // post_json, so both kinds of request come from one caller.
  http::Response post_form(const std::string& path, http::Multipart form) {
    http::Request request;
    request.method = "POST";
    request.url = base_url_ + "/api/google_drive" + path;
    request.connect_timeout = std::chrono::seconds(5);
    request.timeout = std::chrono::seconds(30);
    request.headers = {{"X-Api-Key", host_.caller.api_key},
                       {"Authorization", "Bearer " + host_.caller.token}};
    request.multipart = std::move(form);
    return http::default_client().send(request);
  }

  // Declared before plugin_, so it is destroyed after it, and the fake is still there while the
  // plugin shuts down.
  kivo::testing::FakeGoogle fake_;
  std::unique_ptr<GoogleDriveApiPlugin> plugin_;
};

// Starting the link returns the consent address; nothing is exchanged with Google yet. The test
// reads the scopes and the redirect back out of that address.
TEST_F(DrivePluginTest, LinkingAsksForTheDriveScopes) {
  const auto answer =
      send("POST", "/api/google_drive/integrations",
           json::serialize(
               json::object{{"auth_type", "oauth2"}, {"callback_url", "https://app.example/ok"}}),
           &host_.caller);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string url(json::parse(answer.body).at("data").at("url").as_string());
  std::map<std::string, std::string> params;
  // The parameters come out percent-decoded, so the expected values can be written in plain form.
  for (const auto& p : boost::urls::parse_uri_reference(url)->params()) params[p.key] = p.value;
  // The scopes are compared as one string, which fixes their order as well as their number.
  EXPECT_EQ(
      params["scope"],
      "openid https://www.googleapis.com/auth/userinfo.email "
      "https://www.googleapis.com/auth/userinfo.profile https://www.googleapis.com/auth/drive "
      "https://www.googleapis.com/auth/drive.file "
      "https://www.googleapis.com/auth/drive.metadata.readonly");
  // Google is told to return to the server's own callback. The callback_url in the request is a
  // different address and must not end up here.
  EXPECT_EQ(params["redirect_uri"],
            base_url_ + "/connectors/google_drive/success-authorize-callback");
}

// Pins the 18 Drive routes and their order. Adding, renaming or moving one means changing this
// list as well.
TEST_F(DrivePluginTest, RoutesInOrderWithoutUserInfo) {
  std::vector<std::string> paths;
  for (const auto& route : plugin_->context.router->get_routes()) paths.push_back(route.path);
  const std::vector<std::string> drive = {"/search_files",
                                          "/get_file",
                                          "/create_file",
                                          "/create_folder",
                                          "/update_file",
                                          "/update_folder",
                                          "/copy_file",
                                          "/delete_file",
                                          "/summarize_folder_files_by_type",
                                          "/summarize_total_files_by_type",
                                          "/list_recent_files_from_yesterday",
                                          "/create_permission",
                                          "/list_permissions",
                                          "/get_permission",
                                          "/update_permission",
                                          "/delete_permission",
                                          "/download_file",
                                          "/get_markdown_content"};
  // Guards the subtraction below, which would step before the start of the vector if there were
  // fewer routes than expected.
  ASSERT_GE(paths.size(), drive.size());
  // Just the tail is compared, so routes that come before the Drive ones may change freely. The
  // cast makes the offset signed, as iterator arithmetic expects.
  EXPECT_THAT(std::vector<std::string>(paths.end() - static_cast<long>(drive.size()), paths.end()),
              ElementsAreArray(drive));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/userinfo"), 0);
}

// The files become data, with their keys in snake case, and the page token becomes meta. Other
// members of Drive's answer, such as kind, do not come through.
TEST_F(DrivePluginTest, SearchAnswersFilesAndPageMeta) {
  link();
  answer("GET", "/drive/v3/files",
         json::parse(R"({"files": [{"id": "a", "mimeType": "text/plain"}], "nextPageToken": "t2",
                         "kind": "drive#fileList"})"));
  const auto r = post_json("/search_files", json::object{{"query", "name contains 'x'"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = json::parse(r.body);
  EXPECT_EQ(body.at("data"), json::parse(R"([{"id": "a", "mime_type": "text/plain"}])"));
  // has_next follows from the token being there, and the caller sends forwards_cursor back to get
  // the next page.
  EXPECT_EQ(body.at("meta"), json::parse(R"({"has_next": true, "forwards_cursor": "t2"})"));
  // Zero is below the smallest page size, so validation answers 422 and Drive is not asked.
  EXPECT_EQ(post_json("/search_files", json::object{{"page_size", 0}}).status, 422);
  // Dot segments would be resolved in Drive's URL and name another resource.
  for (const char* route : {"/get_file", "/copy_file"})
    for (const char* id : {".", ".."})
      EXPECT_EQ(post_json(route, json::object{{"id", id}}).status, 422) << route << " " << id;
  EXPECT_EQ(fake_.requests_to("/drive/v3/files").size(), 1u) << "refused before Drive";
}

// An answer that cannot be used is reported as 502 with a text saying what was wrong, so it is not
// mistaken for bad input or for a failure of the server itself.
TEST_F(DrivePluginTest, AnAnswerOfAnotherShapeIsGooglesFault) {
  link();
  const std::string prefix = "Google sent an answer of an unexpected shape: ";
  // The rows go from the outside in: text that is not JSON, JSON that is not an object, then an
  // object with a member of the wrong type. The detail names the member but does not repeat its
  // content.
  const struct {
    const char* route;
    const char* google_path;
    const char* answer;
    std::string detail;
  } cases[] = {
      {"/search_files", "/drive/v3/files", "<html>",
       "Google sent an answer that is not valid JSON"},
      {"/search_files", "/drive/v3/files", "[]", "Google sent an answer that is not a JSON object"},
      {"/search_files", "/drive/v3/files", "null",
       "Google sent an answer that is not a JSON object"},
      {"/search_files", "/drive/v3/files", R"({"files": {"id": "a"}})",
       prefix + "files should be a list"},
      {"/search_files", "/drive/v3/files", R"({"files": ["a"]})",
       prefix + "an item of files should be an object"},
      {"/search_files", "/drive/v3/files", R"({"files": [], "nextPageToken": false})",
       prefix + "nextPageToken should be text"},
      {"/list_permissions", "/drive/v3/files/{id}/permissions", R"({"permissions": "owner"})",
       prefix + "permissions should be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.answer);
    // Each row replaces the route set by the row before. The answer is sent raw, since a value
    // such as <html> could not pass through a JSON response.
    fake_.route("GET", c.google_path, [answer = std::string(c.answer)](web::Request&) {
      return web::raw_response(200, answer, "application/json");
    });
    // One body serves both routes: listing permissions needs file_id, and the search takes no
    // notice of it.
    const auto r = post_json(c.route, json::object{{"file_id", "f"}});
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(json::parse(r.body), (json::object{{"detail", c.detail}}));
  }
}

// Form fields arrive as text and must still end up as typed values. Creating a file requires the
// file part, while updating one does not.
TEST_F(DrivePluginTest, UploadFormsAndTheRequiredFile) {
  link();
  fake_.serve_uploads("POST", "/upload/drive/v3/files");
  answer("PATCH", "/drive/v3/files/{id}", json::parse(R"({"id": "f1", "name": "renamed"})"));
  http::Multipart form;
  form.add_file("file", "notes.txt", "hello drive", "text/plain");
  form.add_field("parent_folder_id", "folder-1");
  // Text in the form, a boolean in the request: the upload type checked below shows that it was
  // understood as true.
  form.add_field("resumeable", "true");
  const auto created = post_form("/create_file", form);
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_EQ(fake_.uploads().size(), 1u);
  EXPECT_EQ(fake_.uploads()[0].upload_type, "resumable");
  EXPECT_EQ(json::value(fake_.uploads()[0].metadata),
            json::parse(R"({"name": "notes.txt", "parents": ["folder-1"]})"));
  EXPECT_EQ(fake_.uploads()[0].content, "hello drive");

  // A description without a file is refused with 422 at validation.
  http::Multipart no_file;
  no_file.add_field("description", "x");
  EXPECT_EQ(post_form("/create_file", no_file).status, 422);

  http::Multipart metadata;
  metadata.add_field("id", "f1");
  metadata.add_field("name", "renamed");
  const auto updated = post_form("/update_file", metadata);
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The id was used for the path and is not repeated in the body, which holds the new name alone.
  EXPECT_EQ(json::parse(fake_.requests_to("/drive/v3/files/f1").at(0).body),
            json::parse(R"({"name": "renamed"})"));
}

// The file name Python's e-mail package reads from a Content-Disposition value (RFC 2231).
std::string python_filename(const std::string& header) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kivo-disposition-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path, std::ios::binary) << header;
  // EmailMessage applies the RFC 2231 rules, so a filename* parameter is decoded for us. The name
  // is written as bytes to the underlying buffer, which keeps the locale out of it and adds no
  // newline that would upset the comparison.
  const std::string command =
      "/usr/bin/python3 -c \"import sys,email.message;m=email.message.EmailMessage();"
      "m['Content-Disposition']=open(sys.argv[1],encoding='utf-8').read();"
      "sys.stdout.buffer.write(m.get_filename().encode())\" " +
      path.string();
  std::string out = kivo::test_support::command_output(command);
  std::filesystem::remove(path);
  return out;
}

// Plain names are quoted, with quotes and backslashes escaped, and line breaks are removed. A
// non-ASCII name is sent twice: percent-encoded as UTF-8 in filename*, and as a fallback in which
// each such character is one underscore. The euro sign is three bytes, so it gives %E2%82%AC in
// the first and a single _ in the second.
TEST(ContentDisposition, NamesSurviveQuotingAndNonAscii) {
  const struct {
    std::string name;
    std::string header;
    std::string read;  // by Python's e-mail package
  } cases[] = {
      {"report; v2, final.pdf", "attachment; filename=\"report; v2, final.pdf\"",
       "report; v2, final.pdf"},
      {"say \"hi\" \\ bye.txt", "attachment; filename=\"say \\\"hi\\\" \\\\ bye.txt\"",
       "say \"hi\" \\ bye.txt"},
      {"evil\r\nX-Injected: 1.txt", "attachment; filename=\"evilX-Injected: 1.txt\"",
       "evilX-Injected: 1.txt"},
      {"r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.pdf",
       "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%20%E2%82%AC.pdf; filename=\"r_sum_ _.pdf\"",
       "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.pdf"},
  };
  for (const auto& c : cases) {
    const std::string header = routes::content_disposition(c.name);
    EXPECT_EQ(header, c.header);
    // A line break inside the value would end the header and turn the rest of the name into a
    // header of its own.
    EXPECT_EQ(header.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(python_filename(header), c.read) << header;
  }
}

// The route answers with the file's bytes and not with the JSON envelope. The name from the
// metadata becomes the attachment's name, and a file of zero bytes is still a successful download.
TEST_F(DrivePluginTest, DownloadIsAnAttachmentAndEmptyFilesHaveNoLength) {
  link();
  fake_.route("GET", "/drive/v3/files/{id}", [this](web::Request& r) {
    if (auto denied = fake_.check_bearer(r)) return *denied;
    const std::string id = r.path_params.at("id");
    // Metadata and content share one path in Drive; alt=media asks for the content. One handler
    // therefore plays both parts.
    if (r.query_param("alt") == "media")
      return web::raw_response(200, id == "empty" ? "" : "line 1\nline 2\nend", "text/plain");
    return web::json_response(
        200, json::object{{"id", id}, {"name", "a \"b\".txt"}, {"mimeType", "text/plain"}});
  });
  const auto r = post_json("/download_file", json::object{{"id", "f1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "line 1\nline 2\nend");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"a \\\"b\\\".txt\"");
  EXPECT_THAT(r.header("Content-Type").value_or(""), HasSubstr("text/plain"));
  const auto empty = post_json("/download_file", json::object{{"id", "empty"}});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // The header may be missing or zero; any other length would leave the client waiting for bytes
  // that never come.
  EXPECT_EQ(empty.header("Content-Length").value_or("0"), "0");
}

// A master key belongs to no linked account, so the plugin needs default Google credentials for
// it. Without them the answer is 403 with the reason, and Google is not contacted.
TEST_F(DrivePluginTest, MasterKeyWithoutDefaultCredentialsSaysWhy) {
  ::setenv("KIVO_WHITELISTED_KEYS", "master-1", 1);
  // Just the API key is filled in; the other three values stay empty because a master key has no
  // user behind it.
  kivo::test_support::TestHost::Caller master{"master-1", "", "", ""};
  const auto r = send("POST", "/api/google_drive/search_files", "{}", &master);
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("no Google credentials for master keys"));
  EXPECT_THAT(fake_.requests(), IsEmpty());
  // Link an ordinary account on the same server to show that the refusal concerned that one
  // request.
  link();
  answer("GET", "/drive/v3/files/{id}", json::parse(R"({"id": "x"})"));
  EXPECT_EQ(post_json("/get_file", json::object{{"id", "x"}}).status, 200)
      << "the server keeps serving";
}

TEST_F(DrivePluginTest, MarkdownRouteConvertsThroughTheDownloadAddress) {
  link();
  // The path starts at the source directory given at build time, so the test does not depend on
  // where it is run from.
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/tests/fuzz/corpus/office/hello.pdf",
                   std::ios::binary);
  serve_content(
      "p", "application/pdf",
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  const auto r = post_json("/get_markdown_content", json::object{{"id", "p"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The metadata from serve_content has no name, which is why the filename comes back as unknown.
  EXPECT_EQ(json::parse(r.body).at("data"),
            json::parse(R"({"filename": "unknown", "markdown": "Hello PDF"})"));
  const auto missing = post_json("/get_markdown_content", json::object{});
  EXPECT_EQ(missing.status, 422);
}

// The stored access token has expired and Google refuses it: the download renews it through the
// shared refresh (written back to the store) and fetches the content with the token that works,
// over HTTP and over MCP. A refused content request answers Google's refusal.
TEST_F(DrivePluginTest, MarkdownDownloadRenewsAnExpiredStoredToken) {
  // The fake never issued this access token and its expiry lies in the past, so the refresh token
  // is the one way to get a working one.
  store_record("google_drive", ACCOUNT,
               json::serialize(json::object{{"access_token", "expired-token"},
                                            {"refresh_token", "refresh-1"},
                                            {"expiry", "2020-01-01T00:00:00"}}),
               plugin_->scope);
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/tests/fuzz/corpus/office/hello.pdf",
                   std::ios::binary);
  serve_content(
      "p", "application/pdf",
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // Reads the store anew on each call, because the renewal replaces the record while the test
  // runs.
  const auto stored_bearer = [&] {
    const auto record = stored_record("google_drive", ACCOUNT);
    return "Bearer " + std::string(json::parse(record->auth_string).at("access_token").as_string());
  };
  const auto content_bearer = [&] {
    return fake_.requests_to("/content/p").back().header("Authorization").value_or("");
  };
  const json::value converted = json::parse(R"({"filename": "unknown", "markdown": "Hello PDF"})");

  const auto r = post_json("/get_markdown_content", json::object{{"id", "p"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("data"), converted);
  // The first check shows that the new token was written back, and the second that the content was
  // fetched with that same token and not with the one read at the start.
  EXPECT_NE(stored_bearer(), "Bearer expired-token");
  EXPECT_EQ(content_bearer(), stored_bearer());

  const kivo::test_support::PluginMcp mcp(*plugin_, host_.store.verify_client_service);
  const json::value tool =
      mcp.call_tool("google_drive_get_markdown_content", {{"request", {{"id", "p"}}}},
                    host_.caller.api_key, host_.caller.token);
  // A tool result may leave out isError or set it to false, and both mean success.
  const json::value* failed = tool.as_object().if_contains("isError");
  EXPECT_TRUE(!failed || *failed == false) << json::serialize(tool);
  EXPECT_THAT(json::serialize(tool), HasSubstr("Hello PDF"));
  EXPECT_EQ(content_bearer(), stored_bearer());
  // Looks at the whole history and not just the last request, so a first try with the old token
  // followed by a retry would be noticed.
  for (const auto& request : fake_.requests_to("/content/p"))
    EXPECT_NE(request.header("Authorization"), "Bearer expired-token");

  // serve_content sets up the metadata and the download address, and the route below then replaces
  // the content answer with a refusal. The order matters, since the later route wins.
  serve_content("locked", "application/pdf", "");
  fake_.route("GET", "/content/locked", [](web::Request&) {
    return kivo::testing::google_error(403, "The user has not granted the app access",
                                       "appNotAuthorizedToFile", "PERMISSION_DENIED");
  });
  const auto refused = post_json("/get_markdown_content", json::object{{"id", "locked"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("The user has not granted the app access"));
}

// A small DOCX nesting tables 10,000 deep: refused over HTTP and MCP, the server serving on.
TEST_F(DrivePluginTest, DeeplyNestedDocumentIsRefusedAndTheServerStaysUp) {
  link();
  std::string body;
  // Each round opens three elements, so the document is 30,000 elements deep. The closing tags are
  // added in a second loop to keep the XML well formed.
  for (int i = 0; i < 10'000; ++i) body += "<w:tbl><w:tr><w:tc>";
  for (int i = 0; i < 10'000; ++i) body += "</w:tc></w:tr></w:tbl>";
  const std::string docx = office::write_zip(
      {{"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"}});
  // The tags alone come to 410,000 characters, 19 to open and 22 to close in each round, yet
  // repeated text compresses to under 4 KB. A limit on the size of the download would let this
  // file through, so the depth itself has to be checked.
  ASSERT_LT(docx.size(), 4096u);
  serve_content("deep", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                docx);
  const auto r = post_json("/get_markdown_content", json::object{{"id", "deep"}});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_THAT(r.body, HasSubstr("document too deeply nested"));

  // The tool is called in this process on the same plugin, so both ways in must meet the same
  // limit.
  const kivo::test_support::PluginMcp mcp(*plugin_, host_.store.verify_client_service);
  const json::value result =
      mcp.call_tool("google_drive_get_markdown_content", {{"request", {{"id", "deep"}}}},
                    host_.caller.api_key, host_.caller.token);
  EXPECT_EQ(result.at("isError"), true) << json::serialize(result);
  EXPECT_THAT(json::serialize(result), HasSubstr("document too deeply nested"));

  // A further request must succeed: running out of stack would have ended the process, and no
  // error answer could show that.
  answer("GET", "/drive/v3/files/{id}", json::parse(R"({"id": "x"})"));
  EXPECT_EQ(post_json("/get_file", json::object{{"id", "x"}}).status, 200);
}

}  // namespace
}  // namespace kivo::google_drive

namespace kivo::google_drive {
namespace {

// The summary routes over HTTP, no worker answering: bodies checked first, the answers of the
// dispatches unchanged as `data`.
TEST_F(DrivePluginTest, SummaryRoutesAnswerTheDispatchesAnswers) {
  link_with_inline_tasks();
  // One CSV file lies in the folder top and one PDF directly in the root of the drive, so the
  // folder, shared and own counts all come out different.
  testing::DriveTree tree;
  tree.add("d1", "text/csv", {"top"});
  tree.add("r1", "application/pdf", {tree.root_id()});
  tree.install(fake_);

  // The bodies fail in three ways: no folder_id, callback_urls that is not a list, and a list with
  // an item that is not text.
  for (const json::value& bad :
       {json::value(json::object{}),
        json::value(json::object{{"folder_id", "top"}, {"callback_urls", "x"}}),
        json::value(json::object{{"folder_id", "top"}, {"callback_urls", json::array{1}}})})
    EXPECT_EQ(post_json("/summarize_folder_files_by_type", bad).status, 422) << bad;
  // Validation comes before the listing and before the account lookup, so a bad body costs no
  // Google call.
  EXPECT_TRUE(fake_.requests_to("/drive/v3/files").empty());
  EXPECT_TRUE(fake_.requests_to("/oauth2/v2/userinfo").empty());

  const auto folder =
      post_json("/summarize_folder_files_by_type", json::object{{"folder_id", "top"}});
  ASSERT_EQ(folder.status, 200) << folder.body;
  // The CSV counts as a spreadsheet. The PDF lies outside top and is not counted.
  EXPECT_EQ(
      json::parse(folder.body),
      json::parse(R"({"data":{"folder_id":"top","summary":{"spreadsheets":1}},"meta":null})"));
  // callback_urls is no member of the drive-wide body: ignored.
  const auto total = post_json("/summarize_total_files_by_type",
                               json::object{{"callback_urls", json::array{"https://x.example/"}}});
  ASSERT_EQ(total.status, 200) << total.body;
  // top does not hang below the root, so its CSV counts as shared, while the PDF in the root
  // counts as the account's own, under documents. The total is the sum of both.
  EXPECT_EQ(json::parse(total.body).at("data"),
            json::parse(R"({"total_all_files":{"spreadsheets":1,"documents":1},)"
                        R"("total_shared_with_me_files":{"spreadsheets":1},)"
                        R"("total_my_drive_files":{"documents":1}})"));
}

using DriveCacheOutageTest = kivo::test_support::OnPrivateRedis<DrivePluginTest>;

// The cache's Redis goes away mid-test and comes back: the folder summary answers 503 naming
// the cache, with Retry-After, over HTTP and the same text as the tool's error over MCP; once
// Redis is back both answer again.
TEST_F(DriveCacheOutageTest, SummaryAnswers503WhileTheCacheIsDownAndRecovers) {
  link_with_inline_tasks();
  testing::DriveTree tree;
  tree.add("d1", "text/csv", {"top"});
  tree.install(fake_);
  const json::object body{{"folder_id", "top"}};
  const json::value summary = json::parse(R"({"folder_id":"top","summary":{"spreadsheets":1}})");
  // Made before the outage and used during and after it, so the recovery is seen on the same
  // plugin without building anything again.
  const kivo::test_support::PluginMcp mcp(*plugin_, host_.store.verify_client_service);
  const auto call_tool = [&] {
    return mcp.call_tool("google_drive_summarize_folder_files_by_type", {{"request", body}},
                         host_.caller.api_key, host_.caller.token);
  };

  // A first success shows that the setup works, so the 503 that follows can be put down to the
  // stopped Redis.
  const auto before = post_json("/summarize_folder_files_by_type", body);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(json::parse(before.body).at("data"), summary);

  redis->stop();
  const auto down = post_json("/summarize_folder_files_by_type", body);
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(json::parse(down.body), json::parse(R"({"detail":"The cache is unavailable"})"));
  // Tells the client to wait 5 seconds, which marks the failure as temporary.
  EXPECT_EQ(down.header("Retry-After"), "5");
  const json::value tool = call_tool();
  EXPECT_EQ(tool.at("isError"), true) << json::serialize(tool);
  EXPECT_THAT(json::serialize(tool), HasSubstr("The cache is unavailable"));
  // The text names the cache but not where it runs; the address of an internal server has no place
  // in an answer to a caller.
  EXPECT_THAT(json::serialize(tool), Not(HasSubstr("127.0.0.1")));

  redis->start();
  const auto after = post_json("/summarize_folder_files_by_type", body);
  // The plugin has to connect to Redis again by itself, since nothing was restarted on its side.
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(json::parse(after.body).at("data"), summary);
  const json::value tool_after = call_tool();
  const json::value* failed = tool_after.as_object().if_contains("isError");
  EXPECT_TRUE(!failed || *failed == false) << json::serialize(tool_after);
}

}  // namespace
}  // namespace kivo::google_drive
