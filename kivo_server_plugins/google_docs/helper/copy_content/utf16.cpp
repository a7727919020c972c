/*
 * Measures and cuts UTF-8 text by UTF-16 units. The three public functions step through the text
 * with the same decoder, so lengths and cuts agree, on malformed bytes too.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/utf16.h"

namespace kivo::google_docs::copy_content {

namespace {

struct Char {
  std::size_t bytes;
  std::int64_t units;
};

// The sequence that starts at `pos`; malformed input is taken one byte at a time.
Char next_char(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t bytes = 1;
  std::int64_t units = 1;
  // Leads 0xF0 to 0xF7 take a surrogate pair; 0xF8 and above fall into the next branch and count
  // as one byte, one unit.
  if (lead >= 0xF0 && lead < 0xF8) {
    bytes = 4;
    units = 2;
  } else if (lead >= 0xE0) {
    bytes = lead < 0xF0 ? 3 : 1;
  } else if (lead >= 0xC0) {
    bytes = 2;
  }
  if (bytes > 1) {
    // A sequence cut off by the end gives up only its lead byte; the bytes after it are then read
    // on their own.
    if (pos + bytes > s.size()) return {1, 1};
    for (std::size_t i = 1; i < bytes; ++i) {
      if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return {1, 1};
    }
  }
  return {bytes, units};
}

}  // namespace

std::int64_t utf16_length(std::string_view utf8) {
  std::int64_t units = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Char c = next_char(utf8, pos);
    pos += c.bytes;
    units += c.units;
  }
  return units;
}

std::int64_t utf16_surrogate_pairs(std::string_view utf8) {
  std::int64_t pairs = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Char c = next_char(utf8, pos);
    pos += c.bytes;
    if (c.units == 2) ++pairs;
  }
  return pairs;
}

std::string utf16_substr(std::string_view utf8, std::int64_t offset, std::int64_t length) {
  std::string out;
  if (length <= 0) return out;
  const std::int64_t end = offset + length;
  std::int64_t unit = 0;
  for (std::size_t pos = 0; pos < utf8.size() && unit < end;) {
    const Char c = next_char(utf8, pos);
    // For an "a" followed by a four-byte character, offset 1 and length 1 give end 2; the
    // character covers units 1 to 3, so it is skipped.
    if (unit >= offset && unit + c.units <= end) out.append(utf8.substr(pos, c.bytes));
    pos += c.bytes;
    unit += c.units;
  }
  return out;
}

}  // namespace kivo::google_docs::copy_content
