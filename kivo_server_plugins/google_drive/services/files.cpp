/*
 * Maps file operations onto Drive's files methods through the shared API client. Parameters pass
 * through filter_none_params first, so a null means "not given" and is left out of the request.
 * Calls send one request and return Drive's answer, except list_files_iterate, which returns an
 * iterator that fetches pages on demand.
 */
#include "kivo_server_plugins/google_drive/services/files.h"

#include <utility>

namespace kivo::google_drive::services {

namespace methods = google_api::methods;

GoogleDriveFileService::GoogleDriveFileService(const kivo::auth::AuthenticationScheme& credentials)
    : GoogleDriveServiceBase(credentials) {}

boost::json::object GoogleDriveFileService::get_file(const boost::json::object& params) {
  return service->execute(methods::drive_files_get, filter_none_params(params));
}

// Returns a single page; following nextPageToken is up to the caller.
boost::json::object GoogleDriveFileService::list_files(const boost::json::object& params) {
  return service->execute(methods::drive_files_list, filter_none_params(params));
}

// Nulls are left in because PageIterator removes them on its first request.
PageIterator GoogleDriveFileService::list_files_iterate(const boost::json::object& params) {
  return PageIterator(service, methods::drive_files_list, params);
}

boost::json::object GoogleDriveFileService::create_file(
    const boost::json::object& params, std::optional<google_api::MediaUpload> media_body) {
  // The presence of media picks the call: with content, the upload variant sends metadata and
  // bytes together and takes over the media by move; without it, only metadata is sent, which is
  // enough for a folder.
  if (media_body)
    return service->execute_upload(methods::drive_files_create, filter_none_params(params),
                                   std::move(*media_body));
  return service->execute(methods::drive_files_create, filter_none_params(params));
}

boost::json::object GoogleDriveFileService::update_file(
    const boost::json::object& params, std::optional<google_api::MediaUpload> media_body) {
  // Without media only the metadata is updated and the stored content stays as it is.
  if (media_body)
    return service->execute_upload(methods::drive_files_update, filter_none_params(params),
                                   std::move(*media_body));
  return service->execute(methods::drive_files_update, filter_none_params(params));
}

boost::json::object GoogleDriveFileService::delete_file(const boost::json::object& params) {
  return service->execute(methods::drive_files_delete, filter_none_params(params));
}

boost::json::object GoogleDriveFileService::copy_file(const boost::json::object& params) {
  return service->execute(methods::drive_files_copy, filter_none_params(params));
}

}  // namespace kivo::google_drive::services
