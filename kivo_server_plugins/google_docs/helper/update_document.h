#pragma once
// Applies a caller's batch of Docs update requests to one document.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/requests/documents.h"

namespace kivo::google_docs::services {
class GoogleDocsDocumentsService;
}

namespace kivo::google_docs::helper {

// documents.batchUpdate with {"requests"} and, when given, "writeControl", both passed on
// untouched; Docs' answer as it is.
boost::json::object update_document(const requests::BatchUpdateDocumentRequest& request,
                                    services::GoogleDocsDocumentsService& service);

}  // namespace kivo::google_docs::helper
