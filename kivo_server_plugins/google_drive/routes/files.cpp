/*
 * Binds the Drive file and folder endpoints to handlers that turn a typed request and its headers
 * into a HandlerResult. declare_routes fills the route table; at request time a handler first asks
 * router_ for the caller's authentication scheme, then, in most cases, builds a
 * GoogleDriveFileService for that one call and hands it with the request to a helper, which does
 * the Drive work. The two summaries build no service here and give their helper the credentials
 * and the router's cache instead. No handler catches anything, so an exception from
 * authentication, helper or service passes straight to the caller.
 */
#include "kivo_server_plugins/google_drive/routes/files.h"

#include <utility>

#include "kivo_server_plugins/google/response/pagination.h"
#include "kivo_server_plugins/google_drive/helper/copy_file.h"
#include "kivo_server_plugins/google_drive/helper/create_file.h"
#include "kivo_server_plugins/google_drive/helper/delete_file.h"
#include "kivo_server_plugins/google_drive/helper/get_file.h"
#include "kivo_server_plugins/google_drive/helper/recent_files.h"
#include "kivo_server_plugins/google_drive/helper/search_file.h"
#include "kivo_server_plugins/google_drive/helper/summarize_all_files.h"
#include "kivo_server_plugins/google_drive/helper/summarize_folder_files.h"
#include "kivo_server_plugins/google_drive/helper/update_file.h"
#include "kivo_server_plugins/google_drive/responses.h"
#include "kivo_server_plugins/google_drive/routes/common.h"

