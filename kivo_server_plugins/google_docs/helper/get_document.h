#pragma once
// Reads one document through Docs.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/requests/documents.h"

namespace kivo::google_docs::services {
class GoogleDocsDocumentsService;
}

namespace kivo::google_docs::helper {

// documents.get with "documentId" and, when given, "suggestionsViewMode"; Docs' answer as it is.
boost::json::object get_document(const requests::GetDocumentRequest& request,
                                 services::GoogleDocsDocumentsService& service);

}  // namespace kivo::google_docs::helper
