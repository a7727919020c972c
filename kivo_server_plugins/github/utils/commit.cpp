/*
 * Looks up commit searches in the cache and shapes commit lists into the reply. A lookup answers
 * with a pair: (true, none) while a search is marked as processing, (false, none) when it must be
 * run, and (false, list) when commits are at hand. get_all_cached_data asks get_cached_data for
 * one repository at a time and folds the answers into one pair of the same form.
 */
#include "kivo_server_plugins/github/utils/commit.h"

#include <stdexcept>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "platform/kivo_core/cache.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// Index 10 is the "T" after a ten-character date, so "2024-01-01T00:00:00" becomes "2024-01-01
// 00:00:00".
std::string search_date(const std::optional<kivo::datetime::DateTime>& date) {
  if (!date) return "";
  std::string iso = date->to_iso();
  iso[10] = ' ';
  return iso;
}

}  // namespace

// Digest "ab", repositories o/a and o/b, author x, since 2024-01-01, no until and field sha give
// "search_commit:repo:ab:o/a_o/b:x_2024-01-01 00:00:00__['sha']". Absent parts leave their
// separators in place. Repositories and fields are used in the given order, so reordering them
// gives another key.
std::string generate_search_commit_key(const std::string& token_digest,
                                       const std::vector<std::string>& resolved_repos,
                                       const SearchFilters& filters) {
  std::string key = "search_commit:repo:" + token_digest + ":";
  for (std::size_t i = 0; i < resolved_repos.size(); ++i) key += (i ? "_" : "") + resolved_repos[i];
  key += ":";
  key += filters.author.value_or("");
  key += "_" + search_date(filters.since_date) + "_" + search_date(filters.until_date) + "_";
  if (filters.fields && !filters.fields->empty()) {
    key += "[";
    for (std::size_t i = 0; i < filters.fields->size(); ++i)
      key += (i ? ", '" : "'") + (*filters.fields)[i] + "'";
    key += "]";
  }
  return key;
}

std::pair<bool, std::optional<json::array>> get_cached_data(kivo_core::CacheService& cache_service,
                                                            const std::string& repository,
                                                            const SearchFilters& filters,
                                                            const std::string& token_digest) {
  CommitSearchContext context;
  context.repository = repository;
  context.filters = filters;
  const std::string key = context.cache_key(token_digest);
  const std::optional<std::string> stored = cache_service.get(key);
  if (!stored || stored->empty()) return {false, std::nullopt};
  // The marker is compared with the raw stored text, so this test must come before decoding.
  if (*stored == GITHUB_PR_COMMITS_PROCESSING_VALUE) return {true, std::nullopt};
  std::optional<json::array> commits =
      kivo::common::read_cached(stored, "commit list", [](json::value& decoded) {
        // Null reads as an empty list and a lone object as a list of one; another shape, or a
        // non-object commit, throws.
        if (decoded.is_null()) return json::array();
        if (!decoded.is_array()) return json::array{std::move(decoded.as_object())};
        for (const json::value& commit : decoded.get_array()) (void)commit.as_object();
        return std::move(decoded.get_array());
      });
  if (!commits) return {false, std::nullopt};  // searched afresh, and stored anew
  // Renew the lifetime of what is stored now; an entry deleted meanwhile stays deleted.
  cache_service.update(
      key, [](const std::optional<std::string>& current) { return current; },
      GITHUB_PR_COMMITS_CACHE_TTL);
  return {false, std::move(commits)};
}

std::pair<bool, std::optional<json::array>> get_all_cached_data(
    kivo_core::CacheService& cache_service, const std::vector<std::string>& resolved_repos,
    const SearchFilters& filters, const std::string& token_digest) {
  if (resolved_repos.empty()) return {false, json::array()};
  bool processing_seen = false;
  bool list_seen = false;
  json::array joined;
  for (const std::string& repository : resolved_repos) {
    auto [processing, data] = get_cached_data(cache_service, repository, filters, token_digest);
    if (processing) {
      processing_seen = true;
      continue;
    }
    // One miss makes the whole answer a miss, even if an earlier repository was processing;
    // entries already read have had their lifetime renewed.
    if (!data) return {false, std::nullopt};
    list_seen = true;
    for (json::value& commit : *data) joined.push_back(std::move(commit));
  }
  // A mix of finished and processing repositories counts as a miss, so no partial list is
  // returned. Only when each one is processing does the caller get (true, none).
  if (processing_seen && list_seen) return {false, std::nullopt};
  if (processing_seen) return {true, std::nullopt};
  return {false, std::move(joined)};
}

std::pair<json::object, std::vector<std::string>> get_wrapped_result(
    const std::vector<std::string>& resolved_repos, const json::array& commits_data,
    std::vector<std::string> errors, bool summarize) {
  json::object result;
  result["repositories"] = json::array(resolved_repos.begin(), resolved_repos.end());
  // The total and the author counts come from the full list, so with 8 commits and `summarize` the
  // result shows 5 but still reports 8.
  result["total_commits"] = static_cast<std::int64_t>(commits_data.size());
  json::array commits = commits_data;
  bool has_author = false;
  // One commit with an author name is enough to include the counts; with none, the member is left
  // out.
  for (const json::value& c : commits_data)
    has_author = has_author || (c.is_object() && c.get_object().contains("author_name"));
  if (summarize && commits.size() > 5) commits.erase(commits.begin() + 5, commits.end());
  result["commits"] = std::move(commits);
  if (has_author) result["author_commit_counts"] = count_items(commits_data, "author_name");
  return {std::move(result), std::move(errors)};
}

}  // namespace kivo::github
