// The Docs plugin over HTTP and MCP: linking scopes, its route table, the answer envelope of the
// document and comment routes, the content copy against the fake Docs, and the comment summary.
#include "kivo_server_plugins/google_docs/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "kivo_server_plugins/google_docs/helper/summarize_comment.h"
#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "kivo_server_plugins/google_docs/responses.h"
#include "kivo_server_plugins/google_docs/router.h"
#include "kivo_server_plugins/google_drive/responses.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "platform/office/docx_document.h"
#include "platform/web/app.h"
#include "platform/web/response.h"
#include "tests/kivo_server_plugins/google_docs/copy_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/common/plugin_mcp.h"
#include "tests/support/common/plugin_test.h"
#include "tests/support/fake_google/fake_docs.h"
#include "tests/support/fake_google/fake_google.h"
#include "tests/support/google_discovery/google_discovery.h"

namespace kivo::google_docs {
namespace {

namespace json = boost::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fake issues its token for this address and link() stores the integration under it. The
// comment tests spell the same address out in their contents and expectations, so changing it here
// means changing those literals too.
constexpr const char* ACCOUNT = "ana@example.com";

// Order is part of the expectation. The list is compared element by element with the end of the
// router's paths and, without the slash, with the names of the MCP tools, so a new route has to be
// inserted at the position where the router registers it.
const std::vector<std::string> DOCS_ROUTES{
    "/get_document", "/list_documents",           "/create_document", "/update_document",
    "/copy_content", "/update_document_markdown", "/list_comments",   "/summarize_comments"};

// An answer of the record the API description gives for its route.
template <class R>
void expect_record(const json::value& data) {
  // A mismatch shows up as an exception from validate; the check records it with the offending
  // JSON and lets the test go on.
  EXPECT_NO_THROW(kivo::record::validate<R>(data)) << json::serialize(data);
}
template <class R>
void expect_records(const json::value& data) {
  // An empty list passes without any check, so callers that need items have to assert the size
  // themselves.
  for (const json::value& item : data.as_array()) expect_record<R>(item);
}

// Builds the credential JSON that link() stores. Only the access token is set; with a null refresh
// token and a null expiry the record offers nothing to refresh with.
std::string auth_string(const std::string& token) {
  return json::serialize(
      json::object{{"access_token", token}, {"refresh_token", nullptr}, {"expiry", nullptr}});
}

// Fixture that runs the plugin behind the test host, with its Google root URL pointing at a fake
// Google server. The constructor brings everything up but links no account; a test calls link()
// first when its routes need an integration. Tests then shape Google's side with answer(),
// serve_comments() or the fake Docs, send requests over HTTP or through call_tool(), and look at
// the requests the fake recorded. TearDown() finally holds the Drive calls against the discovery
// description.
class DocsPluginTest : public kivo::test_support::PluginTest {
 protected:
  DocsPluginTest() : PluginTest(true), docs_(google_) {
    google_.serve_userinfo();
    // The configuration is filled before the plugin is constructed and initialized, so whatever
    // either step reads from it already points at the fake server and at this host's base URL.
    config_->set("GOOGLE_API_ROOT_URL", google_.root_url());
    config_->set("GOOGLE_CLIENT_ID", "fake-client-id");
    config_->set("GOOGLE_CLIENT_SECRET", "fake-client-secret");
    config_->set("KIVO_API_URL", base_url_);
    plugin_ = std::make_unique<GoogleDocsApiPlugin>(bundle());
    plugin_->initialize();
    serve(*plugin_, kivo::test_support::Serving::HOST);
    // The token is only kept here. It becomes an integration when link() stores it, which lets a
    // test check the unlinked state first.
    token_ = google_.issue_access_token(ACCOUNT);
    // Both documents are parsed afresh for each test, so edits made to "dst" by one test do not
    // show in the next.
    docs_.add_document("src", json::parse(copy_content::testing::SOURCE).as_object());
    docs_.add_document("dst", json::parse(copy_content::testing::DESTINATION).as_object());
  }

  // Every Drive call the routes made, against Drive v3 as published.
  void TearDown() override {
    // Static, so the description is loaded once per process rather than after every test.
    static const auto drive = kivo::testing::GoogleDiscovery::load("drive", "v3");
    std::vector<kivo::testing::RecordedRequest> api;
    // The prefix leaves out uploads, whose paths begin with "/upload/drive/", and the Docs calls
    // under "/v1/documents". The Markdown upload test therefore runs the same check on its own
    // requests.
    for (auto& r : google_.requests())
      if (r.path.starts_with("/drive/v3/")) api.push_back(std::move(r));
    EXPECT_THAT(drive.check_all(api), IsEmpty());
  }

