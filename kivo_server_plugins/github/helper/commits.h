// The commit search across repositories: the commits of the pull requests of each repository,
// by author and date range, from the per-caller cache, inline, or from a chord of workers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/helper/search_wait.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::github {

struct SearchRepositoryCommitsOptions {
  // "owner/name", or bare names of the default organisation's repositories; none: all of them.
  std::optional<std::vector<std::string>> repositories{};
  std::optional<std::string> since{}, until{};  // ISO 8601
  std::optional<std::string> author{};
  std::optional<std::vector<std::string>> fields{};  // CommitFields texts
  std::optional<bool> summarize = false;
  std::optional<long long> per_page{}, page{};              // accepted, not used
  kivo_core::CacheService* cache_service = nullptr;         // required
  std::optional<std::vector<std::string>> callback_urls{};  // non-empty: no waiting
  std::optional<bool> waiting{};
  std::chrono::milliseconds wait_timeout = SEARCH_WAIT_TIMEOUT;
};

// Lifetime of a search's saved callback URLs (seconds): a lost chord's list does not stay.
inline constexpr long long SEARCH_CALLBACK_URLS_TTL = 86400;

// (result record or processing record, error texts). std::invalid_argument "cache_service is
// required" or "No repositories specified or could be resolved"; a ResultTimeout (504) when a
// waiting caller's chord has not finished within `wait_timeout`.
std::pair<boost::json::object, std::vector<std::string>> search_repository_commits(
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const SearchRepositoryCommitsOptions& options = {});

}  // namespace kivo::github
