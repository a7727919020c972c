#pragma once
// Creates a document, and moves it into a folder when one is named.
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/requests/documents.h"

namespace kivo::google_docs::services {
class GoogleDocsDocumentsService;
}
namespace kivo::google_drive::services {
class GoogleDriveFileService;
}

namespace kivo::google_docs::helper {

// Drive's alias of the user's My Drive root.
inline constexpr std::string_view ROOT_FOLDER_ID = "root";

// documents.create with the title; with a non-empty folder, then files.update adding that
// parent and removing the root. Answers the create answer. A failed move leaves the document
// in the root and passes the move's error on.
boost::json::object create_document(const requests::CreateDocumentRequest& request,
                                    services::GoogleDocsDocumentsService& documents_service,
                                    google_drive::services::GoogleDriveFileService& file_service);

}  // namespace kivo::google_docs::helper
