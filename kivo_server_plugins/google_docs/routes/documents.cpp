#include "kivo_server_plugins/google_docs/routes/documents.h"

#include <utility>

#include "kivo_server_plugins/google/response/pagination.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/copy_content.h"
#include "kivo_server_plugins/google_docs/helper/create_document.h"
#include "kivo_server_plugins/google_docs/helper/get_document.h"
#include "kivo_server_plugins/google_docs/helper/list_document.h"
#include "kivo_server_plugins/google_docs/helper/update_document.h"
#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "kivo_server_plugins/google_docs/responses.h"
#include "kivo_server_plugins/google_docs/routes/common.h"
#include "kivo_server_plugins/google_docs/services/documents.h"
#include "kivo_server_plugins/google_drive/responses.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_docs::routes {

namespace json = boost::json;
using DocumentsSelf = GoogleDocsDocumentsRoutes;
using google_drive::services::GoogleDriveFileService;
using services::GoogleDocsDocumentsService;

void GoogleDocsDocumentsRoutes::declare_routes(kivo::handler::RouteTable<DocumentsSelf>& routes) {
  routes
      .post("/get_document", "get_document", route_doc("Get a Google Doc by ID."),
            &DocumentsSelf::get_document, {"request", "http_headers"})
      .result_type(responses::document_result());
  routes
      .post("/list_documents", "list_documents", route_doc("List Google Docs in Google Drive."),
            &DocumentsSelf::list_documents, {"request", "http_headers"})
      .result_type(google_drive::responses::file_page_result());
  routes
      .post("/create_document", "create_document", route_doc("Create a new Google Doc."),
            &DocumentsSelf::create_document, {"request", "http_headers"})
      .result_type(responses::document_result());
  routes
      .post("/update_document", "update_document", route_doc("Update a Google Doc."),
            &DocumentsSelf::update_document, {"request", "http_headers"})
      .result_type(responses::batch_update_result());
  routes
      .post("/copy_content", "copy_content",
            route_doc("Copy content from one Google Doc to another."), &DocumentsSelf::copy_content,
            {"request", "http_headers"})
      .result_type(responses::copy_result());
  routes
      .post("/update_document_markdown", "update_document_markdown",
            route_doc("Update a Google Doc with markdown content."),
            &DocumentsSelf::update_document_markdown, {"request", "http_headers"})
      .result_type(google_drive::responses::file_result());
}

HandlerResult DocumentsSelf::get_document(const requests::GetDocumentRequest& request,
                                          const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  GoogleDocsDocumentsService service(*credentials);
  return json::value(helper::get_document(request, service));
}

HandlerResult DocumentsSelf::list_documents(const requests::GetListDocumentsRequest& request,
                                            const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  GoogleDriveFileService service(*credentials);
  json::object answer = helper::list_documents(request, service);
  json::value meta = kivo::google::response::page_meta(answer);
  json::value items = kivo::google::response::page_items(answer, "files");
  return HandlerResult(std::make_pair(std::move(items), std::move(meta)));
}

HandlerResult DocumentsSelf::create_document(const requests::CreateDocumentRequest& request,
                                             const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  GoogleDocsDocumentsService documents(*credentials);
  GoogleDriveFileService files(*credentials);
  return json::value(helper::create_document(request, documents, files));
}

HandlerResult DocumentsSelf::update_document(const requests::BatchUpdateDocumentRequest& request,
                                             const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  GoogleDocsDocumentsService service(*credentials);
  return json::value(helper::update_document(request, service));
}

HandlerResult DocumentsSelf::copy_content(const requests::CopyRequest& request,
                                          const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  GoogleDocsDocumentsService service(*credentials);
  return json::value(google_docs::copy_content::copy_content(request, service));
}

HandlerResult DocumentsSelf::update_document_markdown(
    const requests::UpdateDocumentMarkdownRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  GoogleDriveFileService service(*credentials);
  return json::value(helper::update_document_markdown(request, service));
}

}  // namespace kivo::google_docs::routes
