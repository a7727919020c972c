// One person's activity across repositories (the contributor search).
#include <chrono>
#include <memory>
#include <stdexcept>

#include <spdlog/logger.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/contributions.h"

namespace kivo::github {

// Resolves a person to a login, then sums that person's commits, pull requests and issues over a
// list of repositories within a period. search_contributors drives the flow: login, repositories,
// period bounds, counting through get_user_activity_counts, a separate pass for the active
// repositories, and last the display name. The counting helpers share one ActivityContext, which
// carries the login and bounds in and the running sums out. A failure while counting one
// repository is caught at that repository, so the others still contribute. The timestamp helpers
// serve the pull-request pass, which filters by date here, while the commit and issue passes hand
// their bounds to GitHub.
std::shared_ptr<spdlog::logger> contribution_analytics_logger();

namespace {

namespace json = boost::json;
using kivo::datetime::DateTime;
using OptionalTime = std::optional<DateTime>;

// A reference to the function, not to a logger, so each search_log() call asks for the logger anew
// and nothing is fetched during static initialisation.
const auto& search_log = contribution_analytics_logger;

// A `since` or `until` that cannot be read: the caller's input.
class UnreadableBound : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Keeps the first ten characters of the ISO text, so 2024-03-31T23:59:59 becomes 2024-03-31. The
// time of day and the offset are dropped, not converted.
std::string calendar_date(const DateTime& value) { return value.to_iso().substr(0, 10); }

// Gives ['a', 'b'] for two names and [] for none; used for log lines.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// A bound given as a date only ends with that day, not at its first instant.
OptionalTime end_of_day_if_date_only(const std::string& text, const OptionalTime& value) {
  // Needs the original text, because the parsed value no longer tells a bare date from an explicit
  // midnight.
  if (!value || !kivo::datetime::iso8601_any_is_date_only(text)) return value;
  DateTime end = *value;
  // One microsecond short of a full day, since the range check includes its end: 2024-03-31
  // becomes 2024-03-31T23:59:59.999999, and midnight of 1 April stays outside.
  end.instant += std::chrono::hours(24) - std::chrono::microseconds(1);
  return end;
}

long long commit_count(const GithubRestClient& client, const std::string& repo_name,
                       const ActivityContext& context) {
  // The repository is fetched first and its own full_name is used for the count, so a failing
  // fetch surfaces here as well as a failing count.
  return client.get_commit_count(client.get_repo(repo_name).full_name, context.username,
                                 context.since_date, context.until_date);
}

long long _get_commit_count(const GithubRestClient& client, const std::string& repo_name,
                            ActivityContext& context) {
  // Only GithubStatusError is handled here. An exception of another type passes to the loop in
  // get_user_activity_counts, which then skips the pull requests and issues of this repository
  // too.
  try {
    const long long count = commit_count(client, repo_name, context);
    search_log()->info("Found {} commits in {} using totalCount", count, repo_name);
    context.update_counts("Commit", count, repo_name);
    return count;
  } catch (const GithubStatusError& e) {
    // The status alone is not enough: a 409 counts as an empty repository only with this message,
    // and any other 409 falls through to the warning. In each branch the context is left untouched
    // and the result is 0.
    if (e.status() == HTTP_CONFLICT &&
        e.github_message().find("Git Repository is empty") != std::string::npos)
      search_log()->info("Repository {} is empty, skipping commits", repo_name);
    else if (e.status() == HTTP_NOT_FOUND)
      search_log()->info("Repository {} not found, skipping commits", repo_name);
    else
      search_log()->warn("Error getting commits from {}: {}", repo_name, e.what());
    return 0;
  }
}

std::string _build_pr_query(const std::string& repo_name, const std::string& username) {
  // The newest-updated-first order is what lets _get_pr_metrics stop at the first hit updated
  // before the period. Without this sort, that early stop would drop pull requests that belong in
  // the count.
  std::string query = "repo:" + repo_name + " author:" + username + " is:pr sort:updated-desc";
  search_log()->info("PR metrics query: {}", query);
  return query;
}

std::vector<json::object> _get_pull_requests(const GithubRestClient& client,
                                             const std::string& query) {
  std::vector<json::object> hits;
  try {
    client.search_issues(query, [&](json::object&& hit) { hits.push_back(std::move(hit)); });
  } catch (const std::exception&) {
    // A search that throws partway gives an empty list; the hits already collected are discarded
    // rather than returned as a partial result.
    return {};
  }
  return hits;
}

int _count_if_merged_in_range(const json::object& pr, const OptionalTime& since_date,
                              const OptionalTime& until_date) {
  const json::value* part = pr.if_contains("pull_request");
  // The merge time sits in the nested pull_request object of a search hit. A missing object, or a
  // missing or null merged_at, counts as not merged.
  if (!part || !part->is_object()) return 0;
  const json::value* merged_at = part->get_object().if_contains("merged_at");
  if (!merged_at || merged_at->is_null()) return 0;
  return _is_in_date_range(_parse_github_datetime(merged_at), since_date, until_date) ? 1 : 0;
}

std::pair<int, int> _process_single_pr(const json::object& pr, const OptionalTime& since_date,
                                       const OptionalTime& until_date) {
  // Creation and merge are judged independently. For a period of 1 to 31 March, a pull request
  // created on 20 February and merged on 5 March gives {0, 1}.
  const int created = _is_in_date_range(_parse_github_datetime(pr.if_contains("created_at")),
                                        since_date, until_date)
                          ? 1
                          : 0;
  return {created, _count_if_merged_in_range(pr, since_date, until_date)};
}

std::pair<long long, long long> _get_pr_metrics(const GithubRestClient& client,
                                                const std::string& repo_name,
                                                ActivityContext& context) {
  long long created = 0, merged = 0;
  // GitHub's timestamps carry an offset, and check_comparable throws when only one side has one.
  // Bounds without an offset are therefore read as UTC before the loop.
  const OptionalTime since_aware = _ensure_timezone_aware(context.since_date);
  const OptionalTime until_aware = _ensure_timezone_aware(context.until_date);
  try {
    const std::string query = _build_pr_query(repo_name, context.username);
    for (const json::object& hit : _get_pull_requests(client, query)) {
      const auto [c, m] = _process_single_pr(hit, since_aware, until_aware);
      created += c;
      merged += m;
      // Checked after the hit is counted. A pull request last updated before the period can't have
      // been created or merged within it, and with the descending sort the same holds for those
      // after it. An absent start or unreadable updated_at does not stop the loop.
      if (_is_before_date_range(_parse_github_datetime(hit.if_contains("updated_at")), since_aware))
        break;
    }
    search_log()->info("Found {} PRs created and {} PRs merged in {} for {}", created, merged,
                       repo_name, context.username);
  } catch (const std::exception& e) {
    search_log()->error("Error getting PR metrics for {} in {}: {}", context.username, repo_name,
                        e.what());
  }
  // Reached after a caught exception as well, so whatever was counted before the failure still
  // goes into the sums.
  context.update_counts("PullRequest", created, repo_name);
  context.update_counts("PullRequestMerged", merged, repo_name);
  return {created, merged};
}

long long _get_issue_count(const GithubRestClient& client, const std::string& repo_name,
                           ActivityContext& context) {
  std::string query = "repo:" + repo_name + " author:" + context.username + " is:issue";
  // The bounds enter the query as whole days: a start of 2024-03-01T15:00 becomes
  // created:>=2024-03-01. Each absent bound simply adds no condition.
  if (context.since_date) query += " created:>=" + calendar_date(*context.since_date);
  if (context.until_date) query += " created:<=" + calendar_date(*context.until_date);
  search_log()->info("Issue search query for {}: {}", repo_name, query);
  try {
    long long count = 0;
    // The callback counts the hits actually delivered, and that number is recorded; the returned
    // total only goes to the log.
    const long long total = client.search_issues(query, [&](json::object&&) { ++count; });
    search_log()->info("Found {} filtered issues created in {} (total: {})", count, repo_name,
                       total);
    context.update_counts("Issue", count, repo_name);
    return count;
  } catch (const std::exception& e) {
    search_log()->warn("Error counting issues in {}: {}", repo_name, e.what());
    return 0;
  }
}

std::vector<std::string> _get_active_repositories(const GithubRestClient& client,
                                                  const std::vector<GithubRepository>& repos,
                                                  const std::string& github_username,
                                                  const OptionalTime& since,
                                                  const OptionalTime& until) {
  std::vector<std::string> active;
  for (const GithubRepository& repo : repos) {
    try {
      // Commits are asked for first, and one is enough to list the repository and save the
      // pull-request search. Issues, and merges of pull requests created earlier, do not make a
      // repository active here.
      if (client.get_commit_count(repo.full_name, github_username, since, until) > 0) {
        active.push_back(repo.full_name);
        continue;
      }
      // With both bounds set this reads like created:2024-03-01..2024-03-31. Only whether the
      // total is above 0 matters, so no callback is passed.
      const std::string query = "repo:" + repo.full_name + " author:" + github_username +
                                " is:pr created:" + (since ? calendar_date(*since) : "") + ".." +
                                (until ? calendar_date(*until) : "");
      if (client.search_issues(query) > 0) active.push_back(repo.full_name);
    } catch (const std::exception& e) {
      // A repository whose check fails is left out of the list and the loop goes on.
      search_log()->warn("Error checking activity in {}: {}", repo.full_name, e.what());
    }
  }
  search_log()->info("Active repositories for {}: {}", github_username, quoted_list(active));
  return active;
}

std::string text_of_name(const GithubRepository& repo) {
  // Prefers the short name in the raw repository data and falls back to full_name when it is
  // absent or not a string.
  const json::value* name = repo.data.if_contains("name");
  return name && name->is_string() ? std::string(name->get_string()) : repo.full_name;
}

}  // namespace

std::optional<DateTime> _ensure_timezone_aware(const std::optional<DateTime>& date_obj) {
  if (!date_obj || date_obj->offset_minutes) return date_obj;
  DateTime aware = *date_obj;
  // Only the offset is set; the instant is not shifted. A value of 2024-03-01T00:00 without an
  // offset becomes midnight UTC, while one that already has an offset is returned unchanged by the
  // check above.
  aware.offset_minutes = 0;
  return aware;
}

std::optional<DateTime> _parse_github_datetime(const json::value* date) {
  // The pointer may be null because callers pass the result of if_contains directly, so a missing
  // key, a JSON null and an empty string all mean no date.
  if (!date || date->is_null() || (date->is_string() && date->get_string().empty()))
    return std::nullopt;
  std::string text = date->is_string() ? std::string(date->get_string()) : json::serialize(*date);
  // 2024-03-05T10:00:00Z becomes 2024-03-05T10:00:00+00:00 before parsing. The replacement
  // contains no Z, so the inner loop ends.
  if (!text.empty() && text.back() == 'Z') {
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at))
      text.replace(at, 1, "+00:00");
  }
  try {
    return kivo::datetime::parse_iso8601(text);
  } catch (const std::exception& e) {
    // An unreadable timestamp becomes an absent date, which the range checks answer with false, so
    // one bad value does not end the scan.
    search_log()->warn("Failed to parse GitHub datetime: {}. Error: {}", text, e.what());
    return std::nullopt;
  }
}

