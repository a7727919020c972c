/*
 * Computes contribution statistics per user and finds the GitHub login that belongs to a typed
 * name. For statistics, get_user_statistics settles the logins, fetches their contributions by
 * kind and passes the lists to the _calculate functions, which total them per repository and
 * overall. For lookup, _lookup_user asks for the exact login first, then ranks organization
 * members by text similarity and confirms a candidate by display name, with a close login as last
 * resort. The describe methods bind the record fields to their names, defaults and descriptions.
 */
#include "kivo_server_plugins/github/helper/contributions.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <spdlog/logger.h>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/text/text.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/organization.h"
#include "kivo_server_plugins/github/helper/repositories.h"
#include "platform/log/logger.h"

namespace kivo::github {

namespace json = boost::json;
namespace rec = kivo::record;

std::shared_ptr<spdlog::logger> contribution_analytics_logger() {
  return kivo::log::named("kivo_server_plugins.github.helper.contributions");
}

namespace {

// A reference to the function, not to a logger: writing log() fetches the logger at the moment of
// use, so nothing is created during static initialization.
const auto& log = contribution_analytics_logger;

// Formats similarity scores for the log, so 0.888 becomes "0.89". Decisions use the unrounded
// value: a logged score can look equal to a threshold that it just missed.
std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Returns a reference into `item`, which must stay alive while it is used. An absent member
// throws, but a member holding null is returned, and the caller decides what null means.
const json::value& member_of(const json::object& item, std::string_view name) {
  const json::value* value = item.if_contains(name);
  if (!value)
    throw std::out_of_range("Contribution data has no member '" + std::string(name) + "'");
  return *value;
}

const json::object& object_of(const json::value& value) {
  if (!value.is_object()) throw std::invalid_argument("Contribution data entry is not an object");
  return value.get_object();
}

std::int64_t integer_of(const json::object& item, std::string_view name) {
  const json::value& value = member_of(item, name);
  if (!value.is_int64()) {
    // Boost.JSON keeps signed and unsigned integers as separate kinds, and a value built in code
    // from an unsigned type has the second one. A number written as 3.0 is a double and is
    // refused.
    if (value.is_uint64()) return static_cast<std::int64_t>(value.get_uint64());
    throw std::invalid_argument("Contribution member '" + std::string(name) +
                                "' is not an integer");
  }
  return value.get_int64();
}

std::string text_of(const json::object& item, std::string_view name) {
  const json::value& value = member_of(item, name);
  if (!value.is_string())
    throw std::invalid_argument("Contribution member '" + std::string(name) + "' is not a text");
  return std::string(value.get_string());
}

// Null or any other non-text value matches no name instead of throwing. The comparison is
// case-sensitive, so "closed" does not match "CLOSED".
bool state_is(const json::value& state, std::string_view name) {
  return state.is_string() && state.get_string() == name;
}

// The detail entries of an item, or none when absent, null or empty.
const json::array* details_of(const json::object& item) {
  // A member of another type than array also counts as no details. The returned pointer reaches
  // into `item` and is valid no longer than it.
  const json::value* data = item.if_contains("additional_data");
  if (!data || !data->is_array() || data->get_array().empty()) return nullptr;
  return &data->get_array();
}

// The shared frame: `per_entry(record, entry)` counts one detail entry.
template <class Aggregate, class Entry, class PerEntry>
Aggregate fold(const json::array& items, PerEntry per_entry) {
  // The totals come from each item's total_count, while the counts per state come from its
  // details, so the two need not add up. Items with counts 3 and 2 give 5 contributions in 2
  // repositories even when neither has details. Any malformed item throws and no partial aggregate
  // is returned.
  Aggregate aggregate;
  for (const json::value& value : items) {
    const json::object& item = object_of(value);
    Entry entry;
    entry.repository = text_of(item, "repository");
    entry.count = integer_of(item, "total_count");
    aggregate.total_contributions += entry.count;
    if (const json::array* details = details_of(item)) {
      // The callback changes both the running totals and this repository's entry, so it has to
      // finish before the entry is moved into the breakdown below.
      for (const json::value& detail : *details) per_entry(aggregate, entry, object_of(detail));
    }
    aggregate.breakdown.push_back(std::move(entry));
  }
  // Counts items, not distinct names: a repository listed twice counts as two.
  aggregate.total_repositories = static_cast<std::int64_t>(items.size());
  return aggregate;
}

}  // namespace

// --- records ---

void UserCommitContribution::describe(rec::Binder<UserCommitContribution>& b) {
  b.name("UserCommitContribution").description("Model for user repository contribution.");
  b.field("repository", &UserCommitContribution::repository)
      .required()
      .description("Repository name");
  b.field("count", &UserCommitContribution::count)
      .required()
      .description("Number of contributions");
}

void UserIssueContribution::describe(rec::Binder<UserIssueContribution>& b) {
  using R = UserIssueContribution;
  b.name("UserIssueContribution").description("Model for user issue contribution.");
  b.field("repository", &R::repository).required().description("Repository name");
  b.field("count", &R::count).required().description("Number of issues");
  b.field("count_open", &R::count_open).required().description("Number of open issues");
  b.field("count_closed", &R::count_closed).required().description("Number of closed issues");
  // The three counts by reason are subsets of count_closed. _calculate_issue_aggregate raises one
  // of them only together with it, so their sum never exceeds the closed issues.
  b.field("count_duplicated", &R::count_duplicated)
      .required()
      .description("Number of duplicated issues");
  b.field("count_completed", &R::count_completed)
      .required()
      .description("Number of completed issues");
  b.field("count_not_planned", &R::count_not_planned)
      .required()
      .description("Number of not planned issues");
  b.field("issue_numbers", &R::issue_numbers).required().description("List of issue numbers");
}

void UserPullRequestContribution::describe(rec::Binder<UserPullRequestContribution>& b) {
  using R = UserPullRequestContribution;
  b.name("UserPullRequestContribution").description("Model for user pull request contribution.");
  b.field("repository", &R::repository).required().description("Repository name");
  b.field("count", &R::count).required().description("Number of pull requests");
  b.field("count_merged", &R::count_merged)
      .required()
      .description("Number of merged pull requests");
  // Merged pull requests are not included here: _calculate_pull_request_aggregate gives each
  // detail entry to one state at most.
  b.field("count_closed", &R::count_closed)
      .required()
      .description("Number of closed pull requests");
  b.field("count_open", &R::count_open).required().description("Number of open pull requests");
  b.field("pull_request_numbers", &R::pull_request_numbers)
      .required()
      .description("List of pull request numbers");
}

void UserPullRequestReviewContribution::describe(
    rec::Binder<UserPullRequestReviewContribution>& b) {
  using R = UserPullRequestReviewContribution;
  b.name("UserPullRequestReviewContribution")
      .description("Model for user pull request review contribution.");
  b.field("repository", &R::repository).required().description("Repository name");
  b.field("count", &R::count).required().description("Number of pull request reviews");
  b.field("comments", &R::comments).required().description("Number of comments");
  b.field("approvals", &R::approvals).required().description("Number of approvals");
  b.field("rejections", &R::rejections).required().description("Number of rejections");
  b.field("dismissed_reviews", &R::dismissed_reviews)
      .required()
      .description("Number of dismissed reviews");
  b.field("pending_reviews", &R::pending_reviews)
      .required()
      .description("Number of pending reviews");
  b.field("pull_request_numbers", &R::pull_request_numbers)
      .required()
      .description("List of pull request numbers");
}

void UserCommitContributionAggregate::describe(rec::Binder<UserCommitContributionAggregate>& b) {
  // The shared base holds what fold and the commit calculation fill: contributions, repositories
  // and breakdown. Commits add nothing to it, while the issue, pull request and review aggregates
  // below add totals per state.
  b.inherit<UserContributionAggregate<UserCommitContribution>>();
  b.name("UserCommitContributionAggregate").description("Model for user commit contribution.");
}

void UserIssueContributionAggregate::describe(rec::Binder<UserIssueContributionAggregate>& b) {
  using R = UserIssueContributionAggregate;
  b.inherit<UserContributionAggregate<UserIssueContribution>>();
  b.name("UserIssueContributionAggregate").description("Model for user issue contribution.");
  // Each total in this record equals the sum of the matching count over the breakdown, because the
  // calculation raises both in the same step. Code that changes an entry later must adjust the
  // total too.
  b.field("total_open_issues", &R::total_open_issues)
      .required()
      .description("Total number of open issues");
  b.field("total_closed_issues", &R::total_closed_issues)
      .required()
      .description("Total number of closed issues");
  b.field("total_duplicated_issues", &R::total_duplicated_issues)
      .required()
      .description("Total number of duplicated issues");
  b.field("total_completed_issues", &R::total_completed_issues)
      .required()
      .description("Total number of completed issues");
  b.field("total_not_planned_issues", &R::total_not_planned_issues)
      .required()
      .description("Total number of not planned issues");
}

void UserPullRequestContributionAggregate::describe(
    rec::Binder<UserPullRequestContributionAggregate>& b) {
  using R = UserPullRequestContributionAggregate;
  b.inherit<UserContributionAggregate<UserPullRequestContribution>>();
  b.name("UserPullRequestContributionAggregate")
      .description("Model for user pull request contribution.");
  b.field("total_open_pull_requests", &R::total_open_pull_requests)
      .required()
      .description("Total number of open pull requests");
  b.field("total_closed_pull_requests", &R::total_closed_pull_requests)
      .required()
      .description("Total number of closed pull requests");
  b.field("total_merged_pull_requests", &R::total_merged_pull_requests)
      .required()
      .description("Total number of merged pull requests");
}

void UserPullRequestReviewContributionAggregate::describe(
    rec::Binder<UserPullRequestReviewContributionAggregate>& b) {
  using R = UserPullRequestReviewContributionAggregate;
  b.inherit<UserContributionAggregate<UserPullRequestReviewContribution>>();
  b.name("UserPullRequestReviewContributionAggregate")
      .description("Model for user pull request review contribution.");
  b.field("total_comments", &R::total_comments).required().description("Total number of comments");
  b.field("total_approvals", &R::total_approvals)
      .required()
      .description("Total number of approvals");
  b.field("total_rejections", &R::total_rejections)
      .required()
      .description("Total number of rejections");
  b.field("total_dismissed_reviews", &R::total_dismissed_reviews)
      .required()
      .description("Total number of dismissed reviews");
  b.field("total_pending_reviews", &R::total_pending_reviews)
      .required()
      .description("Total number of pending reviews");
}

void UserContributionStats::describe(rec::Binder<UserContributionStats>& b) {
  using R = UserContributionStats;
  b.name("UserContributionStats").description("New Model for contribution statistics.");
  // None of the four statistics is marked required, since get_user_statistics fills just the kinds
  // that were asked for. An unset one means "not requested", which differs from an aggregate full
  // of zeros.
  b.field("commits_stats", &R::commits_stats)
      .description("Commit statistics. None if not requested.");
  b.field("prs_stats", &R::prs_stats)
      .description("Pull request statistics. None if not requested.");
  b.field("issues_stats", &R::issues_stats).description("Issue statistics. None if not requested.");
  b.field("pr_reviews_stats", &R::pr_reviews_stats)
      .description("Pull request review statistics. None if not requested.");
}

void ContributionStats::describe(rec::Binder<ContributionStats>& b) {
  using R = ContributionStats;
  b.name("ContributionStats")
      .description(
          "Model for contribution statistics.\n\n"
          "Note: Not used anymore (except in `search_contributions`). See UserContributionStats");
  b.field("username", &R::username).required().description("GitHub username");
  b.field("total_commits", &R::total_commits)
      .default_value(0)
      .description("Total number of commits");
  b.field("total_prs_created", &R::total_prs_created)
      .default_value(0)
      .description("Total PRs created");
  b.field("total_prs_merged", &R::total_prs_merged)
      .default_value(0)
      .description("Total PRs merged");
  b.field("total_issues_created", &R::total_issues_created)
      .default_value(0)
      .description("Total issues created");
  // The default is given as a function that builds an empty array, unlike the plain zero used for
  // the counters.
  b.field("repositories", &R::repositories)
      .default_factory([] { return json::array(); })
      .description("List of repositories contributed to");
  b.field("period_start", &R::period_start)
      .required()
      .description("Start of the contribution period");
  b.field("period_end", &R::period_end).required().description("End of the contribution period");
  b.field("total_repositories", &R::total_repositories)
      .default_value(0)
      .description("Total number of repositories contributed to");
  b.field("user_display_name", &R::user_display_name).description("User's display name");
}

void ActivityContext::update_counts(const std::string& activity_type, std::int64_t count,
                                    const std::string& repo_name) {
  // A count of zero or less is dropped completely: it creates no activity entry and does not mark
  // the repository as active either.
  if (count <= 0) return;
  // The counts are a sequence of pairs searched from the front, so types keep the order in which
  // they first appeared. Adding 2 and then 3 for the same type leaves one entry with 5.
  const auto it = std::find_if(activity_counts.begin(), activity_counts.end(),
                               [&](const auto& entry) { return entry.first == activity_type; });
  if (it == activity_counts.end())
    activity_counts.emplace_back(activity_type, count);
  else
    it->second += count;
  active_repos.insert(repo_name);
}

// --- per-user statistics ---

UserCommitContributionAggregate _calculate_commit_aggregate(const json::array& user_contributions) {
  // Does the work of fold without the detail step: commits need just the repository and its
  // total_count, so additional_data is not looked at even when present.
  UserCommitContributionAggregate aggregate;
  for (const json::value& value : user_contributions) {
    const json::object& item = object_of(value);
    UserCommitContribution entry{text_of(item, "repository"), integer_of(item, "total_count")};
    aggregate.total_contributions += entry.count;
    aggregate.breakdown.push_back(std::move(entry));
  }
  aggregate.total_repositories = static_cast<std::int64_t>(user_contributions.size());
  return aggregate;
}

// A detail with state CLOSED and reason NOT_PLANNED raises the closed and not-planned counts by
// one, in the repository's entry and in the totals. An unknown state raises no count, but the
// issue number is still recorded.
UserIssueContributionAggregate _calculate_issue_aggregate(const json::array& user_contributions) {
  return fold<UserIssueContributionAggregate, UserIssueContribution>(
      user_contributions, [](auto& total, auto& entry, const json::object& detail) {
        const json::value& state = member_of(detail, "state");
        if (state_is(state, "CLOSED")) {
          ++entry.count_closed, ++total.total_closed_issues;
          // Read for closed issues alone, so open ones may lack the member. For a closed issue the
          // member must exist, though it may be null: the issue then counts as closed without a
          // reason.
          const json::value& reason = member_of(detail, "state_reason");
          if (state_is(reason, "COMPLETED")) {
            ++entry.count_completed, ++total.total_completed_issues;
          } else if (state_is(reason, "NOT_PLANNED")) {
            ++entry.count_not_planned, ++total.total_not_planned_issues;
          } else if (state_is(reason, "DUPLICATE") || state_is(reason, "DUPLICATED")) {
            // GitHub's reason is DUPLICATE; DUPLICATED is kept for stored data.
            ++entry.count_duplicated, ++total.total_duplicated_issues;
          }
        } else if (state_is(state, "OPEN")) {
          ++entry.count_open, ++total.total_open_issues;
        }
        entry.issue_numbers.push_back(integer_of(detail, "number"));
      });
}

UserPullRequestContributionAggregate _calculate_pull_request_aggregate(
    const json::array& user_contributions) {
  return fold<UserPullRequestContributionAggregate, UserPullRequestContribution>(
      user_contributions, [](auto& total, auto& entry, const json::object& detail) {
        const json::value& state = member_of(detail, "state");
        // The states exclude one another, so a merged pull request raises count_merged and leaves
        // count_closed alone. With another state, just the number below is kept.
        if (state_is(state, "CLOSED"))
          ++entry.count_closed, ++total.total_closed_pull_requests;
        else if (state_is(state, "OPEN"))
          ++entry.count_open, ++total.total_open_pull_requests;
        else if (state_is(state, "MERGED"))
          ++entry.count_merged, ++total.total_merged_pull_requests;
        entry.pull_request_numbers.push_back(integer_of(detail, "number"));
      });
}

UserPullRequestReviewContributionAggregate _calculate_pull_request_review_aggregate(
    const json::array& user_contributions) {
  return fold<UserPullRequestReviewContributionAggregate, UserPullRequestReviewContribution>(
      user_contributions, [](auto& total, auto& entry, const json::object& detail) {
        // A review in a state not named here, such as GitHub's COMMENTED, raises none of the four
        // state counts but still adds its comments and its pull request number.
        const json::value& state = member_of(detail, "state");
        if (state_is(state, "DISMISSED"))
          ++entry.dismissed_reviews, ++total.total_dismissed_reviews;
        else if (state_is(state, "PENDING"))
          ++entry.pending_reviews, ++total.total_pending_reviews;
        else if (state_is(state, "APPROVED"))
          ++entry.approvals, ++total.total_approvals;
        else if (state_is(state, "CHANGES_REQUESTED"))
          ++entry.rejections, ++total.total_rejections;
        // Required in each review detail: a missing member throws std::out_of_range and a null one
        // std::invalid_argument, so zero comments must be given as 0.
        const std::int64_t comments = integer_of(detail, "comments");
        entry.comments += comments;
        total.total_comments += comments;
        // One number is added per review, so a pull request reviewed twice by the user appears
        // twice in the list.
        entry.pull_request_numbers.push_back(integer_of(detail, "number"));
      });
}

// Returns one entry per distinct login, in the order the logins were first given. An exception
// from any step, for any login, ends the whole call, so the caller gets all users or none.
UserStatistics get_user_statistics(const kivo::auth::AuthenticationScheme& auth_scheme,
                                   kivo_core::CacheService& cache_service, const std::string& since,
                                   const std::string& until,
                                   std::optional<std::vector<FragmentTypes>> statistics,
                                   const std::optional<std::string>& organization,
                                   const UsernameArgument& username) {
  // An absent list and an empty one both mean all four kinds. From here on *statistics can be read
  // without a check.
  if (!statistics || statistics->empty())
    statistics =
        std::vector<FragmentTypes>{FragmentTypes::COMMIT, FragmentTypes::ISSUE,
                                   FragmentTypes::PULL_REQUEST, FragmentTypes::PULL_REQUEST_REVIEW};
  std::vector<std::string> logins;
  bool username_empty = true;
  // An empty string and an empty list both count as no username, which makes the organization's
  // members the users to report on.
  if (const auto* one = std::get_if<std::string>(&username); one && !one->empty()) {
    logins.push_back(*one);
    username_empty = false;
  } else if (const auto* many = std::get_if<std::vector<std::string>>(&username);
             many && !many->empty()) {
    logins = *many;
    username_empty = false;
  }
  const bool organization_empty = !organization || organization->empty();
  // Must come before the member lookup below, which dereferences `organization` without checking
  // it again.
  if (username_empty && organization_empty)
    throw std::invalid_argument("Either username or organization must be provided");
  // A given username takes precedence over the member list. With both arguments, the statistics
  // cover the named users and the organization still goes into the query through its id.
  if (username_empty) logins = get_organization_members(auth_scheme, cache_service, *organization);

  // Looked up once, before the loop, and reused for all logins. It stays empty when no
  // organization was named.
  std::optional<std::string> organization_id;
  if (!organization_empty)
    organization_id = get_organization_node_id_from_name(auth_scheme, cache_service, *organization);

  UserStatistics result;
  for (const std::string& login : logins) {
    const UserContributions contributions = get_user_contributions(
        auth_scheme, cache_service, login, since, until, *statistics, organization_id);
    // The return type is spelled out so that the lambda hands back a reference; a deduced one
    // would copy the array. The reference points into `contributions`, which lives for this pass
    // of the loop.
    const auto list_of = [&](FragmentTypes kind) -> const json::array& {
      for (const auto& [k, items] : contributions)
        if (k == kind) return items;
      // A kind without a list is treated as a failure, not as zero activity. A user who did
      // nothing needs an empty list, which gives an aggregate of zeros.
      throw std::out_of_range("No contributions were answered for " + std::string(to_string(kind)));
    };
    UserContributionStats stats;
    for (const FragmentTypes kind : *statistics) {
      switch (kind) {
        case FragmentTypes::COMMIT:
          stats.commits_stats = _calculate_commit_aggregate(list_of(kind));
          break;
        case FragmentTypes::ISSUE:
          stats.issues_stats = _calculate_issue_aggregate(list_of(kind));
          break;
        case FragmentTypes::PULL_REQUEST:
          stats.prs_stats = _calculate_pull_request_aggregate(list_of(kind));
          break;
        case FragmentTypes::PULL_REQUEST_REVIEW:
          stats.pr_reviews_stats = _calculate_pull_request_review_aggregate(list_of(kind));
          break;
      }
    }
    // A login given twice keeps its first position in the result, and the later statistics replace
    // the earlier ones instead of being added to them.
    const auto same = std::find_if(result.begin(), result.end(),
                                   [&](const auto& entry) { return entry.first == login; });
    if (same == result.end())
      result.emplace_back(login, std::move(stats));
    else
      same->second = std::move(stats);
  }
  return result;
}

// --- similarity ---

namespace {

// Decodes UTF-8 so that similarity counts characters and not bytes. The bytes C3 A9 for an
// accented e start with 0x03 from the lead byte; shifting by six and adding 0x29 gives 0xE9, one
// character.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // Must follow the two lines above, which would take a byte from 0x80 to 0xBF for the start of
    // a two-byte sequence. It becomes the replacement character U+FFFD and takes no further bytes
    // with it.
    if (c >= 0x80 && c < 0xC0) extra = 0, cp = 0xFFFD;  // stray continuation byte
    ++i;
    // The bound on i ends a sequence cut off at the end of the text early, so nothing past the end
    // is read.
    for (; extra > 0 && i < text.size(); --extra, ++i) cp = (cp << 6) | (text[i] & 0x3F);
    out.push_back(cp);
  }
  return out;
}

