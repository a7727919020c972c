/*
 * Turns bytes and UTF-8 text into forms that mail can carry: Base64 with optional line breaks,
 * quoted-printable, encoded words and RFC 2231 values. The codec library does the plain encoding;
 * the code here adds line lengths and keeps groups and characters whole. `base64_size` and
 * `base64_write` belong together: the first gives the room that the second fills, as
 * `base64_encode` shows. `Base64UrlWriter` takes its input in pieces, and its output is complete
 * only after `finish`.
 */
#include "platform/mime/encoding.h"

#include <algorithm>

#include "platform/codec/codec.h"

namespace kivo::mime {

namespace {

using kivo::codec::Alphabet;

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // Bytes 0x80 to 0xC1 and those above 0xF4 cannot start a valid sequence and count as single
  // bytes, so malformed text still moves the caller forward.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::size_t base64_size(std::size_t size, std::size_t line_length) {
  const std::size_t chars = kivo::codec::base64_size(size);
  if (line_length == 0 || size == 0) return chars;
  // Whole lines of line_length characters take line_length / 4 * 3 bytes each.
  const std::size_t per_line = line_length / 4 * 3;
  // Rounds up, and breaks stand only between lines. For 100 bytes at 76 characters, `per_line` is
  // 57, so there are 2 lines and one CRLF: 136 + 2 = 138 characters.
  const std::size_t lines = (size + per_line - 1) / per_line;
  return chars + (lines - 1) * 2;
}

char* base64_write(char* out, std::string_view bytes, std::size_t line_length) {
  if (line_length == 0) return kivo::codec::base64_write(out, bytes, Alphabet::standard, true);
  const std::size_t per_line = line_length / 4 * 3;
  for (std::size_t i = 0; i < bytes.size(); i += per_line) {
    if (i > 0) {
      *out++ = '\r';
      *out++ = '\n';
    }
    // A full slice is a multiple of 3 bytes, so padding can appear only on the last line, where
    // `substr` shortens the slice to what is left.
    out = kivo::codec::base64_write(out, bytes.substr(i, per_line), Alphabet::standard, true);
  }
  return out;
}

std::string base64_encode(std::string_view bytes, std::size_t line_length) {
  std::string out(base64_size(bytes.size(), line_length), '\0');
  base64_write(out.data(), bytes, line_length);
  return out;
}

// Base64 turns 3 bytes into 4 characters, so up to 2 leftover bytes wait in `carry_` for the next
// piece. With 1 byte carried and 4 added, the first 3 of the 5 are written and 2 are carried
// again. Writing whole groups only keeps padding out of the middle.
void Base64UrlWriter::add(std::string_view bytes) {
  if (carried_ > 0) {
    while (carried_ < 2 && !bytes.empty()) {
      carry_[carried_++] = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
    }
    if (bytes.empty()) return;
    const char triple[3] = {static_cast<char>(carry_[0]), static_cast<char>(carry_[1]),
                            bytes.front()};
    bytes.remove_prefix(1);
    out_ = kivo::codec::base64_write(out_, std::string_view(triple, 3), Alphabet::url_safe, true);
    carried_ = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  out_ = kivo::codec::base64_write(out_, bytes.substr(0, whole), Alphabet::url_safe, true);
  for (std::size_t i = whole; i < bytes.size(); ++i)
    carry_[carried_++] = static_cast<unsigned char>(bytes[i]);
}

// Writes the 0 to 2 carried bytes with their padding, so it must come after the last `add`. The
// returned pointer is the end of the output.
char* Base64UrlWriter::finish() {
  out_ = kivo::codec::base64_write(
      out_, std::string_view(reinterpret_cast<const char*>(carry_), carried_), Alphabet::url_safe,
      true);
  carried_ = 0;
  return out_;
}

std::string quoted_printable_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t column = 0;
  auto put = [&](std::string_view piece) {
    // A piece is a single character or a whole "=XX" escape and is never split by a soft break. An
    // escape at column 72 still fits, making 75; at column 73 it moves to the next line.
    if (column + piece.size() > 75) {  // room for the "=" of a soft break
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  auto escaped = [&](unsigned char c) {
    std::string piece = "=";
    kivo::codec::append_hex(piece, c, true);
    put(piece);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // True for the last character before LF, CRLF or the end of the text. A space or tab there is
    // escaped, since transport may strip trailing blanks: "a " before a break becomes "a=20".
    const bool at_break = i + 1 == text.size() || text[i + 1] == '\n' ||
                          (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    if (c == '\n') {
      out += "\r\n";
      column = 0;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;  // the LF writes the break
    } else if ((c == ' ' || c == '\t') && at_break) {
      escaped(c);
    } else if (c == '=' || (c < 0x20 && c != '\t') || c > 0x7E) {
      escaped(c);
    } else {
      put(text.substr(i, 1));
    }
  }
  return out;
}

std::string encoded_words(std::string_view utf8, std::size_t first_column) {
  // 75 characters: "=?utf-8?b?" + 60 Base64 characters + "?=" holds 45 bytes.
  constexpr std::size_t WORD_BYTES = 45;
  // The 12 are the 10 characters of "=?utf-8?b?" and the 2 of "?=". At first column 40, room is
  // 26, which gives 26 / 4 * 3 = 18 bytes, or 24 characters. The lower bound of 6 applies even
  // when the line is already full, so that any UTF-8 character fits in a word.
  const std::size_t room = first_column + 12 < 78 ? 78 - first_column - 12 : 0;
  std::size_t max_bytes = std::clamp<std::size_t>(room / 4 * 3, 6, WORD_BYTES);
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t limit = max_bytes;
    max_bytes = WORD_BYTES;
    std::size_t end = i;
    while (end < utf8.size()) {
      const std::size_t n = sequence_length(static_cast<unsigned char>(utf8[end]));
      // Stops before a character that would not fit whole, so each word decodes to complete
      // characters by itself.
      if (end + n - i > limit) break;
      end += std::min(n, utf8.size() - end);
    }
    if (end == i) end = i + 1;  // cannot happen: a word holds at least 6 bytes
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?";
    out += kivo::codec::base64_encode(utf8.substr(i, end - i));
    out += "?=";
    i = end;
  }
  return out;
}

std::string rfc2231_value(std::string_view utf8) {
  // Attribute characters: the unreserved ones and these.
  return "utf-8''" + kivo::codec::percent_encode(utf8, "!#$&+^`|");
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x7F; });
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace kivo::mime
