#pragma once
// Lists the user's Google Docs documents and Word files through Drive.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/requests/documents.h"

namespace kivo::google_drive::services {
class GoogleDriveFileService;
}

namespace kivo::google_docs::helper {

// files.list with q = the document types, joined with the caller's query as
// "(types) and (query)" when one is given, fields "*", and the page size, token and order when
// given. Drive's FileList as it is.
boost::json::object list_documents(const requests::GetListDocumentsRequest& request,
                                   google_drive::services::GoogleDriveFileService& service);

}  // namespace kivo::google_docs::helper
