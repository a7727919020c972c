#pragma once
// Caller input quoted in an error text: cut so that an answer never reflects a large input back.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::mcp {

inline constexpr std::size_t QUOTED_INPUT_BYTES = 200;

// `input` as an error text quotes it: at most QUOTED_INPUT_BYTES, cut at a character boundary,
// with "..." when cut.
inline std::string quoted_input(std::string_view input) {
  if (input.size() <= QUOTED_INPUT_BYTES) return std::string(input);
  std::size_t end = QUOTED_INPUT_BYTES;
  while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
  return std::string(input.substr(0, end)) + "...";
}

}  // namespace kivo::mcp
