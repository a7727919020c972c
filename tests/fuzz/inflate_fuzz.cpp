// The inflation of compressed answers: on any body, in any coding, split anywhere, it never
// fails hard, hands out pieces within their bound, and gives the same verdict (and, for a body
// that is not corrupt, the same bytes) whether the body comes whole or in pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http_client/answer_body.h"

namespace {

using kivo::http::detail::Coding;
using kivo::http::detail::Inflater;

// Enough to tell outputs apart; a small body that inflates further is cut off here alike.
constexpr std::size_t MAX_OUT = std::size_t(4) << 20;

struct Outcome {
  std::string out;
  bool corrupt = false;
  bool whole = false;
};

Outcome inflate(Coding coding, std::string_view body, std::size_t step) {
  Inflater inflater(coding);
  Outcome o;
  for (std::size_t at = 0; at < body.size() && o.out.size() < MAX_OUT; at += step) {
    std::string_view in = body.substr(at, step);
    for (std::string_view piece; o.out.size() < MAX_OUT && !(piece = inflater.next(in)).empty();) {
      if (piece.size() > Inflater::PIECE) std::abort();
      o.out.append(piece);
    }
    if (!in.empty() && !inflater.corrupt() && o.out.size() < MAX_OUT) std::abort();
  }
  o.corrupt = inflater.corrupt();
  o.whole = inflater.whole();
  if (o.corrupt && o.whole) std::abort();
  return o;
}

}  // namespace

// The first byte picks the coding and how the rest is split.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Coding coding = (data[0] & 1) != 0 ? Coding::deflate : Coding::gzip;
  const std::size_t step = 1 + (data[0] >> 1);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = inflate(coding, body, body.size() + 1);
  const Outcome split = inflate(coding, body, step);
  if (whole.out.size() >= MAX_OUT || split.out.size() >= MAX_OUT) return 0;
  // What a corrupt body gave before its fault was seen goes nowhere: the call fails.
  if (whole.corrupt != split.corrupt || whole.whole != split.whole ||
      (!whole.corrupt && whole.out != split.out))
    std::abort();
  return 0;
}
