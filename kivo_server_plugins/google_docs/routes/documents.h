#pragma once
// Document routes: get, list, create, batch-update, copy content and the Markdown update.
#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/google_docs/requests/copy.h"
#include "kivo_server_plugins/google_docs/requests/documents.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_docs::routes {

using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;

// Each handler resolves the caller's credentials once, builds its Google clients on them and
// calls one operation; nothing is caught.
class GoogleDocsDocumentsRoutes {
 public:
  explicit GoogleDocsDocumentsRoutes(const kivo::google::GoogleApiRoutes& router)
      : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<GoogleDocsDocumentsRoutes>& routes);

  HandlerResult get_document(const requests::GetDocumentRequest& request,
                             const ExposedDefaultHeaders& http_headers) const;
  HandlerResult list_documents(const requests::GetListDocumentsRequest& request,
                               const ExposedDefaultHeaders& http_headers) const;
  HandlerResult create_document(const requests::CreateDocumentRequest& request,
                                const ExposedDefaultHeaders& http_headers) const;
  HandlerResult update_document(const requests::BatchUpdateDocumentRequest& request,
                                const ExposedDefaultHeaders& http_headers) const;
  HandlerResult copy_content(const requests::CopyRequest& request,
                             const ExposedDefaultHeaders& http_headers) const;
  HandlerResult update_document_markdown(const requests::UpdateDocumentMarkdownRequest& request,
                                         const ExposedDefaultHeaders& http_headers) const;

 private:
  const kivo::google::GoogleApiRoutes& router_;
};

}  // namespace kivo::google_docs::routes
