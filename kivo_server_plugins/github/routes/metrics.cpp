/*
 * Answers four GitHub metrics routes and declares their result types. Three handlers share one
 * path: build the auth scheme from the request headers, call a statistics helper, and let
 * statistics_response turn its data and status into the reply. The fourth fills in a default
 * period, collects per-user statistics through the cache, and runs each record through
 * exclude_breakdowns unless the request switches both exclusions off. The records declared near
 * the top describe results for declare_routes; no handler fills one, so changing them changes the
 * description and not the body sent.
 */
#include "kivo_server_plugins/github/routes/metrics.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/github/helper/contributions.h"
#include "kivo_server_plugins/github/helper/metrics.h"
#include "kivo_server_plugins/handler/http_response.h"
#include "platform/record/record.h"

namespace kivo::github::routes {

namespace json = boost::json;
using kivo::handler::ExposedDefaultHeaders;
using kivo::handler::HandlerResult;

namespace {

// What MCP clients see as the tools' descriptions.
constexpr const char* GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES_DOC =
    R"(Returns the commit activity of all contributors of a repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The commit activity of each contributor, with GitHub's status code.)";

constexpr const char* GET_COMMIT_ACTIVITY_DOC =
    R"(Returns the last year of commit activity grouped by `week`.

The days array is a group of commits per day, starting on `Sunday`.

Args:
    request: The request object.
    http_headers: The HTTP headers object.)";

constexpr const char* GET_WEEKLY_COMMIT_COUNTS_DOC =
    R"(Returns the weekly commit count of a repository.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The weekly commit counts, with GitHub's status code.)";

constexpr const char* GET_USER_CONTRIBUTION_STATISTICS_DOC =
    R"(Returns the contribution statistics of a user.

Args:
    request: The request object.
    http_headers: The HTTP headers object.

Returns:
    The contribution statistics of each user.)";

constexpr int HTTP_NO_CONTENT = 204;

// Takes the helper's result by value so the JSON can be moved out of it, while the status stays
// editable. A 204 becomes 200 and any other status is kept: 202 leaves as 202, 404 as 404.
HandlerResult statistics_response(StatisticsResult result) {
  auto [data, status] = std::move(result);
  if (status == HTTP_NO_CONTENT) status = 200;
  return std::make_shared<kivo::handler::JsonResponse>(std::move(data), status);
}

// The server's local date `days_back` days before now, as YYYY-MM-DD.
std::string local_date(int days_back) {
  // Whole 24-hour blocks are subtracted before the conversion to local time, so 7 takes off 168
  // hours and 0 gives today.
  const std::time_t moment = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::now() - std::chrono::hours(24 * days_back));
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would share one static buffer
  // between concurrent requests.
  localtime_r(&moment, &local);
  // YYYY-MM-DD takes ten characters plus the terminator, so 16 bytes hold it.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Tells nested values from plain ones; exclude_breakdowns uses it to decide which members of a
// breakdown entry to drop.
bool is_container(const json::value& v) { return v.is_object() || v.is_array(); }

// GitHub's statistics answers, as its published description has them.
struct ContributorWeek {
  // The member names double as the JSON keys. All four carry a default of 0, unlike the members of
  // the records below, which are marked required.
  std::int64_t w = 0;
  std::int64_t a = 0;
  std::int64_t d = 0;
  std::int64_t c = 0;
  static void describe(kivo::record::Binder<ContributorWeek>& b) {
    b.name("ContributorWeek").description("One week of a contributor's commits.");
    b.field("w", &ContributorWeek::w).default_value(0).description("Start of the week, Unix time");
    b.field("a", &ContributorWeek::a).default_value(0).description("Lines added");
    b.field("d", &ContributorWeek::d).default_value(0).description("Lines deleted");
    b.field("c", &ContributorWeek::c).default_value(0).description("Commits");
  }
};

// One contributor's entry in the answer, with its weeks nested as ContributorWeek records.
struct ContributorActivity {
  // Optional and yet required in describe: the key has to be present, but its value may be null.
  std::optional<json::object> author;
  std::int64_t total = 0;
  std::vector<ContributorWeek> weeks;
  static void describe(kivo::record::Binder<ContributorActivity>& b) {
    b.name("ContributorActivity").description("Contributor Activity");
    b.field("author", &ContributorActivity::author)
        .required()
        .description("The contributor, a GitHub user; null when GitHub does not know one");
    b.field("total", &ContributorActivity::total).required().description("Commits in total");
    b.field("weeks", &ContributorActivity::weeks).required().description("Commits per week");
  }
};

