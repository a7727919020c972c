// The digest that names a caller in GitHub cache keys, so no entry serves another token.
#pragma once

#include <string>

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

// Lower-case hex SHA-512 of the scheme's token.
std::string token_digest(const kivo::auth::AuthenticationScheme& auth_scheme);

}  // namespace kivo::github
