#include "kivo_server_plugins/google_drive/helper/download_file.h"

#include "kivo_server_plugins/google_drive/helper/params.h"

namespace kivo::google_drive::helper {

const std::map<std::string, std::string, std::less<>> GOOGLE_WORKSPACE_FILE_MIMETYPE_EXTENSION = {
    {"application/vnd.google-apps.document", "docx"},
    {"application/vnd.google-apps.spreadsheet", "xlsx"},
    {"application/vnd.google-apps.presentation", "pptx"},
    {"application/vnd.google-apps.drawing", "png"},
    {"application/vnd.google-apps.script", "json"},
};

const std::map<std::string, std::string, std::less<>> EXPORT_EXTENSION_MIMETYPE = {
    {"pdf", "application/pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"html", "text/html"},
    {"txt", "text/plain"},
    {"rtf", "application/rtf"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"csv", "text/csv"},
    {"zip", "application/zip"},
    {"png", "image/png"},
    {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"json", "application/json"},
    {"epub", "application/epub+zip"},
    {"md", "text/markdown"},
};

namespace {

constexpr std::string_view WORKSPACE_PREFIX = "application/vnd.google-apps.";
constexpr const char* OCTET_STREAM = "application/octet-stream";

std::string lookup(const std::map<std::string, std::string, std::less<>>& table,
                   std::string_view key, const char* fallback) {
  const auto it = table.find(key);
  return it == table.end() ? std::string(fallback) : it->second;
}

std::string text_or(const boost::json::object& object, std::string_view key, const char* fallback) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string())
                                                : std::string(fallback);
}

}  // namespace

std::string change_filename_extension(std::string_view filename, std::string_view extension) {
  std::string base(filename);
  if (const auto dot = filename.rfind('.'); dot != std::string_view::npos)
    base = std::string(filename.substr(0, dot));
  return base + "." + std::string(extension);
}

DownloadedFile download_file(const requests::DownloadFileRequest& request,
                             services::GoogleDriveFileService& file_service,
                             services::GoogleDriveDownloadService& download_service) {
  const auto metadata = file_service.get_file({
      {"fileId", request.id},
      {"fields", "id,name,mimeType,size"},
      {"supportsAllDrives", or_null(request.supports_all_drives)},
  });
  const std::string mime_type = text_or(metadata, "mimeType", "");
  const bool workspace = mime_type.starts_with(WORKSPACE_PREFIX);

  DownloadedFile result;
  result.filename = text_or(metadata, "name", "file");
  result.mimetype = text_or(metadata, "mimeType", OCTET_STREAM);
  if (workspace && !non_empty(request.revision_id)) {
    const std::string format =
        non_empty(request.export_format)
            ? *request.export_format
            : lookup(GOOGLE_WORKSPACE_FILE_MIMETYPE_EXTENSION, mime_type, "pdf");
    const std::string export_type = lookup(EXPORT_EXTENSION_MIMETYPE, format, "application/pdf");
    result.filename = change_filename_extension(result.filename, format);
    result.mimetype = export_type;
    // files.export takes only fileId and mimeType.
    result.content =
        download_service.export_file({{"fileId", request.id}, {"mimeType", export_type}});
  } else if (non_empty(request.revision_id)) {
    result.mimetype = OCTET_STREAM;
    result.content = download_service.get_revision_media({
        {"fileId", request.id},
        {"revisionId", *request.revision_id},
        {"acknowledgeAbuse", or_null(request.acknowledge_abuse)},
    });
  } else {
    result.content = download_service.get_file_media({
        {"fileId", request.id},
        {"acknowledgeAbuse", or_null(request.acknowledge_abuse)},
        {"supportsAllDrives", or_null(request.supports_all_drives)},
    });
  }
  result.size = result.content.size();
  return result;
}

}  // namespace kivo::google_drive::helper