namespace {
void check_comparable(const DateTime& x, const DateTime& y) {
  // Instants with and without an offset have no common reference, so mixing them throws instead of
  // giving a wrong order. In the pull-request pass the exception ends up in _get_pr_metrics, which
  // stops scanning that repository.
  if (x.offset_minutes.has_value() != y.offset_minutes.has_value())
    throw std::invalid_argument("can't compare offset-naive and offset-aware datetimes");
}
}  // namespace

bool _is_in_date_range(const std::optional<DateTime>& date_obj,
                       const std::optional<DateTime>& since_date,
                       const std::optional<DateTime>& until_date) {
  // Has to come before the comparability checks, which dereference all three values.
  if (!date_obj || !since_date || !until_date) return false;
  check_comparable(*date_obj, *since_date);
  check_comparable(*date_obj, *until_date);
  return since_date->instant <= date_obj->instant && date_obj->instant <= until_date->instant;
}

bool _is_before_date_range(const std::optional<DateTime>& date_obj,
                           const std::optional<DateTime>& since_date) {
  if (!date_obj || !since_date) return false;
  check_comparable(*date_obj, *since_date);
  // Strictly before, so a hit updated exactly at the start of the period does not end the scan.
  return date_obj->instant < since_date->instant;
}

ActivityCounts get_user_activity_counts(
    const GithubRestClient& github_client, const std::string& username,
    const std::optional<DateTime>& since, const std::optional<DateTime>& until,
    const std::optional<std::vector<GithubRepository>>& repositories) {
  // One context serves the whole loop, which makes the results sums over all repositories, not
  // figures per repository.
  ActivityContext context;
  context.username = username;
  context.since_date = since;
  context.until_date = until;
  // No list means the repositories are fetched here; a list that is present but empty is taken as
  // it is and leaves every count at 0.
  const std::vector<GithubRepository> repos =
      repositories ? *repositories : get_repository_objects(github_client);
  search_log()->info("Checking {} repositories for user activity", repos.size());
  for (const GithubRepository& repo : repos) {
    try {
      _get_commit_count(github_client, repo.full_name, context);
      _get_pr_metrics(github_client, repo.full_name, context);
      _get_issue_count(github_client, repo.full_name, context);
    } catch (const std::exception& e) {
      search_log()->error("Error processing repository {}: {}", repo.full_name, e.what());
    }
  }
  return context.get_counts();
}

