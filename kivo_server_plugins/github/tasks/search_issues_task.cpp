/*
 * Searches issues across repositories in two stages. fetch_repo_issues_data runs for one
 * repository: it recovers the token, reads issues and, on request, project details from the cache
 * or GitHub, and returns them with any error as a four-element array. process_repo_issues takes
 * those arrays, filters each by date and requested fields, then merges, sorts and summarises them.
 * Fetched lists are stored oldest first and without the until bound, so one cache entry serves
 * several windows and the filter can stop at the first record that is too new. A repository's
 * failure travels as text beside its empty result.
 */
#include "kivo_server_plugins/github/tasks/search_issues_task.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <spdlog/logger.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/gql/fragments/issue_project_details.h"
#include "kivo_server_plugins/github/gql/issue.h"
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

// to_string uses the enumerator's numeric value as an index into these tables, so the order of the
// texts must follow the order of the enumerators. The same tables serve the reverse lookup and the
// record descriptions at the end.
constexpr std::array<std::string_view, 3> ISSUE_STATE_TEXTS = {"open", "closed", "all"};
constexpr std::array<std::string_view, 3> ISSUE_ORDER_TEXTS = {"created", "updated", "comments"};
constexpr std::array<std::string_view, 15> ISSUE_FIELD_TEXTS = {
    "repository", "number",    "title",      "creator",    "body",
    "state",      "url",       "labels",     "milestone",  "comments",
    "assignee",   "assignees", "created_at", "updated_at", "project_details"};

}  // namespace