  // Stores the fake's token for ACCOUNT with the plugin's full scope. Passing another connector
  // creates a record that differs only in that name, which shows that the lookup goes by
  // connector.
  void link(const std::string& connector = "google_docs") {
    store_record(connector, ACCOUNT, auth_string(token_), plugin_->scope);
  }
  void answer(std::string_view method, std::string_view pattern, json::value body) {
    // The handler holds its own copy of the body, because it runs after answer() has returned. It
    // checks the bearer token first, so a route that forgot the linked token gets the fake's
    // denial instead of the data. Tests call this repeatedly for one route and count on the latest
    // body being served.
    google_.route(method, pattern, [this, body](web::Request& r) {
      if (auto denied = google_.check_bearer(r)) return *denied;
      return web::json_response(200, body);
    });
  }
  // Comments of file "d", served in pages of `per_page` as Drive pages them.
  void serve_comments(json::array comments, std::size_t per_page = 100) {
    google_.route("GET", "/drive/v3/files/{id}/comments",
                  [this, comments, per_page](web::Request& r) {
                    if (auto denied = google_.check_bearer(r)) return *denied;
                    // The page token is simply the index of the first comment to send, as text,
                    // and a request without one starts at 0. With three comments and two per page,
                    // the first answer holds items 0 and 1 and the token "2"; the second starts at
                    // 2, holds one item and has no token.
                    const std::size_t start = std::stoul(r.query_param("pageToken").value_or("0"));
                    json::array page;
                    // Two bounds: the end of the list cuts the last page short, and per_page cuts
                    // the others.
                    for (std::size_t i = start; i < comments.size() && i < start + per_page; ++i)
                      page.push_back(comments[i]);
                    json::object body{{"kind", "drive#commentList"}, {"comments", page}};
                    // On the last page the key is left out altogether, which is what ends a
                    // caller's paging loop.
                    if (start + per_page < comments.size())
                      body["nextPageToken"] = std::to_string(start + per_page);
                    return web::json_response(200, body);
                  });
  }
  std::size_t google_api_requests() const {
    std::size_t n = 0;
    // The three prefix tests are joined before the conditional applies, so a request adds one at
    // most. Requests to other paths of the fake are not counted.
    for (const auto& r : google_.requests())
      n += r.path.starts_with("/drive/") || r.path.starts_with("/v1/documents") ||
                   r.path.starts_with("/oauth2/")
               ? 1
               : 0;
    return n;
  }

  // The plugin's MCP server, as the host builds it.
  const kivo::test_support::PluginMcp& mcp() {
    // Built on first use and kept for the rest of the test, so tests that stay with HTTP never pay
    // for it. It needs the plugin already initialized, which the constructor has seen to.
    if (!mcp_)
      mcp_ = std::make_unique<kivo::test_support::PluginMcp>(*plugin_,
                                                             host_.store.verify_client_service);
    return *mcp_;
  }
  kivo::mcp::Server& mcp_server() { return mcp().server(); }
  json::value call_tool(const std::string& name, json::object arguments) {
    // Uses the same API key and token as the host's HTTP caller, so an integration stored by
    // link() serves tool calls as well.
    return mcp().call_tool(name, std::move(arguments), host_.caller.api_key, host_.caller.token);
  }

