/*
 * Writes and reads the enveloped messages of a streaming call. Outgoing text gets a header in
 * front; incoming bytes collect in the reader's buffer until whole frames can be cut off and
 * parsed. The error lookup then works on the parsed messages.
 */
#include "platform/sandbox/connect.h"

#include <boost/json/parse.hpp>

namespace kivo::sandbox::connect {

namespace json = boost::json;

std::string envelope(std::string_view json_text, std::uint8_t flags) {
  std::string out;
  out.reserve(5 + json_text.size());
  const auto n = static_cast<std::uint32_t>(json_text.size());
  out += static_cast<char>(flags);
  // Highest byte first: a text of 300 bytes gives the length bytes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out += json_text;
  return out;
}

std::vector<Frame> FrameReader::feed(std::string_view bytes) {
  std::vector<Frame> frames;
  if (bytes.empty()) return frames;
  if (finished_) throw FramingError("data after the end of the stream");
  buffer_.append(bytes);
  std::size_t at = 0;
  while (buffer_.size() - at >= 5) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at);
    const std::uint8_t flags = p[0];
    // Widening before the shift keeps a first byte of 0x80 or more out of an int's sign bit.
    const std::size_t length = (std::size_t(p[1]) << 24) | (std::size_t(p[2]) << 16) |
                               (std::size_t(p[3]) << 8) | std::size_t(p[4]);
    if (flags & FLAG_COMPRESSED) throw FramingError("compressed frame");
    if (flags & ~(FLAG_COMPRESSED | FLAG_END_STREAM)) throw FramingError("unknown frame flags");
    if (length > MAX_FRAME_BYTES) throw FramingError("frame too large");
    // The header was checked before this wait, so a bad frame is refused without holding its body.
    // An incomplete one stays buffered for the next call.
    if (buffer_.size() - at - 5 < length) break;
    json::error_code ec;
    json::value message = json::parse(std::string_view(buffer_).substr(at + 5, length), ec);
    if (ec || !message.is_object()) throw FramingError("frame is not a JSON object");
    at += 5 + length;
    frames.push_back({flags, std::move(message)});
    if (frames.back().end_stream()) {
      finished_ = true;
      if (at != buffer_.size()) throw FramingError("data after the end of the stream");
      break;
    }
  }
  // One erase after the loop drops the consumed frames together.
  buffer_.erase(0, at);
  return frames;
}

std::optional<Error> error_of(const json::value& message) {
  const auto* object = message.if_object();
  if (!object) return std::nullopt;
  const json::object* error = object;
  // Two shapes are accepted: an object under "error", or the error itself, recognised by its
  // "code". An empty end-of-stream object matches neither and means no error.
  if (const auto* inner = object->if_contains("error")) {
    error = inner->if_object();
    if (!error) return Error{"unknown", ""};
  } else if (!object->contains("code")) {
    return std::nullopt;
  }
  Error out;
  if (const auto* code = error->if_contains("code"); code && code->is_string())
    out.code = std::string(code->get_string());
  else
    out.code = "unknown";
  if (const auto* text = error->if_contains("message"); text && text->is_string())
    out.message = std::string(text->get_string());
  return out;
}

}  // namespace kivo::sandbox::connect
