#pragma once
// Transfer and header encodings of MIME (RFC 2045, 2047, 2231).
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::mime {

// Standard Base64 with "=" padding, in lines of `line_length` characters joined by CRLF (no
// line break after the last line); 0: one line.
std::string base64_encode(std::string_view bytes, std::size_t line_length = 76);

// Length of base64_encode(bytes, line_length) for `size` bytes.
std::size_t base64_size(std::size_t size, std::size_t line_length = 76);
// Writes base64_encode(bytes, line_length) at `out` (base64_size characters); returns the end.
char* base64_write(char* out, std::string_view bytes, std::size_t line_length = 76);

// URL-safe Base64 with padding of bytes given in pieces, written at a buffer the caller sized
// for the whole input ((size + 2) / 3 * 4 characters).
class Base64UrlWriter {
 public:
  explicit Base64UrlWriter(char* out) : out_(out) {}
  void add(std::string_view bytes);
  // Writes what is left and the padding; returns the end of the output.
  char* finish();

 private:
  char* out_;
  unsigned char carry_[2] = {0, 0};
  std::size_t carried_ = 0;
};

// Quoted-printable (RFC 2045 6.7) of text whose line breaks are LF or CRLF: lines end in CRLF,
// soft breaks keep every line within 76 characters, "=", bare CR, NUL, other control
// characters, bytes above 0x7E and white space before a line break are encoded.
std::string quoted_printable_encode(std::string_view text);

// RFC 2047 "B" encoded words in UTF-8, each at most 75 characters and holding whole UTF-8
// sequences, joined by CRLF and a blank (a folded header value); the first word is short enough
// for its line to stay within 78 characters after `first_column` characters.
std::string encoded_words(std::string_view utf8, std::size_t first_column = 1);

// RFC 2231 value of a parameter: utf-8'' followed by the percent-encoded bytes (attribute
// characters stay as they are).
std::string rfc2231_value(std::string_view utf8);

bool is_ascii(std::string_view text);
// True when the text holds CR or LF.
bool has_line_break(std::string_view text);

}  // namespace kivo::mime
