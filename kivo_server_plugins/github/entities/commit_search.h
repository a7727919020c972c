// The pull-request commit search: its filters, the state of one repository's search and the
// per-repository cache key that web process and workers agree on.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/helper/rest_client.h"
#include "platform/datetime/iso8601.h"

namespace kivo_core {
class CacheService;
}

namespace kivo::github {

// Search filters for commit search operations.
struct SearchFilters {
  std::optional<std::string> author;
  std::optional<kivo::datetime::DateTime> since_date;
  std::optional<kivo::datetime::DateTime> until_date;
  std::optional<std::vector<std::string>> fields;

  // {"author", "since_date", "until_date", "fields"}; dates as ISO text with their offset (none
  // kept none), so the receiving side rebuilds the same values.
  boost::json::object to_mapping() const;
  // The mapping form back; std::invalid_argument for a member of the wrong kind or a date text
  // that is not ISO 8601.
  static SearchFilters from_mapping(const boost::json::object& mapping);
  friend bool operator==(const SearchFilters&, const SearchFilters&) = default;
};

// Context object for commit search operations.
struct CommitSearchContext {
  std::string repository;  // owner/name
  SearchFilters filters;
  std::vector<boost::json::object> processed_commits;
  std::set<std::string> commit_sha_set;
  bool is_processing = false;

  // Generate cache key based on search parameters: "github::pr_commits::<token digest>::<repo>"
  // then "::author:<login>", "::since:<YYYY-MM-DD>", "::until:<YYYY-MM-DD>" for the filters
  // that are set (dates in their own zone; `fields` takes no part).
  std::string cache_key(const std::string& token_digest) const;
  friend bool operator==(const CommitSearchContext&, const CommitSearchContext&) = default;
};

// Configuration for PR commit retrieval.
struct PRCommitConfig {
  const GithubRestClient& github_client;
  const GithubRepository& repo;
  const std::string repository;
  const std::optional<CommitSearchContext> context;
  kivo_core::CacheService& cache_service;
};

}  // namespace kivo::github
