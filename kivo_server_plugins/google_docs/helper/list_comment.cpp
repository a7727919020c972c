/*
 * Translates a comment listing request into Drive parameters and returns the page unchanged. It
 * fetches one page per call, so following the page token is up to the caller.
 */
#include "kivo_server_plugins/google_docs/helper/list_comment.h"

#include "kivo_server_plugins/google_drive/services/comments.h"

namespace kivo::google_docs::helper {

namespace json = boost::json;

namespace {

// An empty optional becomes an explicit null, so the parameter's key is present either way.
template <class T>
json::value or_null(const std::optional<T>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

}  // namespace

json::object list_comment(const requests::ListCommentsRequest& request,
                          google_drive::services::GoogleDriveCommentsService& service) {
  json::object params;
  params["fileId"] = request.document_id;
  params["pageSize"] = or_null(request.page_size);
  params["pageToken"] = or_null(request.page_token);
  params["includeDeleted"] = or_null(request.include_deleted);
  params["startModifiedTime"] = or_null(request.start_modified_time);
  // Drive's comments.list requires a fields parameter.
  params["fields"] = "*";
  return service.list_comments(params);
}

}  // namespace kivo::google_docs::helper
