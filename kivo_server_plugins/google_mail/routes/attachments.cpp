/*
 * Serves one Gmail attachment as a file download. get_attachment resolves the credentials, lets
 * fetch_attachment_bytes read and decode Gmail's whole answer, has the media type told from the
 * bytes, and builds the name and headers. Only then does it return a response that hands the bytes
 * out in chunks. Failures in those earlier steps therefore surface as exceptions before any part
 * of the file is sent.
 */
#include "kivo_server_plugins/google_mail/routes/attachments.h"

#include <chrono>
#include <stdexcept>

#include "kivo_server_plugins/common/answer.h"
#include "kivo_server_plugins/common/mime_extensions.h"
#include "kivo_server_plugins/google_mail/helper/attachment_answer.h"
#include "kivo_server_plugins/google_mail/routes/docs.h"
#include "kivo_server_plugins/google_mail/services/attachments.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/mime/sniff.h"

namespace kivo::google_mail::routes {

namespace json = boost::json;
using AttachmentRoutes = GoogleMailAttachmentsRoutes;

namespace {

constexpr std::string_view GOOGLE_SERVICE = "Google";

// Bytes handed to the stream per chunk.
constexpr std::size_t DOWNLOAD_CHUNK = 256 * 1024;

// Rounds to the nearest millisecond instead of cutting off: 1499 µs gives 1999 / 1000 = 1, and
// 1500 µs gives 2000 / 1000 = 2.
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
  return helper::decode_base64url_strict(text);
}

std::string AttachmentRoutes::fetch_attachment_bytes(
    const services::GoogleMailAttachmentsService& service, const std::string& message_id,
    const std::string& attachment_id) {
  // The reader gathers state across the pieces, so finish() comes after streaming has ended, and
  // take_bytes() only after finish() has reported BYTES.
  helper::AttachmentAnswerReader reader;
  service.stream_attachment(message_id, attachment_id,
                            [&reader](std::string_view text) { return reader.add(text); });
  switch (reader.finish()) {
    case helper::AttachmentAnswerReader::Outcome::BYTES:
      return reader.take_bytes();
    // Gmail's answer, not the caller's request, lacks what is read from it.
    case helper::AttachmentAnswerReader::Outcome::NO_DATA:
      // No break follows the refuse calls, so this switch relies on refuse never returning;
      // otherwise control would run on into the next case.
      kivo::common::answer::refuse(GOOGLE_SERVICE, "it holds no attachment data");
    case helper::AttachmentAnswerReader::Outcome::BAD_DATA:
      kivo::common::answer::refuse(GOOGLE_SERVICE, "its attachment data is not valid base64url");
    case helper::AttachmentAnswerReader::Outcome::NOT_JSON_OBJECT:
      break;
  }
  // Reached through the NOT_JSON_OBJECT case; 502 puts the failure on the upstream service and not
  // on the caller.
  throw kivo_core::KivoException("Google sent an answer that is not a JSON object", 502);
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
    // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and be
    // rejected as control characters. A line break in the name would otherwise end the header line
    // early.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw std::invalid_argument("The file name must not contain control characters");
    // A backslash goes before a quote or backslash so that it cannot end the quoted text: a"b
    // becomes a\"b.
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
  // Shared ownership, because the stream function below runs after this method has returned.
  auto bytes = std::make_shared<std::string>(
      fetch_attachment_bytes(service, request.message_id, request.attachment_id));
  const std::string media_type = identify_file_details(*bytes);
  const auto extension = kivo::common::extension_for_media_type(media_type);
  std::string file_name;
  if (extension && !extension->empty())
    file_name = request.message_id + "_" + std::to_string(now_ms()) + std::string(*extension);
  auto [headers, status] = _prepare_download_response_metadata(file_name, bytes->size());
  // Held on the heap so that copies of the stream function advance one common position.
  auto offset = std::make_shared<std::size_t>(0);
  return std::make_shared<kivo::handler::StreamingResponse>(
      [bytes, offset]() -> std::optional<std::string> {
        // Ends the stream, at once for an empty file. 600 KiB (614400 bytes) goes out as 262144,
        // 262144 and 90112 bytes, and the fourth call returns nullopt.
        if (*offset >= bytes->size()) return std::nullopt;
        const std::size_t n = std::min(DOWNLOAD_CHUNK, bytes->size() - *offset);
        std::string chunk = bytes->substr(*offset, n);
        *offset += n;
        return chunk;
      },
      media_type, status, std::move(headers));
}

}  // namespace kivo::google_mail::routes