std::string_view to_string(IssueState value) {
  return ISSUE_STATE_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view to_string(IssueOrderBy value) {
  return ISSUE_ORDER_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view to_string(IssueFields value) {
  return ISSUE_FIELD_TEXTS[static_cast<std::size_t>(value)];
}
std::optional<IssueState> issue_state_from(std::string_view text) {
  return enum_texts::member_of_text<IssueState>(ISSUE_STATE_TEXTS, text);
}
std::optional<IssueOrderBy> issue_order_by_from(std::string_view text) {
  return enum_texts::member_of_text<IssueOrderBy>(ISSUE_ORDER_TEXTS, text);
}
std::optional<IssueFields> issue_field_from(std::string_view text) {
  return enum_texts::member_of_text<IssueFields>(ISSUE_FIELD_TEXTS, text);
}

// Built once, on first use, and shared afterwards. The order differs from the enum table in one
// place: positions 10 and 11 are exchanged.
const std::vector<std::string>& CORE_FIELDS() {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> out(ISSUE_FIELD_TEXTS.begin(), ISSUE_FIELD_TEXTS.end());
    std::swap(out[10], out[11]);  // assignees before assignee
    return out;
  }();
  return fields;
}

namespace issue_search {

namespace json = boost::json;
using search::copy_member;

namespace {
std::shared_ptr<spdlog::logger> issues_logger() {
  return kivo::log::named("kivo_server_plugins.github.tasks.search_issues_task");
}
}  // namespace

// Reduces GitHub's issue to the members a search can return. The names must match
// ISSUE_FIELD_TEXTS, because extract() looks requested fields up in this record by those names.
// project_details is left out, since it comes from another query and has its own cache entry.
json::object _extract_cacheable_issue_fields(const json::object& raw,
                                             const std::string& repository) {
  json::object record;
  record["repository"] = repository;
  record["number"] = copy_member(raw, "number");
  record["title"] = copy_member(raw, "title");
  record["creator"] = search::object_text(raw, "user", "login");
  record["body"] = copy_member(raw, "body");
  record["state"] = copy_member(raw, "state");
  record["url"] = copy_member(raw, "html_url");
  record["labels"] = search::list_texts(raw, "labels", "name");
  record["milestone"] = search::object_text(raw, "milestone", "title");
  record["comments"] = copy_member(raw, "comments");
  record["assignee"] = search::object_text(raw, "assignee", "login");
  record["assignees"] = search::list_texts(raw, "assignees", "login");
  record["created_at"] = copy_member(raw, "created_at");
  record["updated_at"] = copy_member(raw, "updated_at");
  return record;
}

// Dropping "until" lets requests that differ only in their end date share one fetched list; the
// bound is applied later in _filter_issue. The sort is forced to created, ascending, whatever the
// caller asked, because the early stop there depends on it. The caller's own order is applied
// after the join.
json::object _get_fetch_repo_parameters(const json::object& parameters) {
  json::object out;
  for (const auto& member : parameters)
    if (member.key() != "until") out[member.key()] = member.value();
  out["sort"] = "created";
  out["direction"] = "asc";
  return out;
}

// Works on the fetch parameters rather than the caller's, so two requests with until 2024-03-01
// and 2024-04-01 and otherwise equal parameters give the same text and hence the same cache key.
std::string fetch_parameters_text(const json::object& parameters) {
  return kivo::common::write_ascii_json(
      search::digest_form(_get_fetch_repo_parameters(parameters)));
}

// The token digest is part of the key, so lists fetched under different tokens stay apart. The
// parameters enter as a hash, which keeps the key's length independent of theirs.
std::string create_search_issue_key(const std::string& encrypted_token,
                                    const std::string& repository, const json::object& parameters) {
  return kivo_core::CacheService::build_key(
      {GITHUB_ISSUES_CACHE_KEY, "search_issue_repo_issue", encrypted_token, repository,
       search::sha512_hex(fetch_parameters_text(parameters))});
}

// Holds no search parameters: the details are fetched for the whole repository, so one entry
// serves every window and sort.
std::string create_search_issue_project_details_key(const std::string& encrypted_token,
                                                    const std::string& repository) {
  return kivo_core::CacheService::build_key(
      {GITHUB_ISSUES_CACHE_KEY, "search_issue_repo_project_details", encrypted_token, repository});
}

// Returns the records and no error, or an empty list and the error text; standard exceptions do
// not leave this function. The cache is written only after the listing has run to its end, so a
// failure on a later page leaves no partial list behind.
std::pair<json::array, std::optional<std::string>> _get_repository_issues(
    const GithubRestClient& github, kivo_core::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository,
    const json::object& parameters) {
  try {
    const std::string key = create_search_issue_key(encrypted_token, repository, parameters);
    if (auto hit = kivo::common::read_cached(cache.get(key), "issue list", search::record_list))
      return {std::move(*hit), std::nullopt};
    // An unknown repository fails here like any other failure: reported, nothing cached.
    github.get_repo(repository);
    json::array issues;
    github.list_issues(repository, search::listing_query(_get_fetch_repo_parameters(parameters)),
                       [&](const json::object& raw) {
                         // GitHub's issue listing also returns pull requests, which carry this
                         // member, so they are skipped here.
                         if (raw.contains("pull_request")) return;
                         issues.push_back(_extract_cacheable_issue_fields(raw, repository));
                       });
    cache.set(key, kivo::common::serialize_cache_data(json::value(issues)),
              GITHUB_ISSUES_DEFAULT_TTL);
    return {std::move(issues), std::nullopt};
  } catch (const std::exception& e) {
    issues_logger()->error("Error retrieving issues for {}: {}", repository, e.what());
    return {json::array(), std::string(e.what())};
  }
}

// Follows the same pattern as the issue fetch, with an object keyed by the issue number as text.
// For example, issue 42 is stored under "42", with null when the record has no project details.
std::pair<json::object, std::optional<std::string>> _get_repository_issues_project_details(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository) {
  try {
    const std::string key = create_search_issue_project_details_key(encrypted_token, repository);
    if (auto hit = kivo::common::read_cached(cache.get(key), "issue project details",
                                             search::project_details))
      return {std::move(*hit), std::nullopt};
    const auto [owner, name] = search::split_repository(repository);
    json::object details;
    for (const auto& record : gql_get_all_issues_project_details(auth_scheme, owner, name)) {
      // An empty entry has no number to file it under, so it is passed over.
      if (!record) continue;
      details[std::to_string(record->number)] = record->project_details
                                                    ? kivo::record::dump(*record->project_details)
                                                    : json::value(nullptr);
    }
    cache.set(key, kivo::common::serialize_cache_data(json::value(details)),
              GITHUB_ISSUES_DEFAULT_TTL);
    return {std::move(details), std::nullopt};
  } catch (const std::exception& e) {
    issues_logger()->error("Error getting project details for {}: {}", repository, e.what());
    return {json::object(), std::string(e.what())};
  }
}

namespace {

// The requested fields worked out once per join: each distinct name in request order and what
// it takes from a cached record; names grouped by length for the one pass over a record.
class FieldPlan {
 public:
  // MEMBER and NUMBER are both copied from the cached record, PROJECT_DETAILS is looked up by
  // issue number in the separate details object, and NONE marks an unknown name, which is answered
  // with null.
  enum class Kind { MEMBER, NUMBER, PROJECT_DETAILS, NONE };
  struct Field {
    // A view into the caller's field list, not a copy: the vector given to the constructor must
    // outlive the plan and stay unchanged.
    std::string_view name;
    Kind kind;
  };

  explicit FieldPlan(const std::vector<std::string>& fields) {
    for (const std::string& field : fields) {
      // A repeated name keeps its first position. The linear search is enough for a short field
      // list, and extract() can then rely on each output name occurring once.
      if (std::any_of(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return f.name == field; }))
        continue;
      const Kind kind = field == "project_details" ? Kind::PROJECT_DETAILS
                        : field == "number"        ? Kind::NUMBER
                        : issue_field_from(field)  ? Kind::MEMBER
                                                   : Kind::NONE;
      fields_.push_back({field, kind});
    }
    // Only names read from the record enter the length index. Example: {"title", "state",
    // "number"} puts slots 0 and 1 under length 5 and slot 2 under length 6, so a record key of
    // length 6 is compared with one name only.
    for (std::size_t slot = 0; slot < fields_.size(); ++slot)
      if (fields_[slot].kind == Kind::MEMBER || fields_[slot].kind == Kind::NUMBER) {
        const std::size_t length = fields_[slot].name.size();
        if (by_length_.size() <= length) by_length_.resize(length + 1);
        by_length_[length].push_back(slot);
      }
  }
  std::size_t size() const { return fields_.size(); }
  const Field& operator[](std::size_t slot) const { return fields_[slot]; }
  // The slot that reads the member `key`, or size().
  std::size_t slot_of(std::string_view key) const {
    // A key longer than every planned name has no bucket; returning size() means "not requested",
    // and this check also keeps the index below in range.
    if (key.size() >= by_length_.size()) return fields_.size();
    for (const std::size_t slot : by_length_[key.size()])
      if (fields_[slot].name == key) return slot;
    return fields_.size();
  }

 private:
  std::vector<Field> fields_;
  std::vector<std::vector<std::size_t>> by_length_;
};

// Builds one output record in request order. The first pass notes where each wanted member sits
// and the second writes the slots, so the output order does not depend on the record's order, and
// a member the record lacks becomes null.
json::object extract(const json::object& issue, const json::object& project_details,
                     const FieldPlan& plan, const json::storage_ptr& storage) {
  // One pass over the record finds every member the plan reads.
  const json::value* found[32] = {};
  std::vector<const json::value*> more;
  const json::value** members = found;
  // Up to 32 distinct fields fit the array on the stack, which spares an allocation per record; a
  // longer plan switches to the vector.
  if (plan.size() > 32) {
    more.assign(plan.size(), nullptr);
    members = more.data();
  }
  for (const json::key_value_pair& member : issue) {
    const std::size_t slot = plan.slot_of(member.key());
    if (slot < plan.size()) members[slot] = &member.value();
  }
  json::object out(plan.size(), storage);
  for (std::size_t slot = 0; slot < plan.size(); ++slot) {
    const FieldPlan::Field& field = plan[slot];
    switch (field.kind) {
      case FieldPlan::Kind::PROJECT_DETAILS: {
        // Read from the record itself and not from the plan, so project details are found even
        // when "number" was not requested.
        const json::value* number = issue.if_contains("number");
        out.emplace(field.name, project_details.empty() || !number
                                    ? json::value(nullptr)
                                    : search::project_details_of(project_details, *number));
        break;
      }
      case FieldPlan::Kind::MEMBER:
      case FieldPlan::Kind::NUMBER:
        out.emplace(field.name, members[slot] ? *members[slot] : json::value(nullptr));
        break;
      case FieldPlan::Kind::NONE:
        out.emplace(field.name, nullptr);
        break;
    }
  }
  return out;
}

}  // namespace

// Builds a plan for a single record. For many records _filter_issue is cheaper, as it builds the
// plan once.
json::object _extract_issue_data(const json::object& issue, const json::object& project_details,
                                 const std::vector<std::string>& fields) {
  return extract(issue, project_details, FieldPlan(fields), {});
}

// Expects `issues` in ascending created_at order, as the fetch stores them: at the first record
// later than `until` the loop ends and the rest is not looked at. Records before `since` are
// skipped one by one.
json::array _filter_issue(const json::array& issues, const std::string& repository,
                          const std::vector<std::string>& fields,
                          const json::object& project_details,
                          const std::optional<kivo::datetime::DateTime>& since,
                          const std::optional<kivo::datetime::DateTime>& until,
                          json::storage_ptr storage) {
  // Widens `until` to the end of its day, so the raw bounds must not be used in the comparisons
  // below.
  const auto [since_at, until_at] = _prepare_date_filters(since, until);
  const auto log = issues_logger();
  const FieldPlan plan(fields);
  json::array out(storage);
  out.reserve(issues.size());
  std::size_t count = 0;
  for (const json::value& entry : issues) {
    ++count;
    if (count % 50 == 0) log->info("Checking {} issues from repo {} so far", count, repository);
    // Every entry must be an object; as_object throws otherwise, and this line is outside the try
    // that guards the extraction.
    const json::object& issue = entry.as_object();
    // GitHub's own timestamps are read here at once; anything else takes the general readers.
    const json::value* created = issue.if_contains("created_at");
    const auto at =
        created && created->is_string() ? github_utc_instant(created->get_string()) : std::nullopt;
    // With bounds 2024-03-01 and 2024-03-05, a record of 2024-02-28 is skipped, one of
    // 2024-03-05T18:00:00Z is kept, and one of 2024-03-06T00:00:00Z ends the loop.
    if (at) {
      if (until_at && *at > until_at->instant) {
        log->info("Breaking early after {} issues (reached until date)", count);
        break;
      }
      if ((since_at && *at < since_at->instant) || (until_at && *at > until_at->instant)) continue;
    } else {
      if (until_at && _should_break_early(issue, true, until_at)) {
        log->info("Breaking early after {} issues (reached until date)", count);
        break;
      }
      // A record without a readable date neither ends the loop nor is refused, so it stays in the
      // result.
      if (!_passes_date_filters(issue, since_at, until_at)) continue;
    }
    // A record that fails to convert is logged and left out, and the others still go through.
    try {
      out.push_back(extract(issue, project_details, plan, storage));
    } catch (const std::exception& e) {
      log->error("Error processing issue {}: {}", json::serialize(issue), e.what());
    }
  }
  return out;
}

// Sorts in place and returns the same array. Only "updated" selects updated_at and only "desc"
// reverses; any other text, or none, means created_at ascending. Dates are compared as text, which
// matches time order for GitHub's fixed-width UTC form. A record without the date has an empty
// key, so it comes first ascending and last descending.
json::array& _sort_search_issues(json::array& all_issues, const std::optional<std::string>& sort,
                                 const std::optional<std::string>& direction) {
  const std::string_view member = sort == "updated" ? "updated_at" : "created_at";
  const bool descending = direction == "desc";
  const auto key = [&](const json::value& record) -> std::string_view {
    const json::object* o = record.if_object();
    const json::value* v = o ? o->if_contains(member) : nullptr;
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  // Keys read once: a comparison then looks nothing up.
  std::vector<std::pair<std::string_view, std::size_t>> order;
  // The keys are views into the records' own strings, so no record may be moved until the sort is
  // done.
  order.reserve(all_issues.size());
  for (std::size_t i = 0; i < all_issues.size(); ++i) order.emplace_back(key(all_issues[i]), i);
  // Swapping the operands, instead of reversing the result, keeps records with equal dates in
  // their joined order in both directions.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return descending ? b.first < a.first : a.first < b.first;
  });
  // Uses the same storage as the source, which lets Boost.JSON move each record over instead of
  // copying it deeply.
  json::array sorted(all_issues.storage());
  sorted.reserve(all_issues.size());
  for (const auto& entry : order) sorted.push_back(std::move(all_issues[entry.second]));
  all_issues = std::move(sorted);
  return all_issues;
}