  // Declaration order matters. docs_ is constructed from google_, and members are destroyed in
  // reverse, so the MCP server goes before the plugin it was built from, and the plugin before the
  // fake Google.
  kivo::testing::FakeGoogle google_;
  kivo::testing::FakeDocs docs_;
  std::unique_ptr<GoogleDocsApiPlugin> plugin_;
  std::string token_;
  std::unique_ptr<kivo::test_support::PluginMcp> mcp_;
};

TEST_F(DocsPluginTest, LinkingAsksForTheSixScopesUnderItsOwnConnector) {
  // No link() before this: asking for the authorization URL is the first step of linking and must
  // work without an integration.
  const auto answer =
      send("POST", "/api/google_docs/integrations",
           json::serialize(
               json::object{{"auth_type", "oauth2"}, {"callback_url", "https://app.example/ok"}}),
           &host_.caller);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string url(json::parse(answer.body).at("data").at("url").as_string());
  std::map<std::string, std::string> params;
  // params() yields decoded values, so the expectations below are written with plain spaces,
  // colons and slashes.
  for (const auto& p : boost::urls::parse_uri_reference(url)->params()) params[p.key] = p.value;
  // The whole string is compared, so the order of the six scopes is fixed along with their number.
  EXPECT_EQ(params["scope"],
            "openid https://www.googleapis.com/auth/userinfo.email "
            "https://www.googleapis.com/auth/userinfo.profile "
            "https://www.googleapis.com/auth/documents https://www.googleapis.com/auth/drive "
            "https://www.googleapis.com/auth/drive.file");
  EXPECT_EQ(params["redirect_uri"],
            base_url_ + "/connectors/google_docs/success-authorize-callback");
  EXPECT_EQ(plugin_->routes->integration_name(), "google_docs");
  EXPECT_EQ(kivo::google::GoogleApiRoutes::INTEGRATION_NAME, "google");

  // A Drive integration of the same account is not a Docs one.
  link("google_drive");
  const auto refused = post("/get_document", json::object{{"document_id", "src"}});
  EXPECT_EQ(refused.status, 404) << refused.detail();
  // The 404 has to come from the plugin's own lookup of integrations: with the wrong connector
  // stored, no Drive, Docs or OAuth request may leave the host.
  EXPECT_EQ(google_api_requests(), 0u);
}

TEST_F(DocsPluginTest, RoutesFollowTheIntegrationRoutesAndAreMcpTools) {
  std::vector<std::string> paths;
  for (const auto& route : plugin_->context.router->get_routes()) paths.push_back(route.path);
  // Fatal on purpose: the next step walks back from the end by the number of Docs routes, which
  // would leave the vector if it were shorter.
  ASSERT_GE(paths.size(), DOCS_ROUTES.size());
  // Only the tail is compared, so the shared integration routes in front may grow without touching
  // this test, while the Docs routes must stay last.
  EXPECT_THAT(
      std::vector<std::string>(paths.end() - static_cast<long>(DOCS_ROUTES.size()), paths.end()),
      ElementsAreArray(DOCS_ROUTES));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/userinfo"), 0);
  EXPECT_EQ(paths.front(), "/integrations");

  std::vector<std::string> names;
  // 12 is the length of the prefix "google_docs_", so what remains is the route's path without its
  // slash, for example "copy_content". Tools with other names are skipped.
  for (const auto& t : mcp_server().tools())
    if (t->name.starts_with("google_docs_")) names.push_back(t->name.substr(12));
  std::vector<std::string> expected;
  for (const auto& path : DOCS_ROUTES) expected.push_back(path.substr(1));
  EXPECT_EQ(names, expected);
}

TEST_F(DocsPluginTest, ListDocumentsAnswersFilesAndPageMeta) {
  link();
  // Each row gives Drive's answer, the expected data and the expected meta. The first turns
  // mimeType into mime_type and the page token into forwards_cursor. The third shows that a
  // missing "files" key is answered as an empty list rather than as an error.
  const struct {
    const char* drive_answer;
    const char* data;
    const char* meta;
  } cases[] = {
      {R"({"kind": "drive#fileList", "incompleteSearch": false, "nextPageToken": "t2",
           "files": [{"id": "a", "mimeType": "application/vnd.google-apps.document"}]})",
       R"([{"id": "a", "mime_type": "application/vnd.google-apps.document"}])",
       R"({"has_next": true, "forwards_cursor": "t2"})"},
      {R"({"kind": "drive#fileList", "files": []})", "[]",
       R"({"has_next": false, "forwards_cursor": null})"},
      {R"({"kind": "drive#fileList"})", "[]", R"({"has_next": false, "forwards_cursor": null})"},
      {R"({"files": [], "nextPageToken": ""})", "[]",
       R"({"has_next": true, "forwards_cursor": ""})"},
  };
  for (const auto& c : cases) {
    answer("GET", "/drive/v3/files", json::parse(c.drive_answer));
    const auto r = post("/list_documents", json::object{{"query", "trashed = false"}});
    ASSERT_EQ(r.status, 200) << r.detail();
    EXPECT_EQ(r.data(), json::parse(c.data)) << c.drive_answer;
    EXPECT_EQ(r.body.at("meta"), json::parse(c.meta)) << c.drive_answer;
    expect_records<google_drive::responses::DriveFile>(r.data());
  }
  const auto sent = google_.requests_to("/drive/v3/files").back();
  // The caller's query is put in parentheses after the type filter. Without them a query such as
  // "a or b" could match files that are not documents at all.
  EXPECT_EQ(sent.query_param("q"),
            "(mimeType='application/vnd.google-apps.document' or "
            "mimeType='application/vnd.openxmlformats-officedocument.wordprocessingml.document') "
            "and (trashed = false)");
  EXPECT_EQ(sent.query_param("fields"), "*");
  // A page size the caller did not give is left out of the request, so Drive's own default
  // applies.
  EXPECT_EQ(sent.query_param("pageSize"), std::nullopt);
}

TEST_F(DocsPluginTest, DocumentRoutesAnswerWithoutMeta) {
  link();
  const auto got = post("/get_document", json::object{{"document_id", "dst"}});
  ASSERT_EQ(got.status, 200) << got.detail();
  EXPECT_EQ(got.data().at("document_id"), "dst");
  expect_record<responses::Document>(got.data());
  EXPECT_TRUE(got.body.at("meta").is_null());
  // The fake counts reads, which shows that one call of the route costs exactly one fetch of the
  // document.
  EXPECT_EQ(docs_.gets("dst"), 1);

  // Index 1 is the first place for text, since the section break at the start of the body takes
  // index 0. That is why the inserted text lands right after the <S> mark in the expected result.
  const auto updated = post("/update_document", json::parse(R"({"document_id": "dst", "requests": [
               {"insertText": {"text": "Hi ", "location": {"index": 1}}}]})"));
  ASSERT_EQ(updated.status, 200) << updated.detail();
  EXPECT_TRUE(updated.body.at("meta").is_null());
  expect_record<responses::BatchUpdate>(updated.data());
  // Read from the fake's stored document rather than from the route's answer, so it proves that
  // the edit was applied.
  EXPECT_EQ(docs_.text("dst"), "<S>Hi Hello world\n");
  EXPECT_EQ(post("/update_document", json::object{{"document_id", "dst"}}).status, 422)
      << "requests is required";
  // Dot segments would be resolved in the Docs URL and name another resource.
  for (const char* route : {"/get_document", "/update_document"})
    for (const char* id : {".", ".."}) {
      // One body serves both routes. "requests" is included so that its absence cannot be the
      // cause of the 422 on /update_document.
      json::object body{{"document_id", id}, {"requests", json::array()}};
      EXPECT_EQ(post(route, body).status, 422) << route << " " << id;
    }
}

