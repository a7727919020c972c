#include "kivo_server_plugins/google_mail/routes/attachments.h"

#include <chrono>
#include <stdexcept>

#include "kivo_server_plugins/common/mime_extensions.h"
#include "kivo_server_plugins/google_mail/routes/docs.h"
#include "kivo_server_plugins/google_mail/services/attachments.h"
#include "platform/mime/sniff.h"

namespace kivo::google_mail::routes {

namespace json = boost::json;
using AttachmentRoutes = GoogleMailAttachmentsRoutes;

namespace {

// Bytes handed to the stream per chunk.
constexpr std::size_t DOWNLOAD_CHUNK = 256 * 1024;

int url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

long long now_ms() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return (us + 500) / 1000;
}

}  // namespace

void GoogleMailAttachmentsRoutes::declare_routes(
    kivo::handler::RouteTable<AttachmentRoutes>& routes) {
  routes
      .post("/get_attachment", "get_attachment", route_doc("Download attachment by ID."),
            &AttachmentRoutes::get_attachment, {"request", "http_headers"})
      .exclude_from_mcp();
}

std::string AttachmentRoutes::decode_base64url_strict(std::string_view text) {
  std::size_t end = text.size();
  std::size_t pads = 0;
  while (end > 0 && text[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  if ((pads > 0 && text.size() % 4 != 0) || end % 4 == 1)
    throw std::invalid_argument("The attachment data is not valid base64url");
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int d = url_digit(text[i]);
    if (d < 0) throw std::invalid_argument("The attachment data is not valid base64url");
    acc = ((acc << 6) | static_cast<unsigned>(d)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string AttachmentRoutes::identify_file_details(std::string_view byte_data) {
  std::optional<std::string> type = kivo::mime::sniff_media_type(byte_data);
  if (!type) throw std::runtime_error("libmagic could not tell the attachment's type");
  return std::move(*type);
}

std::pair<kivo::handler::ResponseHeaders, int>
AttachmentRoutes::_prepare_download_response_metadata(const std::string& file_name,
                                                      std::size_t file_size) {
  std::string quoted;
  for (const char c : file_name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw std::invalid_argument("The file name must not contain control characters");
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  kivo::handler::ResponseHeaders headers{
      {"Content-Disposition", "attachment; filename=\"" + quoted + "\""}};
  if (file_size != 0) headers.emplace_back("Content-Length", std::to_string(file_size));
  return {std::move(headers), 200};
}

std::shared_ptr<kivo::handler::StreamingResponse> AttachmentRoutes::get_attachment(
    const requests::GetAttachmentsRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  const auto credentials = get_auth_scheme_(http_headers);
  services::GoogleMailAttachmentsService service(*credentials);
  const json::object answer = service.get_attachment(request.message_id, request.attachment_id);
  const auto* data = answer.if_contains("data");
  if (data == nullptr) throw std::runtime_error("Gmail's answer holds no attachment data");
  auto bytes = std::make_shared<std::string>(decode_base64url_strict(data->as_string()));
  const std::string media_type = identify_file_details(*bytes);
  const auto extension = kivo::common::extension_for_media_type(media_type);
  std::string file_name;
  if (extension && !extension->empty())
    file_name = request.message_id + "_" + std::to_string(now_ms()) + std::string(*extension);
  auto [headers, status] = _prepare_download_response_metadata(file_name, bytes->size());
  auto offset = std::make_shared<std::size_t>(0);
  return std::make_shared<kivo::handler::StreamingResponse>(
      [bytes, offset]() -> std::optional<std::string> {
        if (*offset >= bytes->size()) return std::nullopt;
        const std::size_t n = std::min(DOWNLOAD_CHUNK, bytes->size() - *offset);
        std::string chunk = bytes->substr(*offset, n);
        *offset += n;
        return chunk;
      },
      media_type, status, std::move(headers));
}

}  // namespace kivo::google_mail::routes