struct CommitActivity {
  // Position gives the weekday: index 0 is Sunday and index 6 is Saturday.
  std::vector<std::int64_t> days;
  std::int64_t total = 0;
  std::int64_t week = 0;
  static void describe(kivo::record::Binder<CommitActivity>& b) {
    b.name("CommitActivity").description("Commit Activity");
    b.field("days", &CommitActivity::days).required().description("Commits per day from Sunday");
    b.field("total", &CommitActivity::total).required().description("Commits in the week");
    b.field("week", &CommitActivity::week).required().description("Start of the week, Unix time");
  }
};

struct ParticipationStats {
  // The two lists run in parallel, one number per week, so the same index in both means the same
  // week.
  std::vector<std::int64_t> all;
  std::vector<std::int64_t> owner;
  static void describe(kivo::record::Binder<ParticipationStats>& b) {
    b.name("ParticipationStats").description("Participation Stats");
    b.field("all", &ParticipationStats::all).required().description("Everyone's weekly commits");
    b.field("owner", &ParticipationStats::owner)
        .required()
        .description("The owner's weekly commits");
  }
};

}  // namespace

// Binds each path and tool name to its handler, description and result type. Path and tool name
// are separate strings and may differ, as in get_weekly_commit_count and get_weekly_commit_counts,
// so renaming one does not rename the other.
void GithubMetricsRoutes::declare_routes(kivo::handler::RouteTable<GithubMetricsRoutes>& routes) {
  using G = GithubMetricsRoutes;
  using kivo::handler::type_of;
  // Null while GitHub computes the statistics, and for an empty repository.
  using Activities = std::optional<std::vector<ContributorActivity>>;
  // Names the handlers' two parameters in the order of their signatures; all four routes share the
  // list.
  const std::vector<kivo::handler::Param> params = {"request", "http_headers"};
  routes
      .post("/get_all_contributor_commit_activity", "get_all_contributor_commit_activities",
            GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES_DOC, &G::get_all_contributor_commit_activities,
            params)
      .result_type(type_of<Activities>());
  routes
      .post("/get_the_last_year_of_commit_activity", "get_commit_activity", GET_COMMIT_ACTIVITY_DOC,
            &G::get_commit_activity, params)
      .result_type(type_of<std::optional<std::vector<CommitActivity>>>());
  routes
      .post("/get_weekly_commit_count", "get_weekly_commit_counts", GET_WEEKLY_COMMIT_COUNTS_DOC,
            &G::get_weekly_commit_counts, params)
      .result_type(type_of<std::optional<ParticipationStats>>());
  // Declared as a plain map rather than an optional: this handler always builds an object, which
  // is empty when no user has statistics.
  routes
      .post("/get_user_contribution_statistics", "get_user_contribution_statistics",
            GET_USER_CONTRIBUTION_STATISTICS_DOC, &G::get_user_contribution_statistics, params)
      .result_type(kivo::handler::type_of<std::map<std::string, UserContributionStats>>());
}

HandlerResult GithubMetricsRoutes::get_all_contributor_commit_activities(
    const requests::BasicRepositoryRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  // The scheme is dereferenced in the helper call, so get_auth_scheme_ has to return a usable
  // pointer or throw. The local variable keeps it alive until the helper returns.
  const auto auth_scheme = get_auth_scheme_(http_headers);
  return statistics_response(
      get_all_contributor_commit_activity(request.owner, request.repo, *auth_scheme));
}

HandlerResult GithubMetricsRoutes::get_commit_activity(
    const requests::BasicRepositoryRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  return statistics_response(
      get_last_year_commit_activity(request.owner, request.repo, *auth_scheme));
}

HandlerResult GithubMetricsRoutes::get_weekly_commit_counts(
    const requests::BasicRepositoryRequest& request,
    const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  return statistics_response(get_weekly_commit_count(request.owner, request.repo, *auth_scheme));
}

