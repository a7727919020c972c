// Request models of the Docs routes, and the get and update operations against the fake Docs.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_docs/helper/create_document.h"
#include "kivo_server_plugins/google_docs/helper/get_document.h"
#include "kivo_server_plugins/google_docs/helper/list_document.h"
#include "kivo_server_plugins/google_docs/helper/update_document.h"
#include "kivo_server_plugins/google_docs/requests/copy.h"
#include "kivo_server_plugins/google_docs/requests/documents.h"
#include "kivo_server_plugins/google_docs/services/documents.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "platform/kivo_core/config.h"
#include "tests/support/fake_google/fake_google.h"

namespace kivo::google_docs {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using requests::BatchUpdateDocumentRequest;
using requests::CopyRequest;
using requests::CreateDocumentRequest;
using requests::GetDocumentRequest;
using requests::GetListDocumentsRequest;
using requests::UpdateDocumentMarkdownRequest;

// Validates `body` as T and turns a rec::ValidationError into true. No other exception is caught,
// so a literal that is not valid JSON makes json::parse throw its own error and fails the test
// instead of passing for a refusal.
template <class T>
bool refused(const char* body) {
  try {
    rec::validate<T>(json::parse(body));
    return false;
  } catch (const rec::ValidationError&) {
    return true;
  }
}

TEST(CopyRequest, FieldsDefaultsAndSchema) {
  // The input names response_fields, which the schema checked below does not list, so an unlisted
  // key does not get the request refused.
  const auto minimal = rec::validate<CopyRequest>(json::parse(
      R"({"source_document_id": "a", "destination_document_id": "b", "destination_index": 1,
          "response_fields": ["x"]})"));
  EXPECT_EQ(minimal.start_index, std::nullopt);
  EXPECT_EQ(minimal.end_index, std::nullopt);
  // A missing add_ending_page_break becomes false, while the explicit null further down stays
  // nullopt, so code reading the field has three states to handle.
  EXPECT_EQ(minimal.add_ending_page_break, std::optional<bool>(false));
  // Validation does not look at the range: a destination_index of -4 and a range running from 10
  // back to 5 both pass, so a validated request says nothing about whether its indexes make sense.
  const auto reversed = rec::validate<CopyRequest>(json::parse(
      R"({"source_document_id": "a", "destination_document_id": "b", "destination_index": -4,
          "start_index": 10, "end_index": 5, "add_ending_page_break": null})"));
  EXPECT_EQ(reversed.start_index, 10);
  EXPECT_EQ(reversed.add_ending_page_break, std::nullopt);
  // destination_index must be present, must not be null and must not be a string; the three
  // refusals break one of these each.
  EXPECT_TRUE(
      refused<CopyRequest>(R"({"source_document_id": "a", "destination_document_id": "b"})"));
  EXPECT_TRUE(refused<CopyRequest>(
      R"({"source_document_id": "a", "destination_document_id": "b", "destination_index": null})"));
  EXPECT_TRUE(refused<CopyRequest>(
      R"({"source_document_id": "a", "destination_document_id": "b", "destination_index": "x"})"));

  const auto schema = rec::json_schema<CopyRequest>();
  EXPECT_EQ(schema.at("description"), "Batch content document request model.");
  const auto& properties = schema.at("properties").as_object();
  // Boost.JSON objects iterate in insertion order, so this vector pins the order of the properties
  // as well as their names.
  std::vector<std::string> names;
  for (const auto& member : properties) names.emplace_back(member.key());
  EXPECT_EQ(names, (std::vector<std::string>{"source_document_id", "start_index", "end_index",
                                             "destination_document_id", "destination_index",
                                             "add_ending_page_break"}));
  EXPECT_EQ(properties.at("destination_index").at("description"),
            "Index in the destination document to paste the content");
  EXPECT_EQ(properties.at("add_ending_page_break").at("default"), false);
  // Array comparison is ordered too. The fields that may be left out, start_index, end_index and
  // add_ending_page_break, do not appear in `required`.
  EXPECT_EQ(schema.at("required"),
            (json::array{"source_document_id", "destination_document_id", "destination_index"}));
}

TEST(DocumentRequests, FieldRules) {
  EXPECT_EQ(rec::validate<CreateDocumentRequest>(json::parse(R"({"title": "t"})")).folder_parent_id,
            std::nullopt);
  EXPECT_TRUE(refused<CreateDocumentRequest>("{}"));
  EXPECT_TRUE(refused<GetDocumentRequest>(R"({"suggestions_view_mode": "x"})"));
  EXPECT_TRUE(refused<UpdateDocumentMarkdownRequest>(R"({"document_id": "d"})"));

  // An empty `requests` array is accepted, while leaving the key out is refused below: the list is
  // required but has no minimum length.
  const auto empty_batch = rec::validate<BatchUpdateDocumentRequest>(
      json::parse(R"({"document_id": "d", "requests": []})"));
  EXPECT_TRUE(empty_batch.requests.empty());
  EXPECT_EQ(empty_batch.write_control, std::nullopt);
  // Null for write_control gives the same nullopt as leaving it out, so the update has a single
  // empty state to test for.
  EXPECT_EQ(rec::validate<BatchUpdateDocumentRequest>(
                json::parse(R"({"document_id": "d", "requests": [], "write_control": null})"))
                .write_control,
            std::nullopt);
  // The items have to be JSON objects; one string among them refuses the whole request.
  EXPECT_TRUE(refused<BatchUpdateDocumentRequest>(R"({"document_id": "d", "requests": ["x"]})"));
  EXPECT_TRUE(refused<BatchUpdateDocumentRequest>(R"({"document_id": "d"})"));

  const auto list = rec::validate<GetListDocumentsRequest>(json::parse("{}"));
  EXPECT_EQ(list.query, std::nullopt);
  // Zero is kept as a value and not folded into nullopt, so a check for a missing page_size has to
  // ask the optional, not compare with 0.
  EXPECT_EQ(rec::validate<GetListDocumentsRequest>(json::parse(R"({"page_size": 0})")).page_size,
            0);

  const auto schema = rec::json_schema<BatchUpdateDocumentRequest>();
  // The runs of spaces inside the text are part of the description and are compared exactly, so
  // reflowing the string where it is defined changes the schema and fails here.
  EXPECT_EQ(schema.at("properties").at("requests").at("description"),
            "List of Google Docs API requests to perform in batch.             It is a list of "
            "updates to apply to the document.             Docs: "
            "https://developers.google.com/docs/api/reference/rest/v1/documents/request");
  const auto& names = schema.at("properties").as_object();
  EXPECT_EQ(names.begin()->key(), "response_fields");  // the base's fields come first
}

// Points real service objects at a fake Google through GOOGLE_API_ROOT_URL. GoogleTest builds a
// new fixture for each test, so the request counts below include nothing from other tests.
class DocumentOperationsTest : public ::testing::Test {
 protected:
  DocumentOperationsTest()
      : config_(std::make_shared<kivo_core::ConfigService>(
            std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", google_.root_url()}})),
        credentials_(google_.issue_access_token(), std::nullopt, std::nullopt, config_),
        service_(credentials_),
        drive_(credentials_) {
    // The answer repeats the id taken from the path, which lets a test see that an id with a space
    // arrives intact.
    google_.route("GET", "/v1/documents/{id}", [](web::Request& request) {
      return web::json_response(200, json::object{{"documentId", request.path_params.at("id")}});
    });
    // The `path` target matches a last part such as `d:batchUpdate`. The sent body comes back
    // under `echo`, so a test can compare it as the server received it.
    google_.route("POST", "/v1/documents/{target:path}", [](web::Request& request) {
      return web::json_response(200, json::object{{"replies", json::array{json::object{}}},
                                                  {"echo", json::parse(request.body)}});
    });
    google_.route("POST", "/v1/documents", [](web::Request& request) {
      return web::json_response(200,
                                json::object{{"documentId", "new-doc"},
                                             {"title", json::parse(request.body).at("title")}});
    });
    // Unlike the reply to a create, this one has no title, which tells the two apart in what
    // create_document returns.
    google_.route("PATCH", "/drive/v3/files/{id}", [](web::Request&) {
      return web::json_response(200,
                                json::object{{"id", "new-doc"}, {"parents", json::array{"f"}}});
    });
    google_.route("GET", "/drive/v3/files", [](web::Request&) {
      return web::json_response(200,
                                json::object{{"kind", "drive#fileList"}, {"files", json::array{}}});
    });
  }

  // Members are initialised in declaration order: google_ must exist before config_ takes its root
  // URL, credentials_ needs google_'s token and config_, and both services need credentials_.
  // Destruction runs in reverse, so the fake outlives its clients.
  kivo::testing::FakeGoogle google_;
  std::shared_ptr<kivo_core::ConfigService> config_;
  google::auth::GoogleCredentials credentials_;
  services::GoogleDocsDocumentsService service_;
  google_drive::services::GoogleDriveFileService drive_;
};

TEST_F(DocumentOperationsTest, GetSendsTheViewModeOnlyWhenGiven) {
  GetDocumentRequest request;
  request.document_id = "doc 1";
  EXPECT_EQ(helper::get_document(request, service_).at("documentId"), "doc 1");
  request.suggestions_view_mode = "PREVIEW_WITHOUT_SUGGESTIONS";
  helper::get_document(request, service_);
  const auto sent = google_.requests_to("/v1/documents/doc 1");
  // ASSERT stops the test here, since sent[0] and sent[1] would read past the end of a shorter
  // list. The first entry is the call without a view mode, the second the call with one.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query_param("suggestionsViewMode"), std::nullopt);
  EXPECT_EQ(sent[1].query_param("suggestionsViewMode"), "PREVIEW_WITHOUT_SUGGESTIONS");
}

TEST_F(DocumentOperationsTest, UpdatePassesRequestsAndWriteControlUntouched) {
  BatchUpdateDocumentRequest request;
  request.document_id = "d";
  request.requests.push_back(
      json::parse(R"({"insertText": {"text": "x", "location": {"index": 1, "segmentId": null}}})")
          .as_object());
  // The null segmentId has to reach the server as null. Comparing serialized text also shows that
  // no writeControl key is sent while the field is unset, and fixes the key order once it is.
  const auto answer = helper::update_document(request, service_);
  EXPECT_EQ(
      json::serialize(answer.at("echo")),
      R"({"requests":[{"insertText":{"text":"x","location":{"index":1,"segmentId":null}}}]})");
  request.write_control = json::object{{"requiredRevisionId", "r7"}};
  EXPECT_EQ(json::serialize(helper::update_document(request, service_).at("echo")),
            R"({"requests":[{"insertText":{"text":"x","location":{"index":1,"segmentId":null}}}],)"
            R"("writeControl":{"requiredRevisionId":"r7"}})");
  EXPECT_EQ(google_.requests_to("/v1/documents/d:batchUpdate").size(), 2u);
}

TEST_F(DocumentOperationsTest, CreateMovesIntoAFolderOnlyWhenOneIsNamed) {
  CreateDocumentRequest request;
  request.title = "Plan";
  // A missing folder and an empty one count the same: the document is created and Drive gets no
  // request for it.
  for (const auto& folder : {std::optional<std::string>(), std::optional<std::string>("")}) {
    request.folder_parent_id = folder;
    EXPECT_EQ(json::serialize(helper::create_document(request, service_, drive_)),
              R"({"documentId":"new-doc","title":"Plan"})");
  }
  EXPECT_TRUE(google_.requests_to("/drive/v3/files/new-doc").empty());
  request.folder_parent_id = "folder 1";
  // The title shows that the caller gets the answer to the create even after a move; the PATCH
  // reply has no title, so `at` would throw on it.
  EXPECT_EQ(helper::create_document(request, service_, drive_).at("title"), "Plan");
  const auto moves = google_.requests_to("/drive/v3/files/new-doc");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].method, "PATCH");
  // The move is one PATCH that adds the named folder and takes the document out of root.
  EXPECT_EQ(moves[0].query_param("addParents"), "folder 1");
  EXPECT_EQ(moves[0].query_param("removeParents"), "root");
  // Three creates in all: two from the loop without a folder and one for `folder 1`.
  EXPECT_EQ(google_.requests_to("/v1/documents").size(), 3u);
}

TEST_F(DocumentOperationsTest, ListJoinsTheCallersQueryToTheDocumentTypes) {
  const std::string types =
      "mimeType='application/vnd.google-apps.document' or "
      "mimeType='application/vnd.openxmlformats-officedocument.wordprocessingml.document'";
  // A missing and an empty query both send the type filter alone. Otherwise both sides are put in
  // parentheses, because the filter contains an `or` and the caller's condition has to apply to
  // both document types.
  const struct {
    std::optional<std::string> query;
    std::string q;
  } cases[] = {
      {std::nullopt, types},
      {"", types},
      {"name contains 'x'", "(" + types + ") and (name contains 'x')"},
  };
  for (const auto& row : cases) {
    GetListDocumentsRequest request;
    request.query = row.query;
    EXPECT_EQ(json::serialize(helper::list_documents(request, drive_)),
              R"({"kind":"drive#fileList","files":[]})");
    // The fake's log grows with each pass of the loop, so the newest entry is the one this row
    // sent.
    const auto sent = google_.requests_to("/drive/v3/files").back();
    EXPECT_EQ(sent.query_param("q"), row.q);
    EXPECT_EQ(sent.query_param("fields"), "*");
    // An unset page_size leaves the parameter out altogether instead of sending a default; the
    // paged request below shows 5 going out as the text `5`.
    EXPECT_EQ(sent.query_param("pageSize"), std::nullopt);
  }
  GetListDocumentsRequest paged;
  paged.page_size = 5;
  paged.page_token = "t2";
  paged.order_by = "modifiedTime desc";
  helper::list_documents(paged, drive_);
  const auto sent = google_.requests_to("/drive/v3/files").back();
  EXPECT_EQ(sent.query_param("pageSize"), "5");
  EXPECT_EQ(sent.query_param("pageToken"), "t2");
  EXPECT_EQ(sent.query_param("orderBy"), "modifiedTime desc");
}

}  // namespace
}  // namespace kivo::google_docs
