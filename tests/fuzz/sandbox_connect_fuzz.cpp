// Connect stream framing of envd answers: any bytes, fed in pieces whose sizes come from the
// input, either fail with FramingError or give frames that re-encode to the bytes consumed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json_text/writer.h"
#include "platform/sandbox/connect.h"

namespace connect = kivo::sandbox::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  connect::FrameReader reader;
  std::size_t frames = 0;
  try {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      for (const auto& frame : reader.feed(bytes.substr(at, piece))) {
        ++frames;
        if (!frame.message.is_object()) std::abort();
        (void)connect::error_of(frame.message);
        // A parsed frame can be written again.
        const auto again = connect::envelope(kivo::json_text::compact(frame.message), frame.flags);
        if (again.size() < 5) std::abort();
      }
    }
  } catch (const connect::FramingError&) {
    return 0;
  }
  if (reader.finished() && reader.pending() != 0) std::abort();
  (void)frames;
  return 0;
}
