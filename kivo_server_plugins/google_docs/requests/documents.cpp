/*
 * Binds the document request structs to their JSON fields, with the texts shown in the schema.
 * Each describe first inherits the description of BaseRequestModel, then adds its own members. The
 * rules set here concern presence alone; limits that depend on settings are applied later by the
 * helper that uses the request.
 */
#include "kivo_server_plugins/google_docs/requests/documents.h"

namespace kivo::google_docs::requests {

namespace {

// Runs of 13 blanks, as the description has always read.
constexpr const char* REQUESTS_DESCRIPTION =
    "List of Google Docs API requests to perform in batch.             It is a list of updates "
    "to apply to the document.             Docs: "
    "https://developers.google.com/docs/api/reference/rest/v1/documents/request";

}  // namespace

void CreateDocumentRequest::describe(kivo::record::Binder<CreateDocumentRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("CreateDocumentRequest")
      .description("Create document request model.");
  // The member is a plain string, which could not tell a missing title from an empty one;
  // required() is what makes the difference.
  b.field("title", &CreateDocumentRequest::title).required().description("Title of the document.");
  b.field("folder_parent_id", &CreateDocumentRequest::folder_parent_id)
      .description(
          "ID of the parent folder. If not provided, the document will be created in the root "
          "folder.");
}

void GetDocumentRequest::describe(kivo::record::Binder<GetDocumentRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GetDocumentRequest")
      .description("Get document request model.");
  b.field("document_id", &GetDocumentRequest::document_id)
      .required()
      .description("ID of the document.");
  // Taken as free text: no list of allowed modes is set here.
  b.field("suggestions_view_mode", &GetDocumentRequest::suggestions_view_mode)
      .description("View mode for suggestions.");
}

void BatchUpdateDocumentRequest::describe(kivo::record::Binder<BatchUpdateDocumentRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("BatchUpdateDocumentRequest")
      .description("Batch update document request model.");
  // Goes beside the update body and not into it: update_document passes it as "documentId" next to
  // "body".
  b.field("document_id", &BatchUpdateDocumentRequest::document_id)
      .required()
      .description("ID of the document.");
  // No length rule is set here, so an empty list would be sent on as "requests": [].
  b.field("requests", &BatchUpdateDocumentRequest::requests)
      .required()
      .description(REQUESTS_DESCRIPTION);
  // Not required, and an unset optional is what makes update_document leave the key out instead of
  // sending null.
  b.field("write_control", &BatchUpdateDocumentRequest::write_control)
      .description(
          "Provides control over how write requests are executed.Docs: "
          "https://developers.google.com/docs/api/reference/rest/v1/documents/batchUpdate"
          "#writecontrol");
}

// Nothing here is required, so a list request may come without any parameter. Unlike
// ListCommentsRequest, which has a default of 30 and bounds of 1 to 100, page_size gets neither.
void GetListDocumentsRequest::describe(kivo::record::Binder<GetListDocumentsRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("GetListDocumentsRequest")
      .description("Get document list request model.");
  b.field("query", &GetListDocumentsRequest::query)
      .description(
          "Query string to filter documents. Docs: "
          "https://developers.google.com/drive/api/guides/search-files");
  b.field("page_size", &GetListDocumentsRequest::page_size)
      .description("Number of documents to return.");
  b.field("page_token", &GetListDocumentsRequest::page_token).description("Token for pagination.");
  b.field("order_by", &GetListDocumentsRequest::order_by)
      .description(
          "A comma-separated list of sort keys. Docs: "
          "https://developers.google.com/drive/api/reference/rest/v3/files/list#query-parameters");
}

void UpdateDocumentMarkdownRequest::describe(
    kivo::record::Binder<UpdateDocumentMarkdownRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("UpdateDocumentMarkdownRequest")
      .description("Update document request model.");
  b.field("document_id", &UpdateDocumentMarkdownRequest::document_id)
      .required()
      .description("ID of the document.");
  // The size limit is not declared here because it comes from a setting. update_document_markdown
  // compares the byte count with it before converting: under the default, 2,097,152 bytes pass and
  // one more is answered with 413.
  b.field("markdown_content", &UpdateDocumentMarkdownRequest::markdown_content)
      .required()
      .description("Markdown content in string format to update the document with.");
}

}  // namespace kivo::google_docs::requests