// The total and the summaries are taken before the list is cut or moved away, so they cover all
// matches: 12 issues with `summarize` give a total of 12 and 5 listed. Five or fewer are listed
// whole.
json::object _create_search_issue_return_result(const json::array& repositories,
                                                json::array all_issues,
                                                const std::vector<std::string>& fields,
                                                bool summarize) {
  json::object out(all_issues.storage());
  out["repositories"] = repositories;
  out["total_issues"] = all_issues.size();
  const auto has = [&](std::string_view f) {
    return std::find(fields.begin(), fields.end(), f) != fields.end();
  };
  // The records hold only the requested fields, so a summary makes sense only when its field was
  // asked for.
  if (has("creator")) out["creator_summary"] = count_items(all_issues, "creator");
  if (has("assignee")) out["assignee_summary"] = count_items(all_issues, "assignee");
  if (summarize && all_issues.size() > 5)
    out["issues"] = json::array(all_issues.begin(), all_issues.begin() + 5);
  else
    out["issues"] = std::move(all_issues);
  return out;
}

}  // namespace issue_search

namespace {
// Absent and null both mean not given; a value of another kind makes as_string throw.
std::optional<std::string> issue_parameter_text(const boost::json::object& map,
                                                std::string_view key) {
  const boost::json::value* v = map.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  return std::string(v->as_string());
}
}  // namespace

