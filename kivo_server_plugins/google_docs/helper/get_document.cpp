/*
 * Translates a read request into the parameter object of the Docs service and hands back its
 * answer unchanged.
 */
#include "kivo_server_plugins/google_docs/helper/get_document.h"

#include "kivo_server_plugins/google_docs/services/documents.h"

namespace kivo::google_docs::helper {

boost::json::object get_document(const requests::GetDocumentRequest& request,
                                 services::GoogleDocsDocumentsService& service) {
  boost::json::object params;
  params["documentId"] = request.document_id;
  // The key is set in both cases; without a mode it holds null instead of being left out.
  params["suggestionsViewMode"] = request.suggestions_view_mode
                                      ? boost::json::value(*request.suggestions_view_mode)
                                      : boost::json::value(nullptr);
  return service.get_document(params);
}

}  // namespace kivo::google_docs::helper
