// Contribution analytics: per-user statistics over a period, contributor lookup by name, one
// person's activity across repositories. Every operation blocks on GitHub.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/gql/contributions.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "platform/datetime/iso8601.h"
#include "platform/datetime/record.h"
#include "platform/record/record.h"

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::github {

inline constexpr int HTTP_NOT_FOUND = 404;
inline constexpr int HTTP_CONFLICT = 409;
inline constexpr double SIMILARITY_LOW_THRESHOLD = 0.3;
inline constexpr double SIMILARITY_HIGH_THRESHOLD = 0.9;
inline constexpr double SIMILARITY_USERNAME_THRESHOLD = 0.7;
inline constexpr std::size_t MAX_MATCHES = 10;

struct UserCommitContribution {
  std::string repository;
  std::int64_t count = 0;
  static constexpr const char* RECORD_NAME = "UserCommitContribution";
  static void describe(kivo::record::Binder<UserCommitContribution>& b);
};

struct UserIssueContribution {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t count_open = 0;
  std::int64_t count_closed = 0;
  std::int64_t count_duplicated = 0;
  std::int64_t count_completed = 0;
  std::int64_t count_not_planned = 0;
  std::vector<std::int64_t> issue_numbers;
  static constexpr const char* RECORD_NAME = "UserIssueContribution";
  static void describe(kivo::record::Binder<UserIssueContribution>& b);
};

struct UserPullRequestContribution {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t count_merged = 0;
  std::int64_t count_closed = 0;
  std::int64_t count_open = 0;
  std::vector<std::int64_t> pull_request_numbers;
  static constexpr const char* RECORD_NAME = "UserPullRequestContribution";
  static void describe(kivo::record::Binder<UserPullRequestContribution>& b);
};

struct UserPullRequestReviewContribution {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t comments = 0;
  std::int64_t approvals = 0;
  std::int64_t rejections = 0;
  std::int64_t dismissed_reviews = 0;
  std::int64_t pending_reviews = 0;
  std::vector<std::int64_t> pull_request_numbers;
  static constexpr const char* RECORD_NAME = "UserPullRequestReviewContribution";
  static void describe(kivo::record::Binder<UserPullRequestReviewContribution>& b);
};

// The generic aggregate: its breakdown takes entries of `T` only.
template <class T>
struct UserContributionAggregate {
  std::int64_t total_contributions = 0;
  std::int64_t total_repositories = 0;
  std::vector<T> breakdown;

  static void describe(kivo::record::Binder<UserContributionAggregate>& b) {
    b.name(std::string("UserContributionAggregate[") + T::RECORD_NAME + "]")
        .description("Model for user contribution.");
    b.field("total_contributions", &UserContributionAggregate::total_contributions)
        .required()
        .description("Total number of contributions");
    b.field("total_repositories", &UserContributionAggregate::total_repositories)
        .required()
        .description("Total number of repositories");
    // Left out of the answer when the caller asks to exclude the breakdown.
    b.field("breakdown", &UserContributionAggregate::breakdown)
        .default_factory([] { return boost::json::array(); })
        .description("Breakdown of contributions");
  }
};

struct UserCommitContributionAggregate : UserContributionAggregate<UserCommitContribution> {
  static void describe(kivo::record::Binder<UserCommitContributionAggregate>& b);
};

struct UserIssueContributionAggregate : UserContributionAggregate<UserIssueContribution> {
  std::int64_t total_open_issues = 0;
  std::int64_t total_closed_issues = 0;
  std::int64_t total_duplicated_issues = 0;
  std::int64_t total_completed_issues = 0;
  std::int64_t total_not_planned_issues = 0;
  static void describe(kivo::record::Binder<UserIssueContributionAggregate>& b);
};

struct UserPullRequestContributionAggregate
    : UserContributionAggregate<UserPullRequestContribution> {
  std::int64_t total_open_pull_requests = 0;
  std::int64_t total_closed_pull_requests = 0;
  std::int64_t total_merged_pull_requests = 0;
  static void describe(kivo::record::Binder<UserPullRequestContributionAggregate>& b);
};

struct UserPullRequestReviewContributionAggregate
    : UserContributionAggregate<UserPullRequestReviewContribution> {
  std::int64_t total_comments = 0;
  std::int64_t total_approvals = 0;
  std::int64_t total_rejections = 0;
  std::int64_t total_dismissed_reviews = 0;
  std::int64_t total_pending_reviews = 0;
  static void describe(kivo::record::Binder<UserPullRequestReviewContributionAggregate>& b);
};

// One statistic per kind; a kind that was not asked for stays empty.
struct UserContributionStats {
  std::optional<UserCommitContributionAggregate> commits_stats;
  std::optional<UserPullRequestContributionAggregate> prs_stats;
  std::optional<UserIssueContributionAggregate> issues_stats;
  std::optional<UserPullRequestReviewContributionAggregate> pr_reviews_stats;
  static void describe(kivo::record::Binder<UserContributionStats>& b);
};

// The result of search_contributors.
struct ContributionStats {
  std::string username;
  std::int64_t total_commits = 0;
  std::int64_t total_prs_created = 0;
  std::int64_t total_prs_merged = 0;
  std::int64_t total_issues_created = 0;
  std::vector<std::string> repositories;
  kivo::datetime::DateTime period_start;
  kivo::datetime::DateTime period_end;
  std::int64_t total_repositories = 0;
  std::optional<std::string> user_display_name;
  static void describe(kivo::record::Binder<ContributionStats>& b);
};

using ActivityCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Running counts of one activity search.
struct ActivityContext {
  std::string username;
  std::optional<kivo::datetime::DateTime> since_date;
  std::optional<kivo::datetime::DateTime> until_date;
  ActivityCounts activity_counts{
      {"Commit", 0}, {"PullRequest", 0}, {"PullRequestMerged", 0}, {"Issue", 0}};
  std::set<std::string> active_repos;

  // A count above 0 is added to `activity_type` and marks the repository active.
  void update_counts(const std::string& activity_type, std::int64_t count,
                     const std::string& repo_name);
  ActivityCounts get_counts() const { return activity_counts; }
};

// Builders of the four aggregates over one kind's contribution items.
UserCommitContributionAggregate _calculate_commit_aggregate(
    const boost::json::array& user_contributions);
UserIssueContributionAggregate _calculate_issue_aggregate(
    const boost::json::array& user_contributions);
UserPullRequestContributionAggregate _calculate_pull_request_aggregate(
    const boost::json::array& user_contributions);
UserPullRequestReviewContributionAggregate _calculate_pull_request_review_aggregate(
    const boost::json::array& user_contributions);

// One login, several, or none (the organisation's members).
using UsernameArgument = std::variant<std::monostate, std::string, std::vector<std::string>>;
// Login -> statistics, in processing order.
using UserStatistics = std::vector<std::pair<std::string, UserContributionStats>>;

// std::invalid_argument "Either username or organization must be provided" when both are empty.
UserStatistics get_user_statistics(const kivo::auth::AuthenticationScheme& auth_scheme,
                                   kivo_core::CacheService& cache_service, const std::string& since,
                                   const std::string& until,
                                   std::optional<std::vector<FragmentTypes>> statistics,
                                   const std::optional<std::string>& organization,
                                   const UsernameArgument& username);

// Ratcliff/Obershelp ratio of two UTF-8 texts over code points, with the popular-character
// rule for a second text of 200 or more code points. Not symmetric.
double similarity_ratio(std::string_view a, std::string_view b);
// The ratio of the lower-cased texts.
double name_similarity(std::string_view input, std::string_view candidate);

struct Candidate {
  std::string login;
  double similarity = 0;
};

// Lookup of a login from a login, display name or e-mail; nullopt when GitHub knows no such
// user. GitHub's refusals and outages (any status but 404, transport failures) are thrown.
std::optional<std::string> _lookup_user(const GithubRestClient& github_client,
                                        const std::string& username);
std::optional<std::string> _try_direct_user_lookup(const GithubRestClient& github_client,
                                                   const std::string& username);
std::optional<std::string> _try_organization_lookup(const GithubRestClient& github_client,
                                                    const std::string& username);
std::vector<Candidate> _find_similar_usernames(const GithubOrganization& org,
                                               const std::string& username);
std::optional<std::string> _evaluate_name_matches(const GithubRestClient& github_client,
                                                  const std::vector<Candidate>& best_matches,
                                                  const std::string& username);

// A record, or the not-found text. std::invalid_argument "Error analyzing contributions: ..."
// for every other failure of the search.
std::variant<ContributionStats, std::string> search_contributors(
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const std::optional<std::vector<std::string>>& repositories, const std::string& name,
    const std::string& since, const std::string& until);

ActivityCounts get_user_activity_counts(
    const GithubRestClient& github_client, const std::string& username,
    const std::optional<kivo::datetime::DateTime>& since,
    const std::optional<kivo::datetime::DateTime>& until,
    const std::optional<std::vector<GithubRepository>>& repositories = std::nullopt);

// Timestamp rules of the pull-request pass.
std::optional<kivo::datetime::DateTime> _parse_github_datetime(const boost::json::value* date);
std::optional<kivo::datetime::DateTime> _ensure_timezone_aware(
    const std::optional<kivo::datetime::DateTime>& date_obj);
// Both ends inclusive; false when any is absent.
bool _is_in_date_range(const std::optional<kivo::datetime::DateTime>& date_obj,
                       const std::optional<kivo::datetime::DateTime>& since_date,
                       const std::optional<kivo::datetime::DateTime>& until_date);
bool _is_before_date_range(const std::optional<kivo::datetime::DateTime>& date_obj,
                           const std::optional<kivo::datetime::DateTime>& since_date);

}  // namespace kivo::github
