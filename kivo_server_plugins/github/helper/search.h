// One page of GitHub's issue and pull-request search.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_server_plugins/github/entities/response.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

// Search type of github search.
enum class SearchType { IS_ISSUE, IS_PR };
std::string_view to_string(SearchType value);  // "is:issue", "is:pr"

struct SearchOptions {
  std::optional<std::string> sort;
  std::optional<std::string> order;
  std::optional<long long> page;
  std::optional<long long> per_page;
};

// GET /search/issues with q = "(" + query + ") AND " + the qualifier, sort and order when
// given, the clamped page and per_page, and advanced_search "true".
GithubAPIResponse github_search(const std::string& query, SearchType search_type,
                                const kivo::auth::AuthenticationScheme& auth_scheme,
                                const SearchOptions& options = {});

}  // namespace kivo::github
