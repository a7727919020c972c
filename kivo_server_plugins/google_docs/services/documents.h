#pragma once
// The Docs documents collection: create, get and batchUpdate, each one call with the caller's
// parameters less their null top-level entries, answering Docs' JSON as it came.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/services/base.h"

namespace kivo::google_docs::services {

// One per request; not shared. GoogleApiError for an error status, kivo::http::HttpError for a
// transport failure, both unchanged.
class GoogleDocsDocumentsService : public GoogleDocsServiceBase {
 public:
  explicit GoogleDocsDocumentsService(const kivo::auth::AuthenticationScheme& credentials);
  virtual ~GoogleDocsDocumentsService() = default;

  // {"body": {"title": ...}}
  virtual boost::json::object create_document(const boost::json::object& params);
  // {"documentId", "suggestionsViewMode"}
  virtual boost::json::object get_document(const boost::json::object& params);
  // {"documentId", "body": {"requests", "writeControl"}}
  virtual boost::json::object batch_update_document(const boost::json::object& params);
};

}  // namespace kivo::google_docs::services
