/*
 * Declares the handler class for the Drive file endpoints. One object holds only a reference to
 * the plugin's router, from which the handlers get credentials per request, while the static
 * declare_routes describes the endpoints without needing an object. The handlers are const and
 * keep no per-request state in the class.
 */
#pragma once
// Google Drive Files Route: search, get, create, update, copy and delete of files and folders,
// and the files of the last 24 hours.
#include "kivo_server_plugins/google/router.h"
#include "kivo_server_plugins/google_drive/requests/files.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::google_drive::routes {

using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;

// The reference member makes objects of this class copyable but not assignable.
class GoogleDriveFilesRoutes {
 public:
  // Stores a reference, not a copy, so passing a temporary router would leave router_ dangling
  // once the constructor call ends.
  explicit GoogleDriveFilesRoutes(const kivo::google::GoogleApiRoutes& router) : router_(router) {}
  // Static, so the table can be filled before any instance or router exists.
  static void declare_routes(kivo::handler::RouteTable<GoogleDriveFilesRoutes>& routes);

  // Answers with a pair of the found files and the paging metadata, where the other handlers
  // declared here give one value.
  HandlerResult search_files(const requests::SearchFileRequest& request,
                             const ExposedDefaultHeaders& http_headers) const;
  HandlerResult get_file(const requests::GetFileRequest& request,
                         const ExposedDefaultHeaders& http_headers) const;
  HandlerResult create_file(const requests::CreateFileRequest& request,
                            const ExposedDefaultHeaders& http_headers) const;
  HandlerResult create_folder(const requests::CreateFolderRequest& request,
                              const ExposedDefaultHeaders& http_headers) const;
  HandlerResult update_file(const requests::UpdateFileRequest& request,
                            const ExposedDefaultHeaders& http_headers) const;
  HandlerResult update_folder(const requests::UpdateFolderRequest& request,
                              const ExposedDefaultHeaders& http_headers) const;
  HandlerResult copy_file(const requests::CopyFileRequest& request,
                          const ExposedDefaultHeaders& http_headers) const;
  HandlerResult delete_file(const requests::DeleteFileRequest& request,
                            const ExposedDefaultHeaders& http_headers) const;
  // Takes the base request model because the query has no parameters of its own.
  HandlerResult recent_files(const kivo::handler::BaseRequestModel& request,
                             const ExposedDefaultHeaders& http_headers) const;

 private:
  const kivo::google::GoogleApiRoutes& router_;  // the plugin's, which outlives its routes
};

}  // namespace kivo::google_drive::routes
