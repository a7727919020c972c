#include "kivo_server_plugins/google_drive/helper/convert_markdown.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "kivo_server_plugins/google_drive/constants/convert_markdown.h"
#include "platform/google_api/error.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::google_drive::helper {

namespace {

std::string timeout_text() {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f",
                constants::GOOGLE_DRIVE_CONVERT_MARKDOWN_DOWNLOAD_TIMEOUT_IN_SECONDS);
  return buffer;
}

std::string supported_list(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + types[i] + "'";
  }
  return out + "]";
}

boost::json::object convert(services::GoogleDriveFileService& file_service,
                            services::GoogleDriveDownloadService& download_service,
                            const services::MarkdownConverterService& convert_service,
                            const std::string& file_id) {
  const auto metadata =
      file_service.get_file({{"fileId", file_id}, {"fields", "id,name,mimeType"}});
  std::string filename = "unknown";
  if (const auto* name = metadata.if_contains("name"); name && name->is_string())
    filename = std::string(name->get_string());
  auto downloaded = download_service.download_file(file_id);
  std::string mime_type;
  if (downloaded.mime_type && !downloaded.mime_type->empty()) {
    mime_type = *downloaded.mime_type;
  } else {
    const auto* type = metadata.if_contains("mimeType");
    if (type == nullptr || !type->is_string())
      throw kivo_core::KivoException("Drive gave no MIME type for file " + file_id +
                                         " (neither the download nor its metadata)",
                                     502);
    mime_type = std::string(type->get_string());
  }
  const services::MarkdownConverter* converter = nullptr;
  try {
    converter = &convert_service.get_converter(mime_type);
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(std::invalid_argument(
        "Failed to convert " + mime_type + " to markdown. Only " +
        supported_list(convert_service.get_supported_mime_types()) + " are supported."));
  }
  return {{"filename", filename}, {"markdown", converter->convert(downloaded.content)}};
}

}  // namespace

boost::json::object get_markdown_content(services::GoogleDriveFileService& file_service,
                                         services::GoogleDriveDownloadService& download_service,
                                         const services::MarkdownConverterService& convert_service,
                                         const std::string& file_id) {
  try {
    return convert(file_service, download_service, convert_service, file_id);
  } catch (const google_api::GoogleApiError& e) {
    if (e.status() == 404)
      std::throw_with_nested(
          kivo_core::NotFoundException("File " + file_id + " not found on Google Drive"));
    throw;
  } catch (const services::TransferLimitError&) {
    // Drive did not finish in time: a gateway time-out, not the caller's fault.
    std::throw_with_nested(kivo_core::KivoException(
        "File " + file_id + " download timed out. Maximum time of one whole download is " +
            std::to_string(services::DOWNLOAD_TRANSFER_LIMIT.count()) + " minutes.",
        504));
  } catch (const http::HttpError& e) {
    // Drive did not answer in time: a gateway time-out, not the caller's fault.
    if (e.kind() == http::HttpError::Kind::timeout)
      std::throw_with_nested(
          kivo_core::KivoException("File " + file_id + " download timed out. Maximum timeout is " +
                                       timeout_text() + " seconds.",
                                   504));
    throw;
  }
}

}  // namespace kivo::google_drive::helper