TEST_F(DocsPluginTest, CopyContentOverHttpAndMcp) {
  link();
  // The whole source body into the other document at 1; response_fields filter nothing here.
  const auto copied = post("/copy_content", json::parse(R"({
      "source_document_id": "src", "destination_document_id": "dst", "destination_index": 1,
      "response_fields": ["document_id"]})"));
  ASSERT_EQ(copied.status, 200) << copied.detail();
  // The end index is 1 plus the 74 units inserted: 6 for the title line, 23 for the next one (the
  // emoji takes two UTF-16 units, the footnote mark one), 14 for the list, 6 for the picture line,
  // 1 for the empty line, 20 for the table and 4 for the last line. The table's 20 are its start,
  // its end and 9 for each row: a row mark and two cells of 4.
  EXPECT_EQ(copied.data(), json::parse(R"({"document_id": "dst", "paste_start_index": 1,
                            "paste_end_index": 75})"));
  expect_record<responses::CopiedContent>(copied.data());
  EXPECT_TRUE(copied.body.at("meta").is_null());
  // The pasted body stands in front of the old text, which has moved down unchanged. The tags are
  // the fake's marks for structure that has no characters of its own.
  EXPECT_EQ(docs_.text("dst"),
            "<S>Title\nSmile \U0001F600 Plan and Ann<FN>\none\ntwo\nthree\nPic <IMG>\n"
            "\n<T><R><C>a1\n<C>b1\n<R><C>a2\n<C>b2\n</T>End\nHello world\n");
  ASSERT_EQ(docs_.footnotes("dst").size(), 1u);
  // This count is also the baseline for the refused copies below, which must leave it at two.
  EXPECT_EQ(docs_.batches("dst").size(), 2u);

  // A range in the wrong order is well formed but meaningless and gets a 400 with a message, while
  // a body lacking required fields gets a 422.
  const auto reversed = post("/copy_content", json::parse(R"({
      "source_document_id": "src", "start_index": 9, "end_index": 3,
      "destination_document_id": "dst", "destination_index": 1})"));
  EXPECT_EQ(reversed.status, 400);
  EXPECT_THAT(reversed.detail(), HasSubstr("start_index must be less than end_index"));
  EXPECT_EQ(post("/copy_content", json::object{{"source_document_id", "src"}}).status, 422);
  EXPECT_EQ(docs_.batches("dst").size(), 2u) << "nothing written for refused copies";

  // The same copy as an MCP tool, into a fresh destination.
  docs_.add_document("dst2", json::parse(copy_content::testing::DESTINATION).as_object());
  // The tool takes the route's JSON body nested under "request", not as top-level arguments.
  const auto result = call_tool("google_docs_copy_content", {{"request",
                                                              {{"source_document_id", "src"},
                                                               {"destination_document_id", "dst2"},
                                                               {"destination_index", 1}}}});
  EXPECT_EQ(result.at("isError"), false) << json::serialize(result);
  EXPECT_THAT(json::serialize(result), HasSubstr("paste_end_index"));
  // Comparing with "dst" works because that document was pasted into exactly once; the refused
  // copies in between changed nothing.
  EXPECT_EQ(docs_.text("dst2"), docs_.text("dst"));
}

// What python-docx and LibreOffice read in a .docx (tests/platform/office/docx_oracle.py).
json::object read_docx(const std::string& bytes) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running in parallel from overwriting each other's file.
  const fs::path path =
      fs::temp_directory_path() / ("kivo-docs-upload-" + std::to_string(::getpid()) + ".docx");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(path, std::ios::binary) << bytes;
  // Runs an independent reader, so the document is not judged by the same code that wrote it. The
  // script's output has to be one JSON object, and "--text" goes with the "text" entry used for
  // the list markers.
  const std::string out = kivo::test_support::command_output(
      "/usr/bin/python3 " + std::string(KIVO_SOURCE_DIR) +
      "/tests/platform/office/docx_oracle.py " + path.string() + " --text");
  fs::remove(path);
  return json::parse(out).as_object();
}

