// Metrics helpers: statistics and contributors of one repository, GitHub's JSON as it came.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github {

// (data, status): the data is null for 202 (statistics being computed) and for 204 (an empty
// repository). GitHub's error statuses and transport failures pass through.
using StatisticsResult = std::pair<boost::json::value, int>;

// Get the commit activity of all contributors of the repository.
StatisticsResult get_all_contributor_commit_activity(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme);
// Get the last year of commit activity grouped by week; the days array is a group of commits
// per day, starting on Sunday.
StatisticsResult get_last_year_commit_activity(const std::string& owner, const std::string& repo,
                                               const kivo::auth::AuthenticationScheme& auth_scheme);
// Get the weekly commit count: the total commit counts for the owner and repository.
StatisticsResult get_weekly_commit_count(const std::string& owner, const std::string& repo,
                                         const kivo::auth::AuthenticationScheme& auth_scheme);

struct ContributorsOptions {
  std::optional<boost::json::value> anon;  // text or boolean; a boolean goes out as True/False
  std::optional<long long> per_page;
  std::optional<long long> page;
};

// One page of GET repos/{owner}/{repo}/contributors and its page metadata.
std::pair<boost::json::value, boost::json::object> get_repository_contributors(
    const std::string& owner, const std::string& repo,
    const kivo::auth::AuthenticationScheme& auth_scheme, const ContributorsOptions& options = {});

}  // namespace kivo::github