// Answers [repository, issues, project details, error or null], and process_repo_issues depends on
// this order. A missing argument throws, whereas a failed GitHub read is returned as text, so the
// join can still use the other repositories.
boost::json::value fetch_repo_issues_data(kivo::taskq::TaskContext& context,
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
        "fetch_repo_issues_data takes auth_key, encrypted_token, repository and parameters");
  kivo_core::CacheService& cache = context.cache_service();
  // The task arguments carry only the key under which the token is parked, plus a digest for the
  // cache keys; the token itself is obtained here.
  const std::string token = search::parked_token(
      cache, context.encryption_manager(), std::string(auth_key->as_string()), "issue search");
  const auto credentials = std::make_shared<kivo::auth::BearerTokenAuthentication>(token);
  const GithubRestClient github(credentials);
  const std::string repo(repository->as_string());
  const std::string token_digest(digest->as_string());
  std::pair<json::object, std::optional<std::string>> project{json::object(), std::nullopt};
  // An optional argument: when it is absent or not a boolean, the details query is skipped and the
  // details object stays empty.
  if (details && details->is_bool() && details->get_bool())
    project = issue_search::_get_repository_issues_project_details(*credentials, cache,
                                                                   token_digest, repo);
  auto [issues, error] = issue_search::_get_repository_issues(github, cache, token_digest, repo,
                                                              parameters->as_object());
  // One error is reported per repository. The issue listing's goes first, and the details error
  // shows only when the listing has none or an empty text.
  const std::optional<std::string>& reported = error && !error->empty() ? error : project.second;
  return json::array{json::string(repo), std::move(issues), std::move(project.first),
                     reported ? json::value(json::string(*reported)) : json::value(nullptr)};
}

