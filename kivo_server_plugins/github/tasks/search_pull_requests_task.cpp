/*
 * Searches pull requests in two stages, each a task body. The fetch stage takes one repository,
 * turns its whole listing into small records, caches them unfiltered and returns them with
 * optional project details and an error text. The join stage takes the fetch results of several
 * repositories, applies the caller's filters to the records, keeps the requested fields and builds
 * the data and meta result for the callback URLs. Both stages depend on the listing order: a
 * search with "merged" lists by last update, newest first, and the filter loop stops early on that
 * basis.
 */
#include "kivo_server_plugins/github/tasks/search_pull_requests_task.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <spdlog/logger.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/common/text/text.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/gql/pull_request.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "kivo_server_plugins/github/tasks/enum_texts.h"
#include "kivo_server_plugins/github/tasks/search_dates.h"
#include "kivo_server_plugins/github/tasks/search_support.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"
#include "platform/record/bind.h"
#include "platform/taskq/task.h"

namespace kivo::github {
namespace {

// The to_string overloads use the enumerator's numeric value as an index into these tables, so
// entries must stand in enumerator order. Inserting a text in the middle without the matching
// enumerator shifts the name of every later member.
constexpr std::array<std::string_view, 3> PR_STATE_TEXTS = {"open", "closed", "all"};
constexpr std::array<std::string_view, 4> PR_ORDER_TEXTS = {"created", "updated", "popularity",
                                                            "long-running"};
// These texts are also the member names of the cached record: _extract_pr_data copies a field by
// looking its text up in the record. A renamed entry needs the same rename in
// _extract_cacheable_pr_fields. "project_details" is the exception, as it comes from a separate
// map.
constexpr std::array<std::string_view, 16> PR_FIELD_TEXTS = {
    "repository", "number",    "title",      "author",         "body",     "state",
    "draft",      "url",       "labels",     "milestone",      "assignee", "assignees",
    "created_at", "merged_at", "updated_at", "project_details"};

}  // namespace

// The index is not range checked, here or in the two overloads below, so the value must be a
// declared enumerator and not an arbitrary cast integer.
std::string_view to_string(PrState value) {
  return PR_STATE_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view to_string(PrOrderBy value) {
  return PR_ORDER_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view to_string(PullRequestFields value) {
  return PR_FIELD_TEXTS[static_cast<std::size_t>(value)];
}
std::optional<PrState> pr_state_from(std::string_view text) {
  return enum_texts::member_of_text<PrState>(PR_STATE_TEXTS, text);
}
std::optional<PrOrderBy> pr_order_by_from(std::string_view text) {
  return enum_texts::member_of_text<PrOrderBy>(PR_ORDER_TEXTS, text);
}
std::optional<PullRequestFields> pull_request_field_from(std::string_view text) {
  return enum_texts::member_of_text<PullRequestFields>(PR_FIELD_TEXTS, text);
}

namespace pull_request_search {

namespace json = boost::json;
using kivo::datetime::DateTime;
using search::copy_member;

namespace {
std::shared_ptr<spdlog::logger> pulls_logger() {
  return kivo::log::named("kivo_server_plugins.github.tasks.search_pull_requests_task");
}
}  // namespace

// Builds the record that is cached and later read by the validate_ functions and _extract_pr_data,
// which see these member names and not GitHub's own. It fills each name in PR_FIELD_TEXTS except
// "project_details". Changing a member's shape here also affects how entries already in the cache
// are read.
json::object _extract_cacheable_pr_fields(const json::object& raw, const std::string& repository) {
  json::object record;
  record["repository"] = repository;
  record["number"] = copy_member(raw, "number");
  record["title"] = copy_member(raw, "title");
  // A null user is a deleted account: no author (an empty object has no login either).
  const json::value* user = raw.if_contains("user");
  if (!user || user->is_null()) {
    record["author"] = nullptr;
  } else {
    // A user that is neither null nor an object is rejected with an exception instead of being
    // stored as a pull request without an author.
    if (!user->is_object()) throw std::invalid_argument("'user' of a GitHub item is no object");
    record["author"] = copy_member(user->get_object(), "login");
  }
  record["body"] = copy_member(raw, "body");
  record["state"] = copy_member(raw, "state");
  // An absent "draft" is stored as false, so the record has the member in either case.
  const json::value* draft = raw.if_contains("draft");
  record["draft"] = draft ? *draft : json::value(false);
  // The record's "url" is the web page address; GitHub's own "url" member is the API address of
  // the item.
  record["url"] = copy_member(raw, "html_url");
  // Label objects are reduced to their names here, which is why validate_labels can compare the
  // entries as plain texts.
  record["labels"] = search::list_texts(raw, "labels", "name");
  record["milestone"] = search::object_text(raw, "milestone", "title");
  record["assignee"] = search::object_text(raw, "assignee", "login");
  record["assignees"] = search::list_texts(raw, "assignees", "login");
  record["created_at"] = copy_member(raw, "created_at");
  record["merged_at"] = copy_member(raw, "merged_at");
  record["updated_at"] = copy_member(raw, "updated_at");
  return record;
}

// Picks the parameters that shape the listing request. Author, labels, draft and dates are left
// out because they are applied to the records afterwards. For example, state "closed" with merged
// true and an author gives state "closed", sort "updated", direction "desc".
json::object _get_fetch_repo_parameters(const json::object& parameters) {
  json::object out;
  if (const json::value* state = parameters.if_contains("state"); state && !state->is_null())
    out["state"] = *state;
  // The presence of "merged" decides, not its value: false also lists by update time. The early
  // stop in _filter_pull_request needs this order together with the descending direction below.
  out["sort"] = parameters.contains("merged") ? "updated" : "created";
  out["direction"] = "desc";
  return out;
}

// Writes the fetch parameters with their keys sorted, so the digest does not depend on insertion
// order: direction, sort, then state if given.
std::string fetch_parameters_text(const json::object& parameters) {
  const json::object fetch = _get_fetch_repo_parameters(parameters);
  // The views point into the keys of the local fetch object, which must stay alive and unchanged
  // until the sorted copy is built.
  std::vector<std::string_view> keys;
  for (const auto& member : fetch) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  json::object sorted;
  for (const std::string_view key : keys) sorted[key] = search::digest_form(fetch.at(key));
  return kivo::common::write_ascii_json(sorted);
}

// Searches that differ only in author, labels, draft or dates get the same key and share one
// cached listing, because only the fetch parameters are digested. The encrypted token is part of
// the key, so a listing fetched with one token is not served for another.
std::string create_search_pull_request_key(const std::string& encrypted_token,
                                           const std::string& repository,
                                           const json::object& parameters) {
  return kivo_core::CacheService::build_key(
      {GITHUB_PULL_REQUESTS_CACHE_KEY, "search_pull_requests_repo_pull_requests", encrypted_token,
       repository, search::sha512_hex(fetch_parameters_text(parameters))});
}

// Takes no search parameters, since the project details are fetched for the whole repository
// whatever the filters are.
std::string create_search_pull_request_project_details_key(const std::string& encrypted_token,
                                                           const std::string& repository) {
  return kivo_core::CacheService::build_key({GITHUB_PULL_REQUESTS_CACHE_KEY,
                                             "search_pull_requests_repo_project_details",
                                             encrypted_token, repository});
}

// Returns the unfiltered records and an error text. A cache hit returns before any GitHub request.
// On an exception the result is an empty list plus the message, so one failing repository does not
// end the whole search, and the failure itself is not cached.
std::pair<json::array, std::optional<std::string>> _get_repository_pull_requests(
    const GithubRestClient& github, kivo_core::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository,
    const json::object& parameters) {
  try {
    const json::object fetch = _get_fetch_repo_parameters(parameters);
    const std::string key = create_search_pull_request_key(encrypted_token, repository, parameters);
    if (auto hit =
            kivo::common::read_cached(cache.get(key), "pull request list", search::record_list))
      return {std::move(*hit), std::nullopt};
    // The return value is not used; what matters is that an exception here ends the attempt before
    // the listing is requested.
    github.get_repo(repository);
    json::array pulls;
    github.list_pulls(repository, search::listing_query(fetch), [&](const json::object& raw) {
      pulls.push_back(_extract_cacheable_pr_fields(raw, repository));
    });
    // The cache gets a serialized copy, since the records themselves are moved to the caller on
    // return. This runs after the listing has completed, so a listing broken off by an exception
    // is not stored as if it were whole.
    cache.set(key, kivo::common::serialize_cache_data(json::value(pulls)),
              GITHUB_PULL_REQUESTS_DEFAULT_TTL);
    return {std::move(pulls), std::nullopt};
  } catch (const std::exception& e) {
    pulls_logger()->error("Error retrieving pull requests for {}: {}", repository, e.what());
    return {json::array(), std::string(e.what())};
  }
}

// Maps each pull request number, written as text, to its project details: number 42 is stored
// under "42", because JSON object keys are strings. Caching and error handling follow
// _get_repository_pull_requests, with an empty object on failure.
std::pair<json::object, std::optional<std::string>> _get_repository_prs_project_details(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository) {
  try {
    const std::string key =
        create_search_pull_request_project_details_key(encrypted_token, repository);
    if (auto hit = kivo::common::read_cached(cache.get(key), "pull request project details",
                                             search::project_details))
      return {std::move(*hit), std::nullopt};
    const auto [owner, name] = search::split_repository(repository);
    json::object details;
    for (const auto& record : gql_get_all_pull_request_project_details(auth_scheme, owner, name)) {
      // The query result can hold empty entries. They have no number to file them under and are
      // skipped, whereas a pull request without project details keeps its number with a null
      // value.
      if (!record) continue;
      details[std::to_string(record->number)] = record->project_details
                                                    ? kivo::record::dump(*record->project_details)
                                                    : json::value(nullptr);
    }
    cache.set(key, kivo::common::serialize_cache_data(json::value(details)),
              GITHUB_PULL_REQUESTS_DEFAULT_TTL);
    return {std::move(details), std::nullopt};
  } catch (const std::exception& e) {
    pulls_logger()->error("Error getting project details for {}: {}", repository, e.what());
    return {json::object(), std::string(e.what())};
  }
}

// Produces the output record with members in request order. Repeated names and names outside
// PR_FIELD_TEXTS are dropped without an error, so the fields "title", "title", "foo" give a record
// with only a title.
json::object _extract_pr_data(const json::object& pr, const json::object& project_details,
                              const std::vector<std::string>& fields) {
  const json::value number = copy_member(pr, "number");
  json::object out;
  for (const std::string& field : fields) {
    if (out.contains(field) || !pull_request_field_from(field)) continue;
    // The try block covers one field at a time. The right side of the assignment is evaluated
    // before out[field] creates the member, so a failed lookup leaves that field out of the record
    // and the remaining fields are still filled.
    try {
      if (field == "project_details")
        out[field] = search::project_details_of(project_details, number);
      else if (field == "number")
        out[field] = number;
      else
        out[field] = copy_member(pr, field);
    } catch (const std::exception& e) {
      pulls_logger()->warn("Could not extract field {}: {}", field, e.what());
    }
  }
  return out;
}

namespace {

// An absent key counts as false, the same as a present but falsy value. Callers that must tell the
// two apart test contains first.
bool filter_bool(const json::object& filters, std::string_view key) {
  const json::value* v = filters.if_contains(key);
  return v && search::truthy(v);
}

// Absent, null and non-string values all become the empty text, so they compare equal to one
// another in the author and label checks.
std::string lower_text(const json::value* v) {
  return v && v->is_string() ? kivo::common::unicode_lower(v->get_string()) : std::string();
}

// Gives the last update time, or nothing if the record has no such text. A trailing "Z" is
// rewritten as an explicit offset before parsing: "10:00:00Z" becomes "10:00:00+00:00". The search
// can resume at the same position because the inserted text contains no "Z".
std::optional<DateTime> updated_instant(const json::object& pr) {
  const json::value* updated = pr.if_contains("updated_at");
  if (!updated || !updated->is_string()) return std::nullopt;
  std::string text(updated->get_string());
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at))
    text.replace(at, 1, "+00:00");
  return _parse_github_datetime(json::value(text));
}

}  // namespace

// With the filter true, the record needs a non-null merge time; with false, it must have none.
// This and the other validators treat a present key as an active filter, so a null "merged" would
// act as false. _filter_pull_request removes nulls beforehand.
bool validate_merged_status(const json::object& raw_data, const json::object& filters) {
  if (!filters.contains("merged")) return true;
  const json::value* merged_at = raw_data.if_contains("merged_at");
  return filter_bool(filters, "merged") == (merged_at && !merged_at->is_null());
}

bool validate_draft_status(const json::object& raw_data, const json::object& filters) {
  if (!filters.contains("draft")) return true;
  return search::truthy(raw_data.if_contains("draft")) == filter_bool(filters, "draft");
}

// Compares in lower case, so "Alice" matches "alice"; the whole name must match, not a part of it.
bool validate_author(const json::object& raw_data, const json::object& filters) {
  const json::value* author = filters.if_contains("author");
  if (!author) return true;
  return lower_text(author) == lower_text(raw_data.if_contains("author"));
}

// One shared label is enough, regardless of case: wanted "bug" and "docs" accepts a record
// labelled "Bug" alone. An empty wanted list, or a value that is not a list, accepts nothing.
bool validate_labels(const json::object& raw_data, const json::object& filters) {
  const json::value* wanted = filters.if_contains("labels");
  if (!wanted) return true;
  std::set<std::string> labels;
  if (const json::value* own = raw_data.if_contains("labels"); own && own->is_array())
    for (const json::value& label : own->get_array()) labels.insert(lower_text(&label));
  if (!wanted->is_array()) return false;
  for (const json::value& label : wanted->get_array())
    if (labels.contains(lower_text(&label))) return true;
  return false;
}

// Checks the window against the merge time when "merged" is truthy, otherwise against the creation
// time. Both bounds are inclusive, as only times strictly outside them are refused. A record whose
// time cannot be read is logged and refused.
bool validate_date(const json::object& raw_data, const json::object& filters) {
  if (!filters.contains("since") && !filters.contains("until")) return true;
  try {
    const bool merged = filter_bool(filters, "merged");
    const json::value* stamp = raw_data.if_contains(merged ? "merged_at" : "created_at");
    const std::optional<DateTime> at =
        stamp ? _parse_github_datetime(*stamp) : std::optional<DateTime>();
    if (!at) {
      pulls_logger()->warn("Date parsing failed. Raw date: {}, Merged filter: {}",
                           stamp && stamp->is_string()  ? std::string(stamp->get_string())
                           : stamp && !stamp->is_null() ? json::serialize(*stamp)
                                                        : std::string("None"),
                           merged ? "True" : "False");
      return false;
    }
    const PullRequestWindow window = _prepare_date_filters(filters);
    if (window.since_date && at->instant < window.since_date->instant) return false;
    if (window.until_date && at->instant > window.until_date->instant) return false;
    return true;
  } catch (const std::exception& e) {
    pulls_logger()->warn("Unexpected error in date validation: {}. Raw data: {}, Filters: {}",
                         e.what(), json::serialize(raw_data), json::serialize(filters));
    return false;
  }
}

// Accepts a record only if every check passes; no filters at all accept everything. The date check
// comes last, so its parsing and its warnings are limited to records that passed the others.
bool _is_pr_valid(const json::object& pr, const json::object* filters) {
  if (!filters || filters->empty()) return true;
  return validate_merged_status(pr, *filters) && validate_draft_status(pr, *filters) &&
         validate_author(pr, *filters) && validate_labels(pr, *filters) &&
         validate_date(pr, *filters);
}

// Filters one repository's records in listing order and shapes those that pass. It relies on the
// order requested by _get_fetch_repo_parameters; handing it a differently sorted list together
// with "merged" would make the early stop lose matches.
json::array _filter_pull_request(const json::array& pulls, const std::vector<std::string>& fields,
                                 const json::object& project_details,
                                 const json::object& pr_filters) {
  // A null filter means not set. The validators test for presence, so nulls have to be gone before
  // they run.
  json::object filters;
  for (const auto& member : pr_filters)
    if (!member.value().is_null()) filters[member.key()] = member.value();
  const bool processing_merges = filters.contains("merged");
  std::optional<DateTime> since_date;
  // The check is on presence, so merged false needs a "since" too. Without it the exception leaves
  // this function and no partial list is returned.
  if (processing_merges) {
    if (!filters.contains("since"))
      throw std::invalid_argument("Merged filter requires a 'since' date");
    // Only "since" is passed on, as the lower bound alone decides when to stop; "until" is applied
    // to each record by validate_date.
    since_date = _prepare_date_filters(json::object{{"since", filters.at("since")}}).since_date;
  }
  const auto log = pulls_logger();
  json::array out;
  std::size_t count = 0;
  for (const json::value& entry : pulls) {
    ++count;
    if (count % 50 == 0) log->info("Processed {} PRs so far", count);
    const json::object& pr = entry.as_object();
    if (processing_merges) {
      // Listed by last update, newest first: nothing later can be in the window. A record
      // without a readable update time is examined like any other.
      const std::optional<DateTime> updated = updated_instant(pr);
      // A pull request is not created or merged after its last update, so an update before "since"
      // rules out this record and all older ones. With "since" on day 10 and updates on days 14,
      // 11, 9 and 8, the loop ends at day 9. An update exactly at "since" is still examined.
      if (updated && updated->instant < since_date->instant) break;
    }
    if (!_is_pr_valid(pr, &filters)) continue;
    out.push_back(_extract_pr_data(pr, project_details, fields));
  }
  return out;
}

// The total and the summaries are taken from the full list before it is shortened. With 12 pull
// requests and summarize set, total_prs is 12 and "prs" holds the first 5; with exactly 5, all are
// returned.
json::object _create_search_pull_request_return_result(const json::array& repositories,
                                                       const json::array& all_prs,
                                                       const std::vector<std::string>& fields,
                                                       bool summarize) {
  json::object out;
  out["repositories"] = repositories;
  out["total_prs"] = all_prs.size();
  const auto has = [&](std::string_view f) {
    return std::find(fields.begin(), fields.end(), f) != fields.end();
  };
  // The records carry only requested fields, so an author or assignee count is made only if that
  // field was asked for.
  if (has("author")) out["author_summary"] = count_items(all_prs, "author");
  if (has("assignee")) out["assignee_summary"] = count_items(all_prs, "assignee");
  if (summarize && all_prs.size() > 5)
    out["prs"] = json::array(all_prs.begin(), all_prs.begin() + 5);
  else
    out["prs"] = all_prs;
  return out;
}

}  // namespace pull_request_search

// Arguments can come by position or by name; the first four are required. The result is the array
// repository, records, project details, error, and the join stage reads it back through
// search::repository_result, so the order must stay in step with it.
boost::json::value fetch_repo_pull_requests_data(kivo::taskq::TaskContext& context,
                                                 const boost::json::array& args,
                                                 const boost::json::object& kwargs) {
  namespace json = boost::json;
  const json::value* auth_key = search::argument(args, kwargs, 0, "auth_key");
  const json::value* digest = search::argument(args, kwargs, 1, "encrypted_token");
  const json::value* repository = search::argument(args, kwargs, 2, "repository");
  const json::value* parameters = search::argument(args, kwargs, 3, "parameters");
  const json::value* details = search::argument(args, kwargs, 4, "query_project_details");
  if (!auth_key || !digest || !repository || !parameters)
    throw std::invalid_argument(
        "fetch_repo_pull_requests_data takes auth_key, encrypted_token, repository and "
        "parameters");
  kivo_core::CacheService& cache = context.cache_service();
  // This lookup is outside the try blocks of the two fetch helpers: an exception here fails the
  // task instead of becoming the error text in its result.
  const std::string token =
      search::parked_token(cache, context.encryption_manager(), std::string(auth_key->as_string()),
                           "pull-request search");
  const auto credentials = std::make_shared<kivo::auth::BearerTokenAuthentication>(token);
  const GithubRestClient github(credentials);
  const std::string repo(repository->as_string());
  const std::string token_digest(digest->as_string());
  std::pair<json::object, std::optional<std::string>> project{json::object(), std::nullopt};
  // Project details are fetched only for a boolean true; an absent or non-boolean value leaves the
  // empty object and no error.
  if (details && details->is_bool() && details->get_bool())
    project = pull_request_search::_get_repository_prs_project_details(*credentials, cache,
                                                                       token_digest, repo);
  auto [pulls, error] = pull_request_search::_get_repository_pull_requests(
      github, cache, token_digest, repo, parameters->as_object());
  // Only one error fits in the result. A non-empty listing error wins; otherwise the project
  // details error, if any, is reported, and the pull requests that were fetched still go along
  // with it.
  const std::optional<std::string>& reported = error && !error->empty() ? error : project.second;
  return json::array{json::string(repo), std::move(pulls), std::move(project.first),
                     reported ? json::value(json::string(*reported)) : json::value(nullptr)};
}

// Joins the fetch results into one search result. The argument checks up to the callback URLs run
// before with_callbacks is involved, while filtering and shaping run inside the body given to it.
boost::json::value process_repo_pull_requests(kivo::taskq::TaskContext&,
                                              const boost::json::array& args) {
  namespace json = boost::json;
  if (args.size() < 4 || args.size() > 5)
    throw std::invalid_argument(
        "process_repo_pull_requests takes results, fields, parameters, summarize[, "
        "callback_urls]");
  const json::array& results = args[0].as_array();
  const std::vector<std::string> fields = search::field_texts(args[1]);
  const json::object& parameters = args[2].as_object();
  const bool summarize = args[3].is_bool() && args[3].get_bool();
  const json::value callback_urls = args.size() > 4 ? args[4] : json::value(nullptr);

  using kivo::common::callback::CallbackResult;
  // The lambda captures locals by reference, so it has to run before this function returns, as the
  // immediate call at the end does.
  const std::function<CallbackResult()> body = [&]() -> CallbackResult {
    json::array joined;
    json::array repositories;
    json::array errors;
    // Records are appended repository by repository without sorting them together, so newest first
    // holds only within one repository, and a summarized result may show only the first
    // repository's entries. A repository that failed is still named in "repositories", with its
    // message in "errors".
    for (const json::value& entry : results) {
      const search::RepositoryResult r = search::repository_result(entry);
      repositories.push_back(json::string(r.repository));
      for (json::value& record : pull_request_search::_filter_pull_request(
               *r.records, fields, *r.project_details, parameters))
        joined.push_back(std::move(record));
      if (r.error) errors.push_back(json::string(*r.error));
    }
    json::object shaped = pull_request_search::_create_search_pull_request_return_result(
        repositories, joined, fields, summarize);
    json::object meta;
    meta["repositories"] = std::move(shaped["repositories"]);
    meta["total"] = shaped["total_prs"];
    // The meta member is present in either case: null when the field was not requested, the counts
    // otherwise.
    meta["author_summary"] =
        shaped.contains("author_summary") ? shaped["author_summary"] : json::value(nullptr);
    meta["assignee_summary"] =
        shaped.contains("assignee_summary") ? shaped["assignee_summary"] : json::value(nullptr);
    meta["errors"] = std::move(errors);
    json::object result;
    result["data"] = std::move(shaped["prs"]);
    result["meta"] = std::move(meta);
    return CallbackResult{std::move(result), callback_urls};
  };
  return kivo::common::callback::with_callbacks(body)();
}

}  // namespace kivo::github

// The three describe functions bind the same text tables that to_string uses, so record binding
// and the search code share one spelling for each member.
void kivo::record::Describe<kivo::github::PrState>::describe(
    kivo::record::EnumBinder<kivo::github::PrState>& b) {
  kivo::github::enum_texts::describe_texts(b, "PrState", kivo::github::PR_STATE_TEXTS);
}
void kivo::record::Describe<kivo::github::PrOrderBy>::describe(
    kivo::record::EnumBinder<kivo::github::PrOrderBy>& b) {
  kivo::github::enum_texts::describe_texts(b, "PrOrderBy", kivo::github::PR_ORDER_TEXTS);
}
void kivo::record::Describe<kivo::github::PullRequestFields>::describe(
    kivo::record::EnumBinder<kivo::github::PullRequestFields>& b) {
  kivo::github::enum_texts::describe_texts(b, "PullRequestFields", kivo::github::PR_FIELD_TEXTS);
}