TEST_F(DocsPluginTest, MarkdownUpdateUploadsAWordDocumentOntoTheDoc) {
  link();
  google_.serve_uploads("PATCH", "/upload/drive/v3/files/{id}");
  // The first break is a backslash followed by the letter n, not a newline. The later checks for a
  // heading "Plan" and a bullet "one" hold only if the route turns that pair into a line break;
  // otherwise both would run together in one heading. The remaining breaks are real newlines.
  const std::string markdown =
      "# Plan\\n* one\n  * two\n\n1. first\n2. second\n   1. inner\n\n"
      "| A | B |\n|---|---|\n| [x](https://x.example) | y |\n\n"
      "See [docs](https://d.example) now. ![logo](https://img.example/l.png)\n";
  const auto r = post("/update_document_markdown",
                      json::object{{"document_id", "doc1"}, {"markdown_content", markdown}});
  ASSERT_EQ(r.status, 200) << r.detail();
  const auto& body = r.body;
  // The fake's files.update answer, keys in snake_case.
  EXPECT_TRUE(body.at("data").as_object().contains("mime_type"));
  expect_record<google_drive::responses::DriveFile>(body.at("data"));
  EXPECT_TRUE(body.at("meta").is_null());

  // One media upload onto the Doc's id: no metadata, so the Doc keeps its name.
  const auto uploads = google_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].upload_type, "media");
  EXPECT_EQ(uploads[0].path, "/upload/drive/v3/files/doc1");
  EXPECT_EQ(uploads[0].media_type,
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_TRUE(uploads[0].metadata.empty());
  const auto sent = google_.requests_to("/upload/drive/v3/files/doc1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  // The parameters are compared as a whole, so an extra one fails the test just as a missing one
  // does.
  EXPECT_EQ(sent[0].query, (web::Params{{"uploadType", "media"}, {"fields", "*"}}));
  // TearDown() skips upload paths, so this request is checked against the description here.
  static const auto drive = kivo::testing::GoogleDiscovery::load("drive", "v3");
  EXPECT_THAT(drive.check_all(sent), IsEmpty());

  const json::object docx = read_docx(uploads[0].content);
  const auto& paragraphs = docx.at("paragraphs").as_array();
  // Finds the first paragraph whose text matches exactly. A miss is recorded without stopping the
  // test, and the first paragraph is returned because a reference to something real is needed; the
  // checks after it may then fail as a consequence.
  const auto find = [&](std::string_view text) -> const json::object& {
    for (const auto& p : paragraphs)
      if (p.at("text").as_string() == text) return p.as_object();
    ADD_FAILURE() << "no paragraph " << text;
    return paragraphs.at(0).as_object();
  };
  EXPECT_EQ(find("Plan").at("style"), "Heading 1");
  // Levels count from 0. The nested numbered item is expected as a lower-case letter, not as a
  // second run of decimals.
  const std::vector<std::tuple<const char*, int, const char*>> items{{"one", 0, "bullet"},
                                                                     {"two", 1, "bullet"},
                                                                     {"first", 0, "decimal"},
                                                                     {"second", 0, "decimal"},
                                                                     {"inner", 1, "lowerLetter"}};
  for (const auto& [text, level, format] : items) {
    EXPECT_EQ(find(text).at("level"), level) << text;
    EXPECT_EQ(find(text).at("format"), format) << text;
  }
  // Neighbours in one list share a numbering id, which lets the second item continue at 2. The
  // nested list has an id of its own, so its count starts afresh.
  EXPECT_EQ(find("first").at("num_id"), find("second").at("num_id"));
  EXPECT_NE(find("first").at("num_id"), find("inner").at("num_id"));
  // The image is represented by its alternative text, "logo", at the end of the paragraph and adds
  // no link: the only entry expected is the one for "docs".
  EXPECT_EQ(json::value(find("See docs now. logo").at("links")), json::parse(R"([
      {"text": "docs", "target": "https://d.example", "external": true, "color": "0000FF",
       "underline": "single", "preserve": [null]}])"));

  const auto& table = docx.at("tables").at(0);
  EXPECT_EQ(table.at("cells"), json::parse(R"([["A", "B"], ["x", "y"]])"));
  EXPECT_EQ(table.at("properties"), json::parse(R"(["tblStyle", "tblW", "tblBorders"])"));
  // Built in the order in which the script reports the sides, because JSON arrays compare by
  // position.
  json::array borders;
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
    borders.push_back(json::array{side, "single", "4", "0", "auto"});
  EXPECT_EQ(table.at("borders"), borders);
  EXPECT_EQ(docx.at("margins"), json::parse("[[1.0, 1.0, 1.0, 1.0]]"));
  EXPECT_EQ(docx.at("bookmarks"), 0);

  // LibreOffice shows the list markers.
  const std::string text(docx.at("text").as_string());
  for (const char* line : {"\u2022 one", "\u25e6 two", "1. first", "2. second", "a. inner"})
    EXPECT_THAT(text, HasSubstr(line));

  // The same update as an MCP tool.
  const auto result = call_tool(
      "google_docs_update_document_markdown",
      {{"request",
        {{"document_id", "doc2"}, {"markdown_content", "Just [one](https://o.example)"}}}});
  EXPECT_EQ(result.at("isError"), false) << json::serialize(result);
  // The uploads accumulate over the test, so the tool's upload is the second. The size is asserted
  // first because the next line indexes it.
  ASSERT_EQ(google_.uploads().size(), 2u);
  EXPECT_EQ(google_.uploads()[1].path, "/upload/drive/v3/files/doc2");
}

TEST_F(DocsPluginTest, MarkdownUpdateEdgeCases) {
  link();
  // The test relies on this literal path being chosen for the id "gone", although the {id} pattern
  // registered next would match it too.
  google_.route("PATCH", "/upload/drive/v3/files/gone", [](web::Request&) {
    return kivo::testing::google_error(404, "File not found: gone", "notFound", "NOT_FOUND");
  });
  google_.serve_uploads("PATCH", "/upload/drive/v3/files/{id}");
  // Empty Markdown is uploaded like any other text: a document without paragraphs.
  const auto empty = post("/update_document_markdown",
                          json::object{{"document_id", "doc1"}, {"markdown_content", ""}});
  ASSERT_EQ(empty.status, 200) << empty.detail();
  ASSERT_EQ(google_.uploads().size(), 1u);
  EXPECT_EQ(office::docx::Document::open(google_.uploads()[0].content).paragraphs().size(), 0u);
  // A body without the Markdown never reaches Drive.
  EXPECT_EQ(post("/update_document_markdown", json::object{{"document_id", "doc1"}}).status, 422);
  EXPECT_EQ(google_.uploads().size(), 1u);
  // Drive's refusal reaches the caller.
  const auto gone = post("/update_document_markdown",
                         json::object{{"document_id", "gone"}, {"markdown_content", "# x"}});
  EXPECT_EQ(gone.status, 404) << gone.detail();
  EXPECT_THAT(gone.detail(), HasSubstr("File not found: gone"));
}

// Markers nested on one line past the ninth stay text in the deepest level, over HTTP on the
// server's fibers; the server answers the next update as before.
TEST_F(DocsPluginTest, MarkdownNestedPastNineLevelsOnALineIsUploadedFlattened) {
  link();
  google_.serve_uploads("PATCH", "/upload/drive/v3/files/{id}");
  const auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  // Nine markers are the deepest nesting that is still turned into levels. With 500,000 list
  // markers, nine become levels and the other 499,991 stay in the text as "- ", giving nine
  // paragraphs; the same number of quote marks gives one paragraph. The plain heading comes last
  // to show that conversion still works after the huge inputs.
  const struct {
    std::string markdown;
    std::size_t paragraphs;
    std::string first_text;
  } cases[] = {
      {repeat("- ", 9) + "x", 9, "x"},
      {repeat("- ", 500'000) + "x", 9, repeat("- ", 500'000 - 9) + "x"},
      {repeat("> ", 500'000) + "x", 1, repeat("> ", 500'000 - 9) + "x"},
      {"# after", 1, "after"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters, since some inputs are a million characters long and would swamp a
    // failure message.
    SCOPED_TRACE(c.markdown.substr(0, 20));
    const auto r = post("/update_document_markdown",
                        json::object{{"document_id", "doc1"}, {"markdown_content", c.markdown}});
    ASSERT_EQ(r.status, 200) << r.detail();
    // back() is the upload of this round, because the status was asserted just before.
    auto uploaded = office::docx::Document::open(google_.uploads().back().content);
    const auto paragraphs = uploaded.paragraphs();
    ASSERT_EQ(paragraphs.size(), c.paragraphs);
    EXPECT_EQ(paragraphs.front().text(), c.first_text);
  }
}

// Size, nodes, conversions at once and their memory are capped; the busy answers say when to
// come back.
TEST_F(DocsPluginTest, MarkdownUpdatesAreCappedInSizeNodesConversionsAndMemory) {
  link();
  google_.serve_uploads("PATCH", "/upload/drive/v3/files/{id}");
  const helper::MarkdownLimits limits{.max_bytes = 16, .max_nodes = 7, .max_conversions = 1};
  // The limits are set through a free function and not on the plugin, so they have to be put back
  // at the end. The checks in between are non-fatal so that a failed one does not skip that last
  // step.
  helper::set_markdown_limits(limits);
  // Uses send() in order to get the raw response, whose Retry-After header is checked below.
  const auto update = [this](std::string markdown) {
    return send("POST", "/api/google_docs/update_document_markdown",
                json::serialize(json::object{{"document_id", "doc1"},
                                             {"markdown_content", std::move(markdown)}}),
                &host_.caller);
  };
  const auto detail = [](const kivo::http::Response& r) {
    return std::string(json::parse(r.body).at("detail").as_string());
  };
  // The limit itself is still allowed: 16 bytes pass and 17 are refused with 413.
  EXPECT_EQ(update(std::string(16, 'x')).status, 200);
  const auto large = update(std::string(17, 'x'));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(detail(large),
            "The Markdown content is larger than 16 bytes, the most "
            "GOOGLE_DOCS_MAX_MARKDOWN_BYTES allows");
  // A list, two items, their paragraphs and texts: seven nodes.
  EXPECT_EQ(update("- a\n- b").status, 200);
  // Both texts are shorter than 16 bytes, so only the node cap can refuse them. A third list item
  // adds three nodes to the seven above, making ten; in the other text the eight nested quotes
  // alone are more than seven.
  for (const std::string markdown : {"- a\n- b\n- c", ">>>>>>>>a"}) {
    const auto many = update(markdown);
    EXPECT_EQ(many.status, 422) << markdown;
    EXPECT_EQ(detail(many),
              "The Markdown content makes more than 7 blocks, list items and inline elements, "
              "the most GOOGLE_DOCS_MAX_MARKDOWN_NODES allows");
  }
  {
    // Occupies the only slot until the end of the block. The braces matter: they release it before
    // the later updates, which need it.
    helper::MarkdownConversionSlot running;  // another caller's conversion
    const auto busy = update("# x");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(detail(busy),
              "Server busy: 1 Markdown conversions are in progress, the most it runs at once; "
              "retry later");
    EXPECT_EQ(busy.header("Retry-After"), "5");
  }
  // Room for one conversion of the largest text, and one of the smallest is running.
  helper::set_markdown_limits({.max_bytes = 16,
                               .max_nodes = 7,
                               .max_conversions = 2,
                               .max_memory_bytes = helper::markdown_conversion_memory(16, limits)});
  {
    // Even a one-byte conversion takes enough of the budget that "# x" no longer fits. Once the
    // block ends and the memory is returned, the same update succeeds.
    helper::MarkdownConversionSlot running(1);
    const auto busy = update("# x");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(detail(busy),
              "Server busy: the Markdown conversions in progress take the memory that "
              "GOOGLE_DOCS_MAX_MARKDOWN_MEMORY_BYTES allows; retry later");
    EXPECT_EQ(busy.header("Retry-After"), "5");
  }
  EXPECT_EQ(update("# x").status, 200);
  // The three are the 16-byte text, the two-item list and the last "# x".
  EXPECT_EQ(google_.uploads().size(), 3u) << "refused updates never reach Drive";
  // A budget that cannot hold one conversion of the largest text is refused.
  EXPECT_THROW(helper::set_markdown_limits({.max_memory_bytes = 1}), std::invalid_argument);
  helper::set_markdown_limits({});
}

TEST_F(DocsPluginTest, ListCommentsAnswersCommentsAndPageMeta) {
  link();
  json::array comments;
  for (int i = 0; i < 3; ++i)
    comments.push_back(json::object{
        {"id", "c" + std::to_string(i)}, {"htmlContent", "x"}, {"replies", json::array{}}});
  // The fake pages by two whatever pageSize it is sent, so three comments are enough to produce a
  // second page while the route still asks for its default of 30.
  serve_comments(comments, 2);
  const auto first = post("/list_comments", json::object{{"document_id", "d"}});
  ASSERT_EQ(first.status, 200) << first.detail();
  EXPECT_EQ(first.data().as_array().size(), 2u);
  EXPECT_EQ(first.data().at(0).at("html_content"), "x");
  expect_records<responses::Comment>(first.data());
  EXPECT_EQ(first.body.at("meta"), json::parse(R"({"has_next": true, "forwards_cursor": "2"})"));
  const auto sent = google_.requests_to("/drive/v3/files/d/comments").back();
  EXPECT_EQ(sent.query_param("pageSize"), "30");
  EXPECT_EQ(sent.query_param("fields"), "*");
  EXPECT_EQ(sent.query_param("includeDeleted"), std::nullopt);
  EXPECT_EQ(sent.query_param("startModifiedTime"), std::nullopt);

  // The cursor from the first answer goes back in as page_token. Index 2 leaves one comment, so
  // this page is the last.
  const auto last = post("/list_comments", json::object{{"document_id", "d"},
                                                        {"page_token", "2"},
                                                        {"include_deleted", true},
                                                        {"start_modified_time", "2026-01-02"}});
  ASSERT_EQ(last.status, 200) << last.detail();
  EXPECT_EQ(last.data().as_array().size(), 1u);
  EXPECT_EQ(last.body.at("meta"), json::parse(R"({"has_next": false, "forwards_cursor": null})"));
  const auto second = google_.requests_to("/drive/v3/files/d/comments").back();
  EXPECT_EQ(second.query_param("includeDeleted"), "true");
  EXPECT_EQ(second.query_param("startModifiedTime"), "2026-01-02");

  // The request count is taken first to show that the bodies below are refused before Drive is
  // asked. The sizes 0 and 101 lie just outside the accepted range.
  const auto before = google_.requests_to("/drive/v3/files/d/comments").size();
  for (const json::object& bad :
       {json::object{{"document_id", "d"}, {"page_size", 101}},
        json::object{{"document_id", "d"}, {"page_size", 0}},
        json::object{{"document_id", "d"}, {"start_modified_time", "yesterday"}}}) {
    EXPECT_EQ(post("/list_comments", bad).status, 422) << json::serialize(bad);
  }
  EXPECT_EQ(google_.requests_to("/drive/v3/files/d/comments").size(), before);
}

// Builds a comment in Drive's shape. A null email leaves the key out instead of sending null, and
// "resolved" is present only when true, so the summary has to read its absence as an open thread.
json::object comment(const char* author, const char* email, bool resolved, const char* content,
                     json::array replies = {}) {
  json::object a{{"displayName", author}};
  if (email != nullptr) a["emailAddress"] = email;
  json::object c{{"author", a}, {"content", content}, {"replies", std::move(replies)}};
  if (resolved) c["resolved"] = true;
  return c;
}

json::object reply(const char* author, const char* email, const char* content = "") {
  json::object a{{"displayName", author}};
  if (email != nullptr) a["emailAddress"] = email;
  return json::object{{"author", a}, {"content", content}};
}

TEST_F(DocsPluginTest, SummaryCountsThreadsMentionsAndContributors) {
  link();
  answer("GET", "/drive/v3/files/{id}",
         json::parse(R"({"id": "d", "mimeType": "application/vnd.google-apps.document"})"));
  json::array comments{
      // Open, by A with replies by A, B and A: each counts once.
      comment("Ann", "a@example.com", false, "first",
              {reply("Ann", "a@example.com"), reply("Bo", "b@example.com"),
               reply("Ann", "a@example.com")}),
      // Resolved, mentions the requester in its second reply (and again later).
      comment("Bo", "b@example.com", true, "second",
              {reply("Cy", nullptr), reply("Ann", "a@example.com", "cc @ana@example.com"),
               reply("Ann", "a@example.com", "@ana@example.com again")}),
      // Other letter case does not count; a longer address that begins with it does.
      comment("Dee", nullptr, false, "@ANA@example.com"),
      comment("Dee", nullptr, false, "@ana@example.com.au"),
  };
  // More than one page: every page is read.
  for (int i = 0; i < 100; ++i) comments.push_back(comment("Eve", "e@example.com", true, ""));
  serve_comments(comments);

  const auto r = post("/summarize_comments", json::object{{"document_id", "d"}});
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_TRUE(r.body.at("meta").is_null());
  expect_record<responses::CommentSummary>(r.data());
  // Threads: 1 + 100 are resolved and 3 are open. A person counts once per thread, so the first
  // author has 2, from the first and second threads. "Hidden" gathers those without an address:
  // one replier in the second thread and the author of the third and fourth, 3 in all. Its place
  // before the last address shows that the lists keep the order of first appearance.
  EXPECT_EQ(r.data(), json::parse(R"({
      "all_comments": {"resolved": 101, "unresolved": 3},
      "for_you_comments": {"resolved": 1, "unresolved": 1},
      "summarized_contributors": {
        "by_email": [{"email": "a@example.com", "count": 2}, {"email": "b@example.com", "count": 2},
                     {"email": "Hidden", "count": 3}, {"email": "e@example.com", "count": 100}],
        "by_name": [{"name": "Ann", "count": 2}, {"name": "Bo", "count": 2},
                    {"name": "Cy", "count": 1}, {"name": "Dee", "count": 2},
                    {"name": "Eve", "count": 100}]}})"));
  const auto pages = google_.requests_to("/drive/v3/files/d/comments");
  // 104 comments make a page of 100 and one of 4. The summary asks for 100 at a time, unlike
  // /list_comments with its default of 30.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].query_param("pageSize"), "100");
  EXPECT_EQ(pages[0].query_param("fields"), "*");
  EXPECT_EQ(pages[0].query_param("includeDeleted"), std::nullopt);
  // No field selection is needed for the type check, because Drive's default answer for a file
  // already includes mimeType.
  EXPECT_EQ(google_.requests_to("/drive/v3/files/d").at(0).query_param("fields"), std::nullopt);
}

TEST_F(DocsPluginTest, SummaryGuardsTheFileTypeAndTheAnswer) {
  link();
  serve_comments({});
  // Both Google Docs and Word documents are accepted. The last row leaves mimeType out of the
  // answer, and an unknown type is refused like a wrong one.
  const struct {
    const char* mime_type;
    long status;
  } cases[] = {
      {"application/vnd.google-apps.document", 200},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", 200},
      {"application/vnd.google-apps.spreadsheet", 400},
      {"application/vnd.google-apps.folder", 400},
      {"application/pdf", 400},
      {nullptr, 400},
  };
  for (const auto& c : cases) {
    json::object file{{"id", "d"}};
    if (c.mime_type != nullptr) file["mimeType"] = c.mime_type;
    answer("GET", "/drive/v3/files/{id}", file);
    // Counts every request the fake received, so a difference of one proves that the comments were
    // not fetched for a refused type.
    const auto before = google_.requests().size();
    const auto r = post("/summarize_comments", json::object{{"document_id", "d"}});
    ASSERT_EQ(r.status, c.status) << (c.mime_type ? c.mime_type : "none") << r.detail();
    if (c.status == 200) {
      EXPECT_EQ(r.data(), json::parse(R"({
          "all_comments": {"resolved": 0, "unresolved": 0},
          "for_you_comments": {"resolved": 0, "unresolved": 0},
          "summarized_contributors": {"by_email": [], "by_name": []}})"));
    } else {
      EXPECT_EQ(r.detail(), "Unsupported file type. Only Google Docs files are supported.");
      EXPECT_EQ(google_.requests().size(), before + 1) << "only files.get was asked";
    }
  }

  answer("GET", "/drive/v3/files/{id}",
         json::parse(R"({"id": "d", "mimeType": "application/vnd.google-apps.document"})"));
  // The file passes the type check here, so the failure comes from the comment itself. Missing
  // data from Google is answered with 502 and the name of the field, not with a summary that
  // leaves the comment out.
  serve_comments({json::object{{"content", "no author"}}});
  const auto r = post("/summarize_comments", json::object{{"document_id", "d"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.detail(), HasSubstr("\"author\""));
}

TEST_F(DocsPluginTest, AnAnswerOfAnotherShapeIsGooglesFault) {
  link();
  const std::string prefix = "Google sent an answer of an unexpected shape: ";
  // Each row replaces one Google endpoint with a fixed answer. The rows go from text that is not
  // JSON, through JSON that is not an object, to objects with a missing or mistyped field; for
  // those the detail names Google's own key, such as documentId, and not the snake_case one.
  const struct {
    const char* route;
    const char* google_method;
    const char* google_path;
    const char* answer;
    std::string detail;
  } cases[] = {
      {"/create_document", "POST", "/v1/documents", "<html>",
       "Google sent an answer that is not valid JSON"},
      {"/create_document", "POST", "/v1/documents", "[]",
       "Google sent an answer that is not a JSON object"},
      {"/create_document", "POST", "/v1/documents", "null",
       "Google sent an answer that is not a JSON object"},
      {"/create_document", "POST", "/v1/documents", R"({"title": "Plan"})",
       prefix + "documentId is missing"},
      {"/create_document", "POST", "/v1/documents", R"({"documentId": 7})",
       prefix + "documentId should be text"},
      {"/list_documents", "GET", "/drive/v3/files", R"({"files": "a"})",
       prefix + "files should be a list"},
      {"/list_documents", "GET", "/drive/v3/files", R"({"files": [], "nextPageToken": 2})",
       prefix + "nextPageToken should be text"},
      {"/list_comments", "GET", "/drive/v3/files/{id}/comments", R"({"comments": [null]})",
       prefix + "an item of comments should be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.answer);
    // The raw text is sent with status 200 and a JSON content type, so only the content can cause
    // the refusal. The handler owns a copy of the text.
    google_.route(c.google_method, c.google_path, [answer = std::string(c.answer)](web::Request&) {
      return web::raw_response(200, answer, "application/json");
    });
    // One body holds the fields of all three routes. The folder is there so that /create_document
    // would have a move to make if it accepted the answer, which the loop at the end rules out.
    const auto r = post(
        c.route,
        json::object{{"title", "Plan"}, {"folder_parent_id", "folder 1"}, {"document_id", "d"}});
    EXPECT_EQ(r.status, 502) << r.detail();
    EXPECT_EQ(r.detail(), c.detail);
  }
  // The new document is never moved into a folder on an answer that names none.
  for (const auto& sent : google_.requests()) EXPECT_NE(sent.method, "PATCH") << sent.path;
}

// Tests the matching function directly, without the fixture. It looks for "@" followed by the
// address anywhere in the text, with letter case respected and no regard for word boundaries; an
// account without an address matches nothing.
TEST(SummaryMention, PlainCaseSensitiveSubstringOfAtAndTheAddress) {
  const struct {
    std::optional<std::string> email;
    const char* content;
    bool mentioned;
  } cases[] = {
      {"ana@example.com", "hi @ana@example.com!", true},
      {"ana@example.com", "x@ana@example.com", true},  // no word boundary
      {"ana@example.com", "ana@example.com", false},   // no "@" before it
      {"ana@example.com", "@Ana@example.com", false},
      {std::nullopt, "@ana@example.com", false},  // an account without an e-mail
      {"", "@", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(helper::_is_mentioned_email_inside_the_comment_content(c.email, c.content),
              c.mentioned)
        << c.content;
}

}  // namespace
}  // namespace kivo::google_docs