// Matching characters of a and b: longest common blocks (first in a, then in b among equals),
// recursively left and right of each. `popular` marks positions of b that cannot start a block.
std::size_t matching_characters(const std::u32string& a, const std::u32string& b,
                                const std::vector<char>& popular) {
  // Two rows are enough, because a block ending at a[i], b[j] depends solely on the one ending a
  // position earlier in both texts. Column j + 1 belongs to b[j], so a row has one column more
  // than b has characters.
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  struct Range {
    std::size_t alo, ahi, blo, bhi;
  };
  // For "abxcd" and "abcd", the first range yields "ab", since "cd" is no longer and comes later.
  // The rest, "xcd" against "cd", yields "cd", so the result is 4. Pending ranges sit in a vector
  // instead of on the call stack, and their order does not matter because the sizes are just
  // summed.
  std::vector<Range> queue{{0, a.size(), 0, b.size()}};
  std::size_t matched = 0;
  while (!queue.empty()) {
    const Range r = queue.back();
    queue.pop_back();
    std::size_t best_i = r.alo, best_j = r.blo, best_size = 0;
    // The row still holds lengths from an earlier range. Without clearing it, a block could seem
    // to continue from characters outside this range. The extra 1 covers the shifted last column.
    std::fill(previous.begin() + r.blo, previous.begin() + r.bhi + 1, 0);
    for (std::size_t i = r.alo; i < r.ahi; ++i) {
      // The rows are swapped after each character of a, so the left border has to be zero in both
      // of them.
      current[r.blo] = 0;
      for (std::size_t j = r.blo; j < r.bhi; ++j) {
        // previous[j]: the block ending at a[i - 1], b[j - 1]; previous[blo] stays 0.
        const std::size_t k = (a[i] == b[j] && !popular[j]) ? previous[j] + 1 : 0;
        current[j + 1] = k;
        // Strictly greater keeps the first of several equally long blocks, which decides how the
        // remaining text is divided.
        if (k > best_size) {
          best_size = k;
          // Turns the end of a block into its start: length 3 ending at i = 4 starts at 4 + 1 - 3
          // = 2.
          best_i = i + 1 - best_size;
          best_j = j + 1 - best_size;
        }
      }
      std::swap(previous, current);
    }
    // Popular characters extend a block on both sides.
    while (best_i > r.alo && best_j > r.blo && a[best_i - 1] == b[best_j - 1])
      --best_i, --best_j, ++best_size;
    // Without a block so far, best_size is 0 and both positions stand at the start of the range.
    // Popular characters then count only if they match from exactly there.
    while (best_i + best_size < r.ahi && best_j + best_size < r.bhi &&
           a[best_i + best_size] == b[best_j + best_size])
      ++best_size;
    // Nothing matched, so this range is not divided further. Otherwise the new ranges leave out
    // the block just found and are smaller, which is why the loop ends.
    if (best_size == 0) continue;
    matched += best_size;
    if (r.alo < best_i && r.blo < best_j) queue.push_back({r.alo, best_i, r.blo, best_j});
    if (best_i + best_size < r.ahi && best_j + best_size < r.bhi)
      queue.push_back({best_i + best_size, r.ahi, best_j + best_size, r.bhi});
  }
  return matched;
}

}  // namespace

