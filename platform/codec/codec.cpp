#include "platform/codec/codec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kivo::codec {
namespace {

constexpr char STANDARD_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two characters of every 12-bit group, as they lie in memory: one lookup per two output
// characters.
struct PairTable {
  std::array<std::uint16_t, 4096> pair{};
  explicit constexpr PairTable(const char* alphabet) {
    for (unsigned v = 0; v < 4096; ++v) {
      const auto first = static_cast<unsigned char>(alphabet[v >> 6]);
      const auto second = static_cast<unsigned char>(alphabet[v & 63]);
      pair[v] = static_cast<std::uint16_t>(
          std::endian::native == std::endian::little ? first | second << 8 : first << 8 | second);
    }
  }
};
constexpr PairTable STANDARD_PAIRS(STANDARD_ALPHABET);
constexpr PairTable URL_SAFE_PAIRS(URL_SAFE_ALPHABET);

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

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view text, std::string_view safe, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (unreserved(static_cast<unsigned char>(ch)) || safe.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (space_as_plus && ch == ' ') {
      out += '+';
    } else {
      out += '%';
      append_hex(out, static_cast<unsigned char>(ch), true);
    }
  }
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("Random generator failed");
  }
  return bytes;
}

char* base64_write(char* o, std::string_view bytes, Alphabet alphabet, bool padded) {
  const auto& pairs = (alphabet == Alphabet::url_safe ? URL_SAFE_PAIRS : STANDARD_PAIRS).pair;
  const char* chars = alphabet == Alphabet::url_safe ? URL_SAFE_ALPHABET : STANDARD_ALPHABET;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto pair = [&](std::uint64_t group) -> std::uint64_t { return pairs[group & 0xFFF]; };
  std::size_t i = 0;
  // Six bytes become eight characters per step, read as one 64-bit word and written as one.
  for (; i + 8 <= bytes.size(); i += 6, o += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    // The four pairs in memory order: the first at the lowest address.
    const std::uint64_t a = pair(word >> 52), b = pair(word >> 40), c = pair(word >> 28),
                        d = pair(word >> 16);
    const std::uint64_t out = std::endian::native == std::endian::little
                                  ? a | b << 16 | c << 32 | d << 48
                                  : a << 48 | b << 32 | c << 16 | d;
    std::memcpy(o, &out, 8);
  }
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xFFF], 2);
  }
  if (const std::size_t rest = bytes.size() - i) {
    const unsigned v = (unsigned(in[i]) << 16) | (rest == 2 ? unsigned(in[i + 1]) << 8 : 0u);
    *o++ = chars[v >> 18];
    *o++ = chars[(v >> 12) & 63];
    if (rest == 2) *o++ = chars[(v >> 6) & 63];
    if (padded) {
      if (rest == 1) *o++ = '=';
      *o++ = '=';
    }
  }
  return o;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(base64_size(bytes.size()), '\0');
  base64_write(out.data(), bytes, Alphabet::standard, true);
  return out;
}

std::string base64url_encode(std::string_view bytes, bool padded) {
  std::string out(base64_size(bytes.size(), padded), '\0');
  base64_write(out.data(), bytes, Alphabet::url_safe, padded);
  return out;
}

int base64_digit(char c, bool url_safe_only) {
  return (url_safe_only ? URL_SAFE_SEXTETS : ANY_SEXTETS).value[static_cast<unsigned char>(c)];
}

std::optional<std::size_t> base64_decode_to(std::string_view text, char* out, bool url_safe_only) {
  if (!url_safe_only) {
    for (int pad = 0; pad < 2 && text.ends_with('='); ++pad) text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  const auto& table = (url_safe_only ? URL_SAFE_SEXTETS : ANY_SEXTETS).value;
  char* const start = out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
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

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int quad = 0;
  int pads = 0;
  for (const char c : text) {
    if (c == '=') {
      // Padding that completes the group ends the data; the rest is ignored.
      if (quad >= 2 && ++pads + quad >= 4) {
        if (quad == 2) out += static_cast<char>((acc >> 4) & 0xFF);
        if (quad == 3) {
          out += static_cast<char>((acc >> 10) & 0xFF);
          out += static_cast<char>((acc >> 2) & 0xFF);
        }
        return out;
      }
      continue;
    }
    const int d = ANY_SEXTETS.value[static_cast<unsigned char>(c)];
    if (d < 0) continue;
    pads = 0;  // a digit after a partial padding goes on with the data
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    if (++quad == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      quad = 0;
    }
  }
  if (quad != 0) return std::nullopt;
  return out;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  constexpr std::string_view SCHEME = "Basic ";
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(1, ':').append(password);
  std::string out(SCHEME.size() + base64_size(plain.size()), '\0');
  SCHEME.copy(out.data(), SCHEME.size());
  base64_write(out.data() + SCHEME.size(), plain, Alphabet::standard, true);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) append_hex(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  return escape(text, safe, false);
}

std::string form_encode(std::string_view text, std::string_view safe) {
  return escape(text, safe, true);
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = nibble(text[i + 1]), low = nibble(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus_as_space && c == '+' ? ' ' : c;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace kivo::codec
