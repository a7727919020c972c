/*
 * Creates the document through Docs first and then, only for a non-empty folder id, moves it
 * through Drive. The order is fixed because the move needs the id from the create answer.
 */
#include "kivo_server_plugins/google_docs/helper/create_document.h"

#include "kivo_server_plugins/google/response/answer.h"
#include "kivo_server_plugins/google_docs/services/documents.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_docs::helper {

boost::json::object create_document(const requests::CreateDocumentRequest& request,
                                    services::GoogleDocsDocumentsService& documents_service,
                                    google_drive::services::GoogleDriveFileService& file_service) {
  boost::json::object params;
  params["body"] = boost::json::object{{"title", request.title}};
  boost::json::object new_document = documents_service.create_document(params);
  if (request.folder_parent_id && !request.folder_parent_id->empty()) {
    boost::json::object move;
    move["fileId"] = kivo::google::response::text_of_answer(new_document, "documentId");
    move["addParents"] = *request.folder_parent_id;
    // Adding the folder and removing the root in one update makes this a move, not a second
    // parent.
    move["removeParents"] = ROOT_FOLDER_ID;
    file_service.update_file(move);
  }
  // This is the answer from before the move; nothing of the Drive update is merged into it.
  return new_document;
}

}  // namespace kivo::google_docs::helper