double similarity_ratio(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text), b = code_points(b_text);
  const std::size_t total = a.size() + b.size();
  // Two empty texts count as identical, and returning here avoids a division by zero below. One
  // empty text against a non-empty one gives 0.
  if (total == 0) return 1.0;
  std::vector<char> popular(b.size(), 0);
  // Characters that fill a long text say little about likeness, so they may not start a block. At
  // 200 characters the limit is 200 / 100 + 1 = 3, and a character occurring four times is
  // popular. Shorter texts, such as usual logins and names, have none. Just b is examined, so
  // swapping the arguments can change the score.
  if (b.size() >= 200) {
    const std::size_t limit = b.size() / 100 + 1;
    std::u32string sorted = b;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t j = 0; j < b.size(); ++j) {
      // In the sorted copy equal characters stand side by side, so the width of the range found is
      // the number of occurrences.
      const auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), b[j]);
      popular[j] = static_cast<std::size_t>(hi - lo) > limit;
    }
  }
  // Twice the matches over the combined length lies between 0 and 1. For "abxcd" and "abcd" it is
  // 2 * 4 / 9, about 0.89.
  return 2.0 * static_cast<double>(matching_characters(a, b, popular)) / static_cast<double>(total);
}

double name_similarity(std::string_view input, std::string_view candidate) {
  return similarity_ratio(kivo::common::unicode_lower(input),
                          kivo::common::unicode_lower(candidate));
}

