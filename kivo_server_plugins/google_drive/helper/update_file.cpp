/*
 * Turns file and folder update requests into named parameters for the same service call,
 * update_file. Optional members go through or_null, and name and description are gathered into one
 * body value. The file variant can also carry new content as media, which is moved into the call.
 */
#include "kivo_server_plugins/google_drive/helper/update_file.h"

#include "kivo_server_plugins/google_drive/helper/create_file.h"
#include "kivo_server_plugins/google_drive/helper/params.h"

namespace kivo::google_drive::helper {

namespace {

// Gives null rather than an empty object when neither value passes non_empty. With only the name
// "a.txt" set, the result is {"name": "a.txt"}.
boost::json::value metadata_of(const std::optional<std::string>& name,
                               const std::optional<std::string>& description) {
  boost::json::object metadata;
  if (non_empty(name)) metadata["name"] = *name;
  if (non_empty(description)) metadata["description"] = *description;
  if (metadata.empty()) return nullptr;
  return metadata;
}

}  // namespace

boost::json::object update_file(const requests::UpdateFileRequest& request,
                                services::GoogleDriveFileService& service) {
  std::optional<google_api::MediaUpload> media;
  // Without a file, media stays empty and just the metadata and parameters are sent. An unset
  // resumable counts as false.
  if (request.file) media = media_upload_of(*request.file, request.resumable.value_or(false));
  return service.update_file(
      {
          {"fileId", request.id},
          {"body", metadata_of(request.name, request.description)},
          {"addParents", or_null(request.add_parents)},
          {"removeParents", or_null(request.remove_parents)},
          {"supportsAllDrives", or_null(request.supports_all_drives)},
          {"keepRevisionForever", or_null(request.keep_revision_forever)},
          {"ocrLanguage", or_null(request.ocr_language)},
          {"useContentAsIndexableText", or_null(request.use_content_as_indexable_text)},
          {"includePermissionsForView", or_null(request.include_permissions_for_view)},
          {"includeLabels", or_null(request.include_labels)},
          {"fields", "*"},
      },
      std::move(media));
}

boost::json::object update_folder(const requests::UpdateFolderRequest& request,
                                  services::GoogleDriveFileService& service) {
  // A folder has no content, so no media is passed and the revision, OCR and indexable-text
  // parameters are left out.
  return service.update_file({
      {"fileId", request.id},
      {"body", metadata_of(request.name, request.description)},
      {"addParents", or_null(request.add_parents)},
      {"removeParents", or_null(request.remove_parents)},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"includePermissionsForView", or_null(request.include_permissions_for_view)},
      {"includeLabels", or_null(request.include_labels)},
      {"fields", "*"},
  });
}

}  // namespace kivo::google_drive::helper
