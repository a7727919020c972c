// Github Repository Helpers: the organisation member list.
#pragma once

#include <string>
#include <vector>

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::github {

inline constexpr int MEMBERS_CACHE_TTL = 86400;

// The member logins of `organization`, in GitHub's listing order (every page). Cached a day
// under ("github", "organization", "members", organization, token digest): a caller's list
// never serves another token. Errors pass through and store nothing.
std::vector<std::string> get_organization_members(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const std::string& organization);

}  // namespace kivo::github