// --- contributor lookup ---

std::optional<std::string> _try_direct_user_lookup(const GithubRestClient& github_client,
                                                   const std::string& username) {
  try {
    const json::object user = github_client.get_user(username);
    const json::value* login = user.if_contains("login");
    // Returns the login from GitHub's answer, not the typed text, so the caller gets the account's
    // own spelling. An answer without a login text counts as not found.
    if (login && login->is_string()) return std::string(login->get_string());
    return std::nullopt;
  } catch (const GithubStatusError& e) {
    // Only a missing user is "not found"; GitHub's refusals and outages reach the caller.
    if (e.status() != HTTP_NOT_FOUND) {
      log()->error("Unexpected error in direct user lookup: {}", e.what());
      // A bare throw passes on the same exception object, so the caller still sees the status and
      // the nested cause.
      throw;
    }
    log()->info("User '{}' not found via direct lookup, trying organization lookup", username);
    return std::nullopt;
  }
}

// Returns at most MAX_MATCHES members, best first, scored by login alone since a listing entry is
// read for nothing else. _try_organization_lookup relies on this order when it takes the first
// candidate.
std::vector<Candidate> _find_similar_usernames(const GithubOrganization& org,
                                               const std::string& username) {
  std::vector<Candidate> candidates;
  std::size_t processed = 0;
  // Lowercased once here, outside the callback, because it is compared with each listed member.
  const std::string input = kivo::common::unicode_lower(username);
  org.list_members([&](json::value&& member) {
    ++processed;
    const json::object* record = member.if_object();
    const json::value* login = record ? record->if_contains("login") : nullptr;
    // Such a member is already included in the processed count that is logged, but it cannot
    // become a candidate.
    if (!login || !login->is_string() || login->get_string().empty()) return;
    const std::string listed(login->get_string());
    const double similarity = similarity_ratio(input, kivo::common::unicode_lower(listed));
    if (similarity < SIMILARITY_LOW_THRESHOLD) return;
    candidates.push_back({listed, similarity});
    // The list was sorted before, so just the new candidate moves. The stable sort puts it behind
    // earlier ones with the same score.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& x, const Candidate& y) { return x.similarity > y.similarity; });
    // Runs after the sort, so the weakest candidate is dropped and the list stays short however
    // many members there are. On a tie for the last place, the member listed first stays.
    if (candidates.size() > MAX_MATCHES) candidates.pop_back();
  });
  log()->info("Processed {} total members", processed);
  return candidates;
}

