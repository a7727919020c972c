#pragma once
// Random tokens, digests and the PKCE S256 transform of the authorization server.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::mcp::oauth {

// `bytes` random bytes from the system's generator as unpadded URL-safe Base64.
std::string random_token(std::size_t bytes = 32);
// SHA-256 of `text` as lower-case hex: the stored form of every token.
std::string sha256_hex(std::string_view text);
// BASE64URL(SHA256(verifier)), the S256 code challenge of RFC 7636.
std::string s256_challenge(std::string_view verifier);
// Comparison whose time does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kivo::mcp::oauth
