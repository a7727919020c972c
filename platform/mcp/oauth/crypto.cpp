#include "platform/mcp/oauth/crypto.h"
#include "platform/codec/codec.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kivo::mcp::oauth {

namespace {

using codec::base64url_encode;

std::string sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string random_token(std::size_t bytes) { return base64url_encode(codec::random_bytes(bytes)); }

std::string sha256_hex(std::string_view text) { return codec::hex_encode(sha256(text)); }

std::string s256_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kivo::mcp::oauth
