// GitHub REST constants of the Copilot seat management plugin.
#pragma once
#include <chrono>

namespace kivo::github_copilot_analytics {

// Sent as "X-GitHub-Api-Version" with every request.
inline constexpr const char* CURRENT_API_VERSION = "2022-11-28";
// Root of GitHub's REST API; the setting GITHUB_API_URL replaces it (tests, proxies).
inline constexpr const char* BASE_API_GITHUB_URL = "https://api.github.com";
// Seconds allowed for one GitHub request, connecting included.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};

}  // namespace kivo::github_copilot_analytics
