/*
 * Reduces the scheme's token to a fixed-length text: the 64 bytes of its SHA-512 become 128 hex
 * characters, whatever the token's length.
 */
#include "kivo_server_plugins/github/helper/token_digest.h"

#include <openssl/sha.h>

#include "kivo_server_plugins/auth/scheme.h"
#include "platform/codec/codec.h"

namespace kivo::github {

std::string token_digest(const kivo::auth::AuthenticationScheme& auth_scheme) {
  const std::string token = auth_scheme.get_token();
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // The length is given explicitly because the digest may contain zero bytes.
  return kivo::codec::hex_encode({reinterpret_cast<const char*>(digest), sizeof digest});
}

}  // namespace kivo::github
