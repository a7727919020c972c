#pragma once
// Byte codecs shared by the host services: secure random bytes, URL-safe Base64 and hex.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core {

// `count` bytes from the OpenSSL random source; std::runtime_error when it fails.
std::string random_bytes(std::size_t count);

// URL-safe Base64 without padding.
std::string base64url_encode(std::string_view bytes);
// The same into `out`, which holds base64url_size(bytes.size()) characters; the count written.
std::size_t base64url_encode_to(std::string_view bytes, char* out);
constexpr std::size_t base64url_size(std::size_t bytes) { return (bytes * 4 + 2) / 3; }
// Only the canonical form (unused trailing bits zero), so each text has one meaning.
// `url_safe_only` false also takes the standard alphabet and "=" padding. Nothing for bad input.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe_only = true);
// The same into `out`, which holds base64_decoded_bound(text.size()) bytes; the count written.
std::optional<std::size_t> base64_decode_to(std::string_view text, char* out,
                                            bool url_safe_only = true);
constexpr std::size_t base64_decoded_bound(std::size_t chars) { return chars * 3 / 4; }

// Lower-case hex.
std::string hex_encode(std::string_view bytes);
// Either case; nothing for an odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace kivo_core
