#include "kivo_server_plugins/google_mail/routes/attachments.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <boost/json/basic_parser_impl.hpp>

#include "kivo_server_plugins/common/mime_extensions.h"
#include "kivo_server_plugins/google_mail/routes/docs.h"
#include "kivo_server_plugins/google_mail/services/attachments.h"
#include "platform/google_api/error.h"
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

// At most this much is reserved on the word of the answer's "size".
constexpr std::int64_t MAX_RESERVE = std::int64_t(48) << 20;
constexpr const char* NOT_BASE64URL = "The attachment data is not valid base64url";
constexpr const char* NO_DATA = "Gmail's answer holds no attachment data";
constexpr const char* NOT_JSON_OBJECT = "Google answered with a body that is not a JSON object";

// Strict URL-safe Base64 (padding optional) of text given in pieces, appended to `out`.
class StrictBase64UrlDecoder {
 public:
  explicit StrictBase64UrlDecoder(std::string& out) : out_(out) {}
  void add(std::string_view text) {
    char buffer[4096];
    std::size_t n = 0;
    for (const char c : text) {
      ++length_;
      if (c == '=') {
        if (++pads_ > 2) throw std::invalid_argument(NOT_BASE64URL);
        continue;
      }
      const int d = url_digit(c);
      if (d < 0 || pads_ > 0) throw std::invalid_argument(NOT_BASE64URL);
      acc_ = ((acc_ << 6) | static_cast<unsigned>(d)) & 0xFFFFFF;
      bits_ += 6;
      if (bits_ >= 8) {
        bits_ -= 8;
        buffer[n++] = static_cast<char>((acc_ >> bits_) & 0xFF);
        if (n == sizeof buffer) {
          out_.append(buffer, n);
          n = 0;
        }
      }
    }
    out_.append(buffer, n);
  }
  void finish() const {
    const std::size_t digits = length_ - pads_;
    if ((pads_ > 0 && length_ % 4 != 0) || digits % 4 == 1)
      throw std::invalid_argument(NOT_BASE64URL);
  }

 private:
  std::string& out_;
  std::size_t length_ = 0;
  std::size_t pads_ = 0;
  unsigned acc_ = 0;
  int bits_ = 0;
};

// Reads Gmail's attachment answer as it arrives and decodes its top-level "data" text on the
// way; "size", when it comes first, sizes the bytes once.
struct AttachmentAnswerHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Key { OTHER, DATA, SIZE };
  using ec_t = boost::system::error_code;

  std::string bytes;
  bool has_data = false;
  bool top_object = false;
  int depth = 0;
  Key key = Key::OTHER;
  std::string key_text;
  std::optional<StrictBase64UrlDecoder> decoder;

  bool top_value() const { return depth == 1 && top_object; }
  // A value of another kind than expected under the key just read.
  void other_value() {
    if (top_value() && key == Key::DATA) has_data = false;
    key = Key::OTHER;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    if (depth == 0) top_object = true;
    other_value();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_array_begin(ec_t&) {
    other_value();
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, ec_t&) {
    key_text.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, ec_t&) {
    key_text.append(s);
    key = !top_value()         ? Key::OTHER
          : key_text == "data" ? Key::DATA
          : key_text == "size" ? Key::SIZE
                               : Key::OTHER;
    key_text.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, ec_t&) {
    data_part(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, ec_t&) {
    data_part(s);
    if (decoder) {
      decoder->finish();
      decoder.reset();
      has_data = true;
    }
    key = Key::OTHER;
    return true;
  }
  void data_part(std::string_view s) {
    if (!top_value() || key != Key::DATA) return;
    if (!decoder) {
      bytes.clear();  // a repeated "data": the last one counts
      decoder.emplace(bytes);
    }
    decoder->add(s);
  }
  bool on_number_part(std::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t v, std::string_view, ec_t&) {
    if (top_value() && key == Key::SIZE && v > 0 && bytes.empty())
      bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(v, MAX_RESERVE)));
    other_value();
    return true;
  }
  bool on_uint64(std::uint64_t, std::string_view, ec_t&) {
    other_value();
    return true;
  }
  bool on_double(double, std::string_view, ec_t&) {
    other_value();
    return true;
  }
  bool on_bool(bool, ec_t&) {
    other_value();
    return true;
  }
  bool on_null(ec_t&) {
    other_value();
    return true;
  }
  bool on_comment_part(std::string_view, ec_t&) { return true; }
  bool on_comment(std::string_view, ec_t&) { return true; }
};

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
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  StrictBase64UrlDecoder decoder(out);
  decoder.add(text);
  decoder.finish();
  return out;
}

std::string AttachmentRoutes::fetch_attachment_bytes(
    const services::GoogleMailAttachmentsService& service, const std::string& message_id,
    const std::string& attachment_id) {
  boost::json::basic_parser<AttachmentAnswerHandler> parser{boost::json::parse_options{}};
  std::size_t received = 0;
  boost::system::error_code ec;
  const auto result =
      service.stream_attachment(message_id, attachment_id, [&](std::string_view text) {
        received += text.size();
        parser.write_some(true, text.data(), text.size(), ec);
        return !ec;
      });
  if (received == 0) throw std::runtime_error(NO_DATA);  // an empty answer reads as {}
  if (!ec) parser.write_some(false, nullptr, 0, ec);
  if (ec || !parser.done() || !parser.handler().top_object)
    throw kivo::google_api::GoogleApiError(result.status, NOT_JSON_OBJECT);
  if (!parser.handler().has_data) throw std::runtime_error(NO_DATA);
  return std::move(parser.handler().bytes);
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
  auto bytes = std::make_shared<std::string>(
      fetch_attachment_bytes(service, request.message_id, request.attachment_id));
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
