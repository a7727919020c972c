// Utility functions for GitHub commit operations and caching: the per-repository results of a
// commit search as web process and workers both read them, the search key and the joined answer.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/entities/commit_search.h"

namespace kivo_core {
class CacheService;
}

namespace kivo::github {

// "search_commit:repo:<token digest>:<repos joined by _>:<author>_<since>_<until>_<fields>";
// dates as "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]", fields as ['a', 'b'], unset parts empty.
std::string generate_search_commit_key(const std::string& token_digest,
                                       const std::vector<std::string>& resolved_repos,
                                       const SearchFilters& filters);

// (is_processing, commits): nothing stored gives (false, none), the marker (true, none), a
// list (false, list; null reads as []). A found list has its lifetime renewed in place.
std::pair<bool, std::optional<boost::json::array>> get_cached_data(
    kivo_core::CacheService& cache_service, const std::string& repository,
    const SearchFilters& filters, const std::string& token_digest);

// The joined outcome of every repository: (false, none) as soon as one is missing or when
// markers and lists mix, (true, none) when all are markers, else (false, all commits).
std::pair<bool, std::optional<boost::json::array>> get_all_cached_data(
    kivo_core::CacheService& cache_service, const std::vector<std::string>& resolved_repos,
    const SearchFilters& filters, const std::string& token_digest);

// {"repositories", "total_commits", "commits" (first 5 when summarised), "author_commit_counts"
// (when a commit has "author_name")}, and the errors unchanged.
std::pair<boost::json::object, std::vector<std::string>> get_wrapped_result(
    const std::vector<std::string>& resolved_repos, const boost::json::array& commits_data,
    std::vector<std::string> errors, bool summarize);

}  // namespace kivo::github
