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
// Only the canonical form (unused trailing bits zero), so each text has one meaning.
// `url_safe_only` false also takes the standard alphabet and "=" padding. Nothing for bad input.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe_only = true);

// Lower-case hex.
std::string hex_encode(std::string_view bytes);
// Either case; nothing for an odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace kivo_core
