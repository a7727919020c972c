#include "kivo_server_plugins/github/helper/token_digest.h"

#include <openssl/sha.h>

#include "kivo_server_plugins/auth/scheme.h"

namespace kivo::github {

std::string token_digest(const kivo::auth::AuthenticationScheme& auth_scheme) {
  const std::string token = auth_scheme.get_token();
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA512_DIGEST_LENGTH);
  for (const unsigned char byte : digest) {
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
  }
  return out;
}

}  // namespace kivo::github