// Compares the typed text with display names, which the listing scores did not cover. It fetches
// one profile per candidate and stops at the first name that reaches the high threshold, even if a
// later candidate would score higher.
std::optional<std::string> _evaluate_name_matches(const GithubRestClient& github_client,
                                                  const std::vector<Candidate>& best_matches,
                                                  const std::string& username) {
  for (const Candidate& candidate : best_matches) {
    // The try block sits inside the loop so that a 404 for one candidate skips that one and the
    // search goes on.
    try {
      const json::object user = github_client.get_user(candidate.login);
      const json::value* name_value = user.if_contains("name");
      const std::string name = name_value && name_value->is_string()
                                   ? std::string(name_value->get_string())
                                   : std::string();
      // An account may have no display name; it is passed over here but can still win by its login
      // in _try_organization_lookup.
      if (name.empty()) continue;
      const double similarity = name_similarity(username, name);
      log()->info("Comparing '{}' with '{}' (user: {}): similarity = {}", username, name,
                  candidate.login, two_decimals(similarity));
      if (similarity >= SIMILARITY_HIGH_THRESHOLD) {
        log()->info("High confidence match: '{}' \u2192 '{}' (actual name: '{}', similarity: {})",
                    username, candidate.login, name, two_decimals(similarity));
        return candidate.login;
      }
    } catch (const GithubStatusError& e) {
      if (e.status() != HTTP_NOT_FOUND) throw;  // a candidate gone since the listing is skipped
    }
  }
  return std::nullopt;
}