std::variant<ContributionStats, std::string> search_contributors(
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const std::optional<std::vector<std::string>>& repositories, const std::string& name,
    const std::string& since, const std::string& until) {
  // The client copies nothing of the scheme; it lives for this call only.
  const GithubRestClient client(std::shared_ptr<const kivo::auth::AuthenticationScheme>(
      &auth_scheme, [](const kivo::auth::AuthenticationScheme*) {}));
  try {
    const std::optional<std::string> login = _lookup_user(client, name);
    if (!login || login->empty())
      return "Could not find GitHub user with name, username, or email: " + name +
             ". Please check the input and try again.";
    search_log()->info("Resolved input '{}' to GitHub username: {}", name, *login);

    // Fetched once and handed to both the counting and the active-repository pass, so the two work
    // on the same list.
    const std::vector<GithubRepository> repos = get_repository_objects(client, repositories);
    if (repositories && !repositories->empty()) {
      std::vector<std::string> names;
      for (const GithubRepository& repo : repos) names.push_back(text_of_name(repo));
      search_log()->info("Analyzing contributions in specified repositories: {}",
                         quoted_list(names));
    } else {
      search_log()->info("Analyzing contributions in all {} organization repositories",
                         DEFAULT_OWNER);
    }

    OptionalTime since_ts, until_ts;
    // Failures while reading the bounds are retyped as UnreadableBound, which lets the outer
    // handlers tell bad caller input from GitHub's errors.
    try {
      since_ts = convert_to_datetime(since);
      until_ts = convert_to_datetime(until);
      if (!since_ts) throw std::invalid_argument("period_start: a date-time is required");
      if (!until_ts) throw std::invalid_argument("period_end: a date-time is required");
    } catch (const std::exception& e) {
      throw UnreadableBound(e.what());
    }
    ContributionStats stats;
    stats.username = *login;
    stats.period_start = *since_ts;
    // Holds the end as it was read, while counting uses the extended one: for 2024-03-31 the
    // record keeps the start of that day although commits made later that day are counted.
    stats.period_end = *until_ts;

    // Counting runs through the last day of a date-only end.
    const OptionalTime count_until = end_of_day_if_date_only(until, until_ts);
    const ActivityCounts counts =
        get_user_activity_counts(client, *login, since_ts, count_until, repos);
    for (const auto& [kind, count] : counts) {
      // These labels must match the ones ActivityContext starts with and the counting helpers use;
      // a label changed in one place only would leave its total at 0.
      if (kind == "Commit") stats.total_commits = count;
      if (kind == "PullRequest") stats.total_prs_created = count;
      if (kind == "PullRequestMerged") stats.total_prs_merged = count;
      if (kind == "Issue") stats.total_issues_created = count;
    }
    stats.repositories = _get_active_repositories(client, repos, *login, since_ts, count_until);
    stats.total_repositories = static_cast<std::int64_t>(stats.repositories.size());

    // The caller's input stands in when the profile has no usable name or can't be fetched, so a
    // failure at this last step does not lose the finished counts.
    std::string display_name = name;
    try {
      const json::object user = client.get_user(*login);
      const json::value* user_name = user.if_contains("name");
      if (user_name && user_name->is_string() && !user_name->get_string().empty())
        display_name = std::string(user_name->get_string());
    } catch (const std::exception& e) {
      search_log()->warn("Could not fetch user display name: {}", e.what());
    }
    stats.user_display_name = display_name;
    return stats;
  } catch (const UnreadableBound& e) {
    search_log()->error("Error in contributions search: {}", e.what());
    // This handler must stay ahead of the std::exception one, which would also match
    // UnreadableBound and let it out without the prefix.
    throw std::invalid_argument(std::string("Error analyzing contributions: ") + e.what());
  } catch (const std::exception& e) {
    // GitHub's refusals and outages keep their own cause.
    search_log()->error("Error in contributions search: {}", e.what());
    // A bare throw passes on the original exception with its type, so callers can still catch
    // GithubStatusError and read its status.
    throw;
  }
}

}  // namespace kivo::github