// Joins the fetch results of all repositories into {"data", "meta"}. The work sits in a lambda
// because with_callbacks wraps it and needs the callback URLs next to the result. It is run before
// this function returns, so capturing the locals by reference is sound.
boost::json::value process_repo_issues(kivo::taskq::TaskContext&, const boost::json::array& args) {
  namespace json = boost::json;
  if (args.size() < 4 || args.size() > 5)
    throw std::invalid_argument(
        "process_repo_issues takes results, fields, parameters, summarize[, callback_urls]");
  const json::array& results = args[0].as_array();
  const std::vector<std::string> fields = search::field_texts(args[1]);
  const json::object& parameters = args[2].as_object();
  const bool summarize = args[3].is_bool() && args[3].get_bool();
  const json::value callback_urls = args.size() > 4 ? args[4] : json::value(nullptr);

  using kivo::common::callback::CallbackResult;
  const std::function<CallbackResult()> body = [&]() -> CallbackResult {
    const auto since = search::datetime_of(parameters.if_contains("since"));
    const auto until = search::datetime_of(parameters.if_contains("until"));
    // The result is built in one arena: its records are many small objects that live and die
    // together.
    const json::storage_ptr storage = search::result_storage();
    // These arrays use the same storage as the filtered records, so moving a record into `joined`
    // passes on its memory and does not copy it.
    json::array joined(storage);
    json::array repositories(storage);
    json::array errors(storage);
    for (const json::value& entry : results) {
      const search::RepositoryResult r = search::repository_result(entry);
      repositories.push_back(json::string(r.repository));
      for (json::value& record : issue_search::_filter_issue(
               *r.records, r.repository, fields, *r.project_details, since, until, storage))
        joined.push_back(std::move(record));
      // An error is collected and does not stop the loop: repositories that were read successfully
      // still deliver their records.
      if (r.error) errors.push_back(json::string(*r.error));
    }
    // Must follow the loop: each repository's records arrive ordered among themselves, but the
    // joined list is merely one block after another.
    issue_search::_sort_search_issues(joined, issue_parameter_text(parameters, "sort"),
                                      issue_parameter_text(parameters, "direction"));
    json::object shaped = issue_search::_create_search_issue_return_result(
        repositories, std::move(joined), fields, summarize);
    json::object meta(storage);
    meta["repositories"] = std::move(shaped["repositories"]);
    meta["total"] = shaped["total_issues"];
    // A summary that was not built becomes null, so `meta` has the same five members for every
    // request.
    meta["creator_summary"] =
        shaped.contains("creator_summary") ? shaped["creator_summary"] : json::value(nullptr);
    meta["assignee_summary"] =
        shaped.contains("assignee_summary") ? shaped["assignee_summary"] : json::value(nullptr);
    meta["errors"] = std::move(errors);
    json::object result(storage);
    result["data"] = std::move(shaped["issues"]);
    result["meta"] = std::move(meta);
    return CallbackResult{std::move(result), callback_urls};
  };
  return kivo::common::callback::with_callbacks(body)();
}

}  // namespace kivo::github

// Uses the same table as to_string and issue_state_from, so a new state needs its text added in
// one place only; the two descriptions below work alike.
void kivo::record::Describe<kivo::github::IssueState>::describe(
    kivo::record::EnumBinder<kivo::github::IssueState>& b) {
  kivo::github::enum_texts::describe_texts(b, "IssueState", kivo::github::ISSUE_STATE_TEXTS);
}
void kivo::record::Describe<kivo::github::IssueOrderBy>::describe(
    kivo::record::EnumBinder<kivo::github::IssueOrderBy>& b) {
  kivo::github::enum_texts::describe_texts(b, "IssueOrderBy", kivo::github::ISSUE_ORDER_TEXTS);
}
void kivo::record::Describe<kivo::github::IssueFields>::describe(
    kivo::record::EnumBinder<kivo::github::IssueFields>& b) {
  kivo::github::enum_texts::describe_texts(b, "IssueFields", kivo::github::ISSUE_FIELD_TEXTS);
}
