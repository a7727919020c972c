// Revocation of a user's grant of the system's GitHub OAuth application.
#pragma once

#include <string>

namespace kivo_core {
class ConfigService;
}

namespace kivo::github {

// DELETE {GITHUB_API_URL}/applications/{client id}/grant with the application's Basic
// credentials and {"access_token": token}; 10 s. Throws std::invalid_argument naming the
// setting when GITHUB_CLIENT_ID or GITHUB_CLIENT_SECRET is unset or empty (nothing is sent),
// GithubStatusError for a status of 400 or above (callers count 404 as already revoked), and
// kivo::http::HttpError for transport failures.
void revoke_github_access_token(const kivo_core::ConfigService& config, const std::string& token);

}  // namespace kivo::github