HandlerResult GithubMetricsRoutes::get_user_contribution_statistics(
    const requests::StatisticsRequest& request, const ExposedDefaultHeaders& http_headers) const {
  const auto auth_scheme = get_auth_scheme_(http_headers);
  // An empty string counts as missing, just like an absent value. The two ends default separately:
  // with neither given on the 15th, the period runs from the 8th to the 15th; with just `since`
  // given, it runs from there to today.
  const std::string since =
      request.since && !request.since->empty() ? *request.since : local_date(7);
  const std::string until =
      request.until && !request.until->empty() ? *request.until : local_date(0);
  // Must come before the cache is dereferenced below. The other three handlers do not use the
  // cache and work without one.
  if (!cache_service_) throw std::logic_error("The GitHub metrics routes have no cache");

  // Stays default-constructed when the request names no user. Otherwise the visit copies whichever
  // alternative the request holds into the helper's own argument type.
  UsernameArgument username;
  if (request.username)
    std::visit([&username](const auto& given) { username = given; }, *request.username);
  const UserStatistics stats =
      get_user_statistics(*auth_scheme, *cache_service_, since, until, request.statistics,
                          request.organization, username);

  // The defaults differ: whole breakdowns stay and their detail goes. With neither flag given,
  // trimmed and detailed_exclusion_only are both true. With exclude_breakdown set,
  // detailed_exclusion_only is false whatever the other flag says, so breakdowns vanish entirely.
  // Both flags false sends the records untrimmed.
  const bool exclude_breakdown = request.exclude_breakdown.value_or(false);
  const bool exclude_detailed_breakdown = request.exclude_detailed_breakdown.value_or(true);
  const bool trimmed = exclude_breakdown || exclude_detailed_breakdown;
  const bool detailed_exclusion_only = exclude_detailed_breakdown && !exclude_breakdown;
  json::object out;
  for (const auto& [login, record] : stats) {
    json::value plain = kivo::handler::to_plain(record);
    out.emplace(login,
                trimmed ? exclude_breakdowns(plain, detailed_exclusion_only) : std::move(plain));
  }
  // The keys are user logins, which are data and not member names, so they must escape any
  // renaming of keys.
  return HandlerResult::verbatim_keys(std::move(out));
}

// Recurses through the value and builds a trimmed copy. In detailed mode {"breakdown":
// [{"commits": 3, "issue_numbers": [4, 5], "labels": {}}]} becomes {"breakdown": [{"commits": 3,
// "issue_numbers": []}]}; otherwise it becomes {}.
json::value GithubMetricsRoutes::exclude_breakdowns(const json::value& obj,
                                                    bool detailed_exclusion_only,
                                                    bool in_breakdown) {
  if (const auto* mapping = obj.if_object()) {
    json::object out;
    out.reserve(mapping->size());
    for (const auto& [key, value] : *mapping) {
      if (key == "breakdown") {
        // Without detailed mode nothing is emplaced, so the key disappears. With it, in_breakdown
        // turns true for everything below, including lists nested in an object.
        if (detailed_exclusion_only)
          out.emplace(key, exclude_breakdowns(value, detailed_exclusion_only, true));
      } else {
        out.emplace(key, exclude_breakdowns(value, detailed_exclusion_only, in_breakdown));
      }
    }
    return out;
  }
  const auto* list = obj.if_array();
  // Strings, numbers, booleans and null end the recursion and are copied as they are.
  if (!list) return obj;
  json::array out;
  out.reserve(list->size());
  // Entries of a breakdown list are filtered here without further recursion, so nothing nested
  // survives apart from the two number members.
  if (in_breakdown && detailed_exclusion_only) {
    for (const auto& item : *list) {
      if (const auto* entry = item.if_object()) {
        json::object kept;
        for (const auto& [key, value] : *entry) {
          const bool numbers = key == "pull_request_numbers" || key == "issue_numbers";
          // The key stays with an empty list, so readers still find the member. Other nested
          // values are skipped, and plain values are copied.
          if (numbers && value.is_array())
            kept.emplace(key, json::array());
          else if (!numbers && is_container(value))
            continue;
          else
            kept.emplace(key, value);
        }
        out.emplace_back(std::move(kept));
      } else if (!item.is_array()) {
        // Plain items stay in the list, while a list directly inside a breakdown list is dropped.
        out.push_back(item);
      }
    }
    return out;
  }
  // Outside a breakdown each item is trimmed by itself, so the list keeps its length and order.
  for (const auto& item : *list)
    out.push_back(exclude_breakdowns(item, detailed_exclusion_only, in_breakdown));
  return out;
}

}  // namespace kivo::github::routes
