#pragma once
// Byte codecs: secure random bytes, Base64 (RFC 4648), hex and percent-encoding (RFC 3986).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::codec {

// `count` bytes from the OpenSSL random source; std::runtime_error when it fails.
std::string random_bytes(std::size_t count);

// ---- Base64

// The standard alphabet ("+" and "/", RFC 4648 section 4) or the URL-safe one ("-" and "_",
// section 5).
enum class Alphabet { standard, url_safe };

// Characters of the Base64 of `bytes` bytes, with or without the "=" padding.
constexpr std::size_t base64_size(std::size_t bytes, bool padded = true) {
  return padded ? (bytes + 2) / 3 * 4 : (bytes * 4 + 2) / 3;
}
// Writes the Base64 of `bytes` at `out` (base64_size(bytes.size(), padded) characters), in one
// line; returns the end.
char* base64_write(char* out, std::string_view bytes, Alphabet alphabet, bool padded);
// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe Base64, without padding unless `padded`.
std::string base64url_encode(std::string_view bytes, bool padded = false);

// Only the canonical form (unused trailing bits zero), so each text has one meaning.
// `url_safe_only` false also takes the standard alphabet and "=" padding. Nothing for bad input.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe_only = true);
// The same into `out`, which holds base64_decoded_bound(text.size()) bytes; the count written.
std::optional<std::size_t> base64_decode_to(std::string_view text, char* out,
                                            bool url_safe_only = true);
constexpr std::size_t base64_decoded_bound(std::size_t chars) { return chars * 3 / 4; }
// The forgiving reading: both alphabets, characters outside them skipped, the first "=" padding
// that completes a group ends the data, unused trailing bits ignored. Nothing when the text holds
// a byte above 0x7F or ends inside a group of four.
std::optional<std::string> base64_decode_lenient(std::string_view text);
// The value of one Base64 character (0-63), -1 for any other; `url_safe_only` as above.
int base64_digit(char c, bool url_safe_only = true);

// "Basic " and the standard Base64 of user ":" password (RFC 7617).
std::string basic_authorization(std::string_view user, std::string_view password);

// ---- hex

inline constexpr char HEX_LOWER[] = "0123456789abcdef";
inline constexpr char HEX_UPPER[] = "0123456789ABCDEF";

// Appends the two hex digits of `byte`.
inline void append_hex(std::string& out, unsigned char byte, bool upper = false) {
  const char* digits = upper ? HEX_UPPER : HEX_LOWER;
  const char pair[2] = {digits[byte >> 4], digits[byte & 15]};
  out.append(pair, 2);
}
// Lower-case hex.
std::string hex_encode(std::string_view bytes);
// Either case; nothing for an odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view text);

// ---- percent-encoding

// RFC 3986 unreserved characters (letters, digits, "-", ".", "_", "~") and those in `safe` as
// they are, every other byte as "%XX" in upper-case hex.
std::string percent_encode(std::string_view text, std::string_view safe = {});
// The same with a space as "+" (application/x-www-form-urlencoded).
std::string form_encode(std::string_view text, std::string_view safe = {});
// "%XX" (either case) as its byte, and "+" as a space when `plus_as_space`; a "%" without two
// hex digits after it stays as written.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// ---- text

// `text` with the letters A-Z in lower case, every other byte as it is.
std::string ascii_lower(std::string_view text);
// Whether `a` and `b` are the same but for the case of the letters A-Z.
bool iequals(std::string_view a, std::string_view b);
// `text` without the bytes of `chars` at either end.
std::string_view trim(std::string_view text, std::string_view chars);

}  // namespace kivo::codec
