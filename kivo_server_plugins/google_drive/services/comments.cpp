/*
 * Reads comments and replies through the shared API client, leaving null parameters out of the
 * request. Single-page calls return Drive's answer as it stands, paging token included.
 */
#include "kivo_server_plugins/google_drive/services/comments.h"

namespace kivo::google_drive::services {

namespace methods = google_api::methods;

GoogleDriveCommentsService::GoogleDriveCommentsService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleDriveServiceBase(credentials) {}

boost::json::object GoogleDriveCommentsService::list_comments(const boost::json::object& params) {
  return service->execute(methods::drive_comments_list, filter_none_params(params));
}

// Passes params unfiltered because the iterator drops nulls itself; it also shares ownership of
// the client, so it may outlive this service.
PageIterator GoogleDriveCommentsService::list_comments_iterate(const boost::json::object& params) {
  return PageIterator(service, methods::drive_comments_list, params);
}

boost::json::object GoogleDriveCommentsService::list_replies(const boost::json::object& params) {
  return service->execute(methods::drive_replies_list, filter_none_params(params));
}

}  // namespace kivo::google_drive::services