std::optional<std::string> _try_organization_lookup(const GithubRestClient& github_client,
                                                    const std::string& username) {
  std::vector<Candidate> candidates;
  try {
    const GithubOrganization organization = github_client.get_organization(DEFAULT_OWNER);
    // Kept inside the try block, because walking the member list can raise GithubStatusError just
    // like fetching the organization.
    candidates = _find_similar_usernames(organization, username);
  } catch (const GithubStatusError& e) {
    if (e.status() != HTTP_NOT_FOUND) throw;  // refusals and outages reach the caller
    log()->error("Error looking up organization: {}", e.what());
    return std::nullopt;
  }
  if (candidates.empty()) {
    log()->warn("No potential matches found for: {}", username);
    return std::nullopt;
  }
  // A display name match is preferred over a login match, even when the first candidate's login is
  // the closer one.
  if (auto match = _evaluate_name_matches(github_client, candidates, username);
      match && !match->empty())
    return match;
  // The list is not empty at this point, and its first element has the highest login score because
  // of the sort in _find_similar_usernames.
  const Candidate& best = candidates.front();
  // The last resort rests on the login alone, so it has a threshold of its own. Below it the
  // lookup gives no answer rather than a doubtful one.
  if (best.similarity >= SIMILARITY_USERNAME_THRESHOLD) {
    log()->info("Using best username match: '{}' \u2192 '{}' (similarity: {})", username,
                best.login, two_decimals(best.similarity));
    return best.login;
  }
  return std::nullopt;
}

// Runs the direct lookup first, because it takes one request, while the organization search lists
// members and fetches profiles. An empty login is treated like a missing one, so a returned value
// is non-empty. Statuses other than 404 pass through as exceptions, which keeps "not found" apart
// from "GitHub could not answer".
std::optional<std::string> _lookup_user(const GithubRestClient& github_client,
                                        const std::string& username) {
  std::optional<std::string> result = _try_direct_user_lookup(github_client, username);
  if (!result || result->empty()) result = _try_organization_lookup(github_client, username);
  if (!result || result->empty()) {
    log()->warn("No suitable match found for: {}", username);
    return std::nullopt;
  }
  return result;
}

}  // namespace kivo::github
