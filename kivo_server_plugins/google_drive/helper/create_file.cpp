#include "kivo_server_plugins/google_drive/helper/create_file.h"

#include "kivo_server_plugins/google_drive/helper/params.h"

namespace kivo::google_drive::helper {

namespace {

constexpr const char* FOLDER_MIME_TYPE = "application/vnd.google-apps.folder";

void add_parent_and_description(boost::json::object& metadata,
                                const std::optional<std::string>& parent_folder_id,
                                const std::optional<std::string>& description) {
  if (non_empty(parent_folder_id))
    metadata["parents"] = boost::json::array{boost::json::value(*parent_folder_id)};
  if (non_empty(description)) metadata["description"] = *description;
}

}  // namespace

google_api::MediaUpload media_upload_of(const kivo::handler::InputFile& file, bool resumable) {
  google_api::MediaUpload media;
  media.stream = file.file;
  media.mime_type = file.get_content_type();
  media.resumable = resumable;
  return media;
}

boost::json::object create_file(const requests::CreateFileRequest& request,
                                services::GoogleDriveFileService& service) {
  boost::json::object metadata;
  metadata["name"] = request.file.filename.value_or("");
  add_parent_and_description(metadata, request.parent_folder_id, request.description);
  auto media = media_upload_of(request.file, request.resumeable.value_or(false));
  return service.create_file(
      {
          {"body", std::move(metadata)},
          {"supportsAllDrives", or_null(request.supports_all_drives)},
          {"keepRevisionForever", or_null(request.keep_revision_forever)},
          {"ocrLanguage", or_null(request.ocr_language)},
          {"useContentAsIndexableText", or_null(request.use_content_as_indexable_text)},
          {"ignoreDefaultVisibility", or_null(request.ignore_default_visibility)},
          {"includePermissionsForView", or_null(request.include_permissions_for_view)},
          {"includeLabels", or_null(request.include_labels)},
          {"fields", "*"},
      },
      std::move(media));
}

boost::json::object create_folder(const requests::CreateFolderRequest& request,
                                  services::GoogleDriveFileService& service) {
  boost::json::object metadata;
  metadata["name"] = request.name;
  metadata["mimeType"] = FOLDER_MIME_TYPE;
  add_parent_and_description(metadata, request.parent_folder_id, request.description);
  return service.create_file({
      {"body", std::move(metadata)},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
      {"includePermissionsForView", or_null(request.include_permissions_for_view)},
      {"includeLabels", or_null(request.include_labels)},
      {"fields", "*"},
  });
}

}  // namespace kivo::google_drive::helper
