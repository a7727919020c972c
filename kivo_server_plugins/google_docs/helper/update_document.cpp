/*
 * Turns a typed batch request into the params object for the documents service: the update body
 * under "body", the target's ID beside it.
 */
#include "kivo_server_plugins/google_docs/helper/update_document.h"

#include <boost/json/array.hpp>

#include "kivo_server_plugins/google_docs/services/documents.h"

namespace kivo::google_docs::helper {

boost::json::object update_document(const requests::BatchUpdateDocumentRequest& request,
                                    services::GoogleDocsDocumentsService& service) {
  boost::json::array requests;
  requests.reserve(request.requests.size());
  // The request is const, so each object is copied. Order must be kept: Docs applies a batch in
  // sequence, and an earlier insertion shifts later indexes.
  for (const auto& item : request.requests) requests.push_back(item);
  boost::json::object body;
  body["requests"] = std::move(requests);
  if (request.write_control) body["writeControl"] = *request.write_control;
  boost::json::object params;
  params["body"] = std::move(body);
  params["documentId"] = request.document_id;
  return service.batch_update_document(params);
}

}  // namespace kivo::google_docs::helper