namespace kivo::google_drive::routes {

namespace json = boost::json;
using FilesSelf = GoogleDriveFilesRoutes;

namespace {
// Added to the documentation of create_file and update_file only; the folder routes describe
// themselves without it.
const char* const MULTIPART = "Please use multipart/form-data for the request body.";
}

// Each statement registers one POST route: path, handler name, documentation, member function and
// the names of its two parameters, in the order the member function takes them. result_type is
// chained onto what post returns, so it belongs to the route just added. A new handler needs an
// entry here before the table knows of it.
void GoogleDriveFilesRoutes::declare_routes(kivo::handler::RouteTable<FilesSelf>& routes) {
  routes
      .post("/search_files", "search_files", route_doc("Search for files in Google Drive."),
            &FilesSelf::search_files, {"request", "http_headers"})
      .result_type(responses::file_page_result());
  routes
      .post("/get_file", "get_file", route_doc("Get a file from Google Drive by ID."),
            &FilesSelf::get_file, {"request", "http_headers"})
      .result_type(responses::file_result());
  routes
      .post("/create_file", "create_file", route_doc("Upload a file to Google Drive.", MULTIPART),
            &FilesSelf::create_file, {"request", "http_headers"})
      .result_type(responses::file_result());
  // Folders have their own create and update routes with their own request types, yet they are
  // answered with the same file_result as files.
  routes
      .post("/create_folder", "create_folder", route_doc("Create a folder in Google Drive."),
            &FilesSelf::create_folder, {"request", "http_headers"})
      .result_type(responses::file_result());
  routes
      .post("/update_file", "update_file", route_doc("Update a file in Google Drive.", MULTIPART),
            &FilesSelf::update_file, {"request", "http_headers"})
      .result_type(responses::file_result());
  routes
      .post("/update_folder", "update_folder", route_doc("Update a folder in Google Drive."),
            &FilesSelf::update_folder, {"request", "http_headers"})
      .result_type(responses::file_result());
  routes
      .post("/copy_file", "copy_file", route_doc("Copy a file in Google Drive."),
            &FilesSelf::copy_file, {"request", "http_headers"})
      .result_type(responses::file_result());
  // One route covers both files and folders; there is no separate folder route for deletion as
  // there is for creation and update.
  routes
      .post("/delete_file", "delete_file", route_doc("Delete a file or folder from Google Drive."),
            &FilesSelf::delete_file, {"request", "http_headers"})
      .result_type(responses::nothing_result());
  routes
      .post("/summarize_folder_files_by_type", "summarize_folder_files_by_type",
            route_doc("Summarize files by type in a folder in Google Drive."),
            &FilesSelf::summarize_folder_files_by_type, {"request", "http_headers"})
      .result_type(responses::folder_summary_result());
  routes
      .post("/summarize_total_files_by_type", "summarize_total_files_by_type",
            route_doc("Summarize total files by type in Google Drive."),
            &FilesSelf::summarize_total_files_by_type, {"request", "http_headers"})
      .result_type(responses::total_summary_result());
  // The one route here whose path and handler name differ: clients post to
  // /list_recent_files_from_yesterday, while the handler is registered as recent_files. Renaming
  // either to match the other changes what callers or the table see.
  routes
      .post("/list_recent_files_from_yesterday", "recent_files",
            route_doc("Get recent files in Google Drive."), &FilesSelf::recent_files,
            {"request", "http_headers"})
      .result_type(responses::files_result());
}

HandlerResult GoogleDriveFilesRoutes::search_files(
    const requests::SearchFileRequest& request, const ExposedDefaultHeaders& http_headers) const {
  // Held in a local that is declared before the service, so the scheme outlives the service built
  // from it: locals are destroyed in reverse order. The other handlers follow the same pattern.
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  // The helper returns Drive's whole answer object; the next two calls split it into paging
  // metadata and the array found under "files".
  json::object answer = helper::search_files(request, service);
  json::value meta = kivo::google::response::page_meta(answer);
  json::value files = kivo::google::response::page_items(answer, "files");
  // The pair is items first, metadata second. For an answer with two files and a further page, the
  // first member carries the two files and the second what page_meta drew from the same answer.
  // The handlers that return a single value use a plain json::value instead.
  return HandlerResult(std::make_pair(std::move(files), std::move(meta)));
}

HandlerResult GoogleDriveFilesRoutes::get_file(const requests::GetFileRequest& request,
                                               const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  return json::value(helper::get_file(request, service));
}

HandlerResult GoogleDriveFilesRoutes::create_file(const requests::CreateFileRequest& request,
                                                  const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  // The overload taking a CreateFileRequest is chosen by the helper's name and argument; the
  // service it receives sends an upload when given media and a plain metadata call otherwise.
  return json::value(helper::create_file(request, service));
}

HandlerResult GoogleDriveFilesRoutes::create_folder(
    const requests::CreateFolderRequest& request, const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  // Uses the same file service as create_file, since Drive keeps a folder as a file with a special
  // MIME type.
  return json::value(helper::create_folder(request, service));
}

HandlerResult GoogleDriveFilesRoutes::update_file(const requests::UpdateFileRequest& request,
                                                  const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  return json::value(helper::update_file(request, service));
}

HandlerResult GoogleDriveFilesRoutes::update_folder(
    const requests::UpdateFolderRequest& request, const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  // Same service as update_file for the same reason: a folder is addressed through Drive's files
  // resource.
  return json::value(helper::update_folder(request, service));
}

HandlerResult GoogleDriveFilesRoutes::copy_file(const requests::CopyFileRequest& request,
                                                const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  return json::value(helper::copy_file(request, service));
}

HandlerResult GoogleDriveFilesRoutes::delete_file(const requests::DeleteFileRequest& request,
                                                  const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  // Whatever the helper returns is wrapped as a JSON value, as in the other handlers; a refusal by
  // Drive arrives as an exception, not as a value.
  return json::value(helper::delete_file(request, service));
}

HandlerResult GoogleDriveFilesRoutes::summarize_folder_files_by_type(
    const requests::GetFolderTotalFileByTypeSummaryRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  // The result goes through marker_or_data rather than json::value, so the helper's return type
  // must stay one that this factory accepts. The helper gets the cache as a raw pointer from
  // get(), which leaves ownership with the router's context, and the request's fields one by one
  // instead of the request itself.
  return HandlerResult::marker_or_data(helper::summarize_folder_total_files_by_type(
      *credentials, router_.context.cache.get(), request.folder_id, request.callback_urls,
      request.waiting));
}

HandlerResult GoogleDriveFilesRoutes::summarize_total_files_by_type(
    const requests::GetAllFilesTotalByTypeSummaryRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  // Takes the same path as the folder summary, but with neither a folder ID nor callback URLs:
  // only the waiting value comes from the request.
  return HandlerResult::marker_or_data(helper::summarize_total_files_by_type(
      *credentials, router_.context.cache.get(), request.waiting));
}

// The request is unnamed because nothing in it is used; the parameter stays since the route lists
// "request" as its first argument. Which files come back is decided by the helper alone.
HandlerResult GoogleDriveFilesRoutes::recent_files(
    const kivo::handler::BaseRequestModel&, const ExposedDefaultHeaders& http_headers) const {
  const auto credentials = router_._get_auth_scheme(http_headers);
  services::GoogleDriveFileService service(*credentials);
  return json::value(helper::recent_files(service));
}

}  // namespace kivo::google_drive::routes
