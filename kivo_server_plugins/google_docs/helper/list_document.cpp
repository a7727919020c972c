/*
 * Builds a Drive search limited to Google Docs and Word files, narrowed by the caller's query, and
 * returns one page of results unchanged.
 */
#include "kivo_server_plugins/google_docs/helper/list_document.h"

#include <string>

#include "kivo_server_plugins/common/mimetypes.h"
#include "kivo_server_plugins/google_drive/services/files.h"

namespace kivo::google_docs::helper {

namespace {

boost::json::value optional_text(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

}  // namespace

boost::json::object list_documents(const requests::GetListDocumentsRequest& request,
                                   google_drive::services::GoogleDriveFileService& service) {
  using common::MimeTypes;
  std::string query =
      "mimeType='" + MimeTypes::GOOGLE_DOCS.str() + "' or mimeType='" + MimeTypes::DOCX.str() + "'";
  // An empty query counts as none, since "and ()" would not be a valid search.
  if (request.query && !request.query->empty())
    query = "(" + query + ") and (" + *request.query + ")";
  boost::json::object params;
  params["q"] = query;
  params["fields"] = "*";
  params["pageSize"] =
      request.page_size ? boost::json::value(*request.page_size) : boost::json::value(nullptr);
  params["pageToken"] = optional_text(request.page_token);
  params["orderBy"] = optional_text(request.order_by);
  return service.list_files(params);
}

}  // namespace kivo::google_docs::helper
