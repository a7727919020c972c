#include "kivo_server_plugins/google_docs/services/documents.h"

#include "platform/google_api/methods.h"

namespace kivo::google_docs::services {

GoogleDocsDocumentsService::GoogleDocsDocumentsService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleDocsServiceBase(credentials) {}

boost::json::object GoogleDocsDocumentsService::create_document(const boost::json::object& params) {
  return service->execute(google_api::methods::docs_documents_create, filter_none_params(params));
}

boost::json::object GoogleDocsDocumentsService::get_document(const boost::json::object& params) {
  return service->execute(google_api::methods::docs_documents_get, filter_none_params(params));
}

boost::json::object GoogleDocsDocumentsService::batch_update_document(
    const boost::json::object& params) {
  return service->execute(google_api::methods::docs_documents_batch_update,
                          filter_none_params(params));
}

}  // namespace kivo::google_docs::services
