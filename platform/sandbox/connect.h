#pragma once
// Framing of the Connect protocol's streaming calls with the JSON codec: each message is a
// 5-byte envelope (flags, big-endian length) followed by its JSON text; the last one carries the
// end-of-stream flag and holds {} or {"error": {...}}.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace kivo::sandbox::connect {

inline constexpr std::uint8_t FLAG_COMPRESSED = 0x01;
inline constexpr std::uint8_t FLAG_END_STREAM = 0x02;
// A frame longer than this is refused rather than buffered.
inline constexpr std::size_t MAX_FRAME_BYTES = std::size_t(16) << 20;

class FramingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Frame {
  std::uint8_t flags = 0;
  boost::json::value message;  // the parsed JSON text

  bool end_stream() const { return (flags & FLAG_END_STREAM) != 0; }
};

// One enveloped message (flags 0).
std::string envelope(std::string_view json_text, std::uint8_t flags = 0);

// Cuts frames out of a byte stream that arrives in pieces. FramingError for a compressed frame
// (none was asked for), an oversized one, a text that is not a JSON object, or data after the
// end-of-stream frame.
class FrameReader {
 public:
  // The frames completed by `bytes`, in order.
  std::vector<Frame> feed(std::string_view bytes);
  bool finished() const { return finished_; }
  // Bytes of an incomplete frame still held.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool finished_ = false;
};

// The error of an end-of-stream message, or of a unary error answer: {"code", "message"}.
struct Error {
  std::string code;
  std::string message;
};
std::optional<Error> error_of(const boost::json::value& message);

}  // namespace kivo::sandbox::connect
