/*
 * Turns binary data into Base64 or hex text and back, and draws random bytes from OpenSSL. Both
 * Base64 directions run the same bit queue: input is shifted into the low end of a 32-bit
 * accumulator and output is taken from above the `bits` still pending. The functions that return a
 * Base64 or decoded string size a buffer from the header's bounds, call the `_to` variant on it
 * and shrink it to the count written.
 */
#include "platform/kivo_core/codec.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace kivo_core {
namespace {

constexpr int sextet(char c, bool url_safe_only) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || (!url_safe_only && c == '+')) return 62;
  if (c == '_' || (!url_safe_only && c == '/')) return 63;
  return -1;
}

// The sextet of every byte (-1: not in the alphabet), one table per alphabet: decoding stored
// secrets is on every request's path.
struct SextetTable {
  std::array<std::int8_t, 256> value{};
  explicit constexpr SextetTable(bool url_safe_only) {
    // An int counter, since an unsigned char would wrap after 255 and the loop would not end.
    for (int b = 0; b < 256; ++b)
      value[b] = static_cast<std::int8_t>(sextet(static_cast<char>(b), url_safe_only));
  }
};
constexpr SextetTable URL_SAFE_SEXTETS(true);
constexpr SextetTable ANY_SEXTETS(false);

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("Random generator failed");
  }
  return bytes;
}

std::size_t base64url_encode_to(std::string_view bytes, char* out) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char* const start = out;
  std::uint32_t acc = 0;
  int bits = 0;
  // `acc` is not masked: older bits drift off the top, and `& 63` picks the six wanted. One byte
  // 0xFF gives 255 >> 2 = 63, "_", and leaves two bits pending.
  for (const unsigned char byte : bytes) {
    acc = (acc << 8) | byte;
    for (bits += 8; bits >= 6;) {
      bits -= 6;
      *out++ = ALPHABET[(acc >> bits) & 63];
    }
  }
  // Zeros fill up the last sextet: after 0xFF, (255 << 4) & 63 = 48, "w", so the text is "_w".
  if (bits > 0) *out++ = ALPHABET[(acc << (6 - bits)) & 63];
  return static_cast<std::size_t>(out - start);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out(base64url_size(bytes.size()), '\0');
  out.resize(base64url_encode_to(bytes, out.data()));
  return out;
}

std::optional<std::size_t> base64_decode_to(std::string_view text, char* out, bool url_safe_only) {
  if (!url_safe_only) {
    for (int pad = 0; pad < 2 && text.ends_with('='); ++pad) text.remove_suffix(1);
  }
  // A lone last sextet holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const auto& table = (url_safe_only ? URL_SAFE_SEXTETS : ANY_SEXTETS).value;
  char* const start = out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    // Bytes decoded up to here stay in `out` on failure.
    if (value < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The 0, 2 or 4 bits left over must be zero: "_w" leaves 4080 & 15 = 0 and decodes to 0xFF,
  // while "_x" leaves 1 and is refused.
  if ((acc & ((1U << bits) - 1)) != 0) return std::nullopt;
  return static_cast<std::size_t>(out - start);
}

std::optional<std::string> base64_decode(std::string_view text, bool url_safe_only) {
  std::string out(base64_decoded_bound(text.size()), '\0');
  const auto size = base64_decode_to(text, out.data(), url_safe_only);
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out.push_back(HEX_DIGITS[c >> 4]);
    out.push_back(HEX_DIGITS[c & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    // Either digit may be -1, so both are checked before they are combined: "4f" is 4 * 16 + 15 =
    // 79.
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace kivo_core
