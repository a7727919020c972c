/*
 * Lists the items of a GitHub organization's project, narrows them by a caller's filters and
 * answers with one page or with counts per field value. The task unpacks its arguments, obtains
 * the credentials through the parked token and passes the whole item list to the request step.
 * That list comes from the cache under the caller's key or else page by page from GraphQL, and it
 * is cached before filtering, so one entry can serve requests with different filters and pages.
 * Filtering comes before the rest, since totals, pages and summaries count what is left.
 */
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <variant>

#include <spdlog/logger.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/common/text/text.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/entities/plain_record.h"
#include "kivo_server_plugins/github/gql/query_support.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/tasks/search_support.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"
#include "platform/taskq/task.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;

std::shared_ptr<spdlog::logger> items_logger() {
  return kivo::log::named("kivo_server_plugins.github.tasks.get_list_project_items_task");
}

// The cursor is nullable because the first request has none. The operation spreads
// ProjectItemFragment without defining it, so it can only be sent together with the fragment, as
// PROJECT_ITEMS_QUERY does.
constexpr std::string_view GET_PROJECT_ITEMS_OPERATION = R"(
query GetProjectItems($org: String!, $number: Int!, $cursor: String) {
    organization(login: $org) {
        projectV2(number: $number) {
            items(first: 100, after: $cursor) {
                pageInfo {
                    hasNextPage
                    endCursor
                }
                nodes {
                    ...ProjectItemFragment
                }
            }
        }
    }
}
)";

using answer::object_member;

std::string bound_text(const std::optional<std::string>& bound) { return bound.value_or("None"); }

// YYYY-MM-DD of a date-time in its own zone.
std::string day_of(const kivo::datetime::DateTime& date) {
  // The offset is added before flooring to days, and a missing one counts as zero. An instant of
  // 2024-02-29 23:00 UTC with an offset of 120 minutes is 01:00 the next day and gives 2024-03-01.
  const auto wall = date.instant + std::chrono::minutes(date.offset_minutes.value_or(0));
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(wall)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

// Gives the text under which _summarize_items counts a value. Values with the same text fall into
// one count, so two date-times on the same day in their own zones are counted together, and fields
// without a value gather under "None".
std::string value_text(const GQLProjectItemTypedFieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if (!v.value) return "None";
        if constexpr (std::is_same_v<V, GQLProjectItemFieldNumberValue>)
          return summary_number_text(*v.value);
        else if constexpr (std::is_same_v<V, GQLProjectItemFieldDateValue>)
          return day_of(*v.value);
        else
          return *v.value;
      },
      value);
}

// The lambda spells out its reference return type, as a deduced one would return a copy and leave
// the outer reference dangling. The result refers into the given value and lives no longer than
// it.
const std::string& field_name_of(const GQLProjectItemTypedFieldValue& value) {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

json::value optional_text(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

// An absent key and a null both read as not set, while an empty text stays a set value. The
// difference matters for the status filter, which acts on an empty text too.
std::optional<std::string> text_member(const json::object& map, std::string_view key) {
  const json::value* v = map.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw std::invalid_argument("GetItemsFromProjectParameter " + std::string(key) +
                                " should be a valid string");
  return std::string(v->get_string());
}

}  // namespace

// The names bound here are also the keys that to_map writes and from_map reads, so a new field has
// to be added in all three places.
void GetItemsFromProjectParameter::describe(rec::Binder<GetItemsFromProjectParameter>& b) {
  using T = GetItemsFromProjectParameter;
  b.name("GetItemsFromProjectParameter").description("Get items from project parameter.");
  b.field("status", &T::status);
  b.field("type_", &T::type_);
  b.field("created_at_from", &T::created_at_from);
  b.field("created_at_to", &T::created_at_to);
  b.field("updated_at_from", &T::updated_at_from);
  b.field("updated_at_to", &T::updated_at_to);
  b.field("summarize", &T::summarize).default_value(false);
  b.field("callback_urls", &T::callback_urls);
}

// Writes every key, with null for what is not set, and from_map turns those nulls back into unset
// members. An unset URL list becomes null and an empty one becomes [], so the two stay distinct.
json::object GetItemsFromProjectParameter::to_map() const {
  json::value urls = nullptr;
  if (callback_urls) urls = json::array(callback_urls->begin(), callback_urls->end());
  return json::object{{"status", optional_text(status)},
                      {"type_", optional_text(type_)},
                      {"created_at_from", optional_text(created_at_from)},
                      {"created_at_to", optional_text(created_at_to)},
                      {"updated_at_from", optional_text(updated_at_from)},
                      {"updated_at_to", optional_text(updated_at_to)},
                      {"summarize", summarize},
                      {"callback_urls", std::move(urls)}};
}

// Keys it does not know are ignored, and an absent or null one leaves the member as a new record
// has it. A value of the wrong kind throws.
GetItemsFromProjectParameter GetItemsFromProjectParameter::from_map(const json::object& map) {
  GetItemsFromProjectParameter out;
  out.status = text_member(map, "status");
  out.type_ = text_member(map, "type_");
  out.created_at_from = text_member(map, "created_at_from");
  out.created_at_to = text_member(map, "created_at_to");
  out.updated_at_from = text_member(map, "updated_at_from");
  out.updated_at_to = text_member(map, "updated_at_to");
  if (const json::value* s = map.if_contains("summarize"); s && !s->is_null()) {
    if (!s->is_bool())
      throw std::invalid_argument("GetItemsFromProjectParameter summarize should be a boolean");
    out.summarize = s->get_bool();
  }
  if (const json::value* urls = map.if_contains("callback_urls"); urls && !urls->is_null()) {
    if (!urls->is_array())
      throw std::invalid_argument("GetItemsFromProjectParameter callback_urls should be a list");
    std::vector<std::string> list;
    for (const json::value& url : urls->get_array()) {
      if (!url.is_string())
        throw std::invalid_argument("GetItemsFromProjectParameter callback_urls holds a non-text");
      list.emplace_back(url.get_string());
    }
    out.callback_urls = std::move(list);
  }
  return out;
}

void ProjectSummaryField::describe(rec::Binder<ProjectSummaryField>& b) {
  b.name("ProjectSummaryField").description("Project summary field.");
  b.field("field_name", &ProjectSummaryField::field_name).required().description("Field name");
  b.field("summaries", &ProjectSummaryField::summaries).required().description("Dictionary value");
}

void ProjectSummary::describe(rec::Binder<ProjectSummary>& b) {
  b.name("ProjectSummary").description("Project summary.");
  b.field("total_items", &ProjectSummary::total_items)
      .required()
      .description("Total number of items in the project");
  b.field("summary_fields", &ProjectSummary::summary_fields)
      .required()
      .description("Summary fields");
}

json::object ProjectSummary::to_json() const { return rec::dump(*this).as_object(); }

const std::string& PROJECT_ITEMS_QUERY() {
  // Joined once on first use and kept, so the returned reference stays valid for later calls.
  static const std::string document =
      std::string(PROJECT_ITEM_FRAGMENT) + "\n\n" + std::string(GET_PROJECT_ITEMS_OPERATION);
  return document;
}

// The key alone decides which cached list is returned; organization and number are not compared
// with it. The caller therefore has to use a different key for each project. The list holds all
// items of the project, as the filters are applied later.
std::vector<ProjectItem> get_items_from_project_process(
    const std::string& organization, std::int64_t number,
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const std::string& key) {
  const auto log = items_logger();
  if (auto cached = kivo::common::read_cached(
          cache_service.get(key), "project item list", [](const json::value& list) {
            std::vector<ProjectItem> items;
            items.reserve(list.as_array().size());
            for (const json::value& entry : list.as_array())
              items.push_back(ProjectItem::from_dict(entry.as_object()));
            return items;
          })) {
    log->debug("Retrieved {} items from cache", cached->size());
    return std::move(*cached);
  }

  std::vector<ProjectItem> items;
  // A null cursor asks for the first page. Later passes change this one variable and keep the
  // organization and number.
  json::object variables{{"org", organization}, {"number", number}, {"cursor", nullptr}};
  // Declared outside the loop so that next_cursor is given the same set on each page.
  std::set<std::string> followed;
  for (;;) {
    const json::object data = query_github_gql(auth_scheme, PROJECT_ITEMS_QUERY(), variables);
    const json::object& connection =
        object_member(object_member(object_member(data, "organization"), "projectV2"), "items");
    for (const json::value& node : answer::array_member(connection, "nodes"))
      items.push_back(ProjectItem::from_github(answer::object_of(node, "a project item")));
    const auto next = gql_query::next_cursor(
        object_member(connection, "pageInfo"), followed,
        "the items of project " + std::to_string(number) + " of " + organization);
    if (!next) break;
    variables["cursor"] = *next;
  }

  // The text serialize_cache_data gives the list of dumps, written without building them.
  std::string dumped = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator is a comma and a space, to agree with the text serialize_cache_data writes.
    // Two items give "[{...}, {...}]" and an empty project gives "[]".
    if (i > 0) dumped += ", ";
    items[i].append_json(dumped);
  }
  dumped += ']';
  // Stored only after the last page, so an exception on the way leaves no partial list in the
  // cache.
  cache_service.set(key, dumped, GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS);
  log->debug("Retrieved {} items, cached in {}", items.size(), key);
  return items;
}

// Both bounds are inclusive, and an absent one does not limit. The comparison is on text, so it
// follows time only when bounds and timestamps share one layout, as "2024-05-01T00:00:00Z" sorts
// before "2024-05-02T00:00:00Z".
std::vector<ProjectItem> _filter_items_by_date(std::vector<ProjectItem> items,
                                               std::string_view date_field,
                                               const std::optional<std::string>& start_date,
                                               const std::optional<std::string>& end_date) {
  items_logger()->debug("Filtering items by '{}' with range: {} to {}", date_field,
                        bound_text(start_date), bound_text(end_date));
  std::vector<ProjectItem> out;
  for (ProjectItem& item : items) {
    const std::string* value = date_field == "created_at"   ? &item.created_at
                               : date_field == "updated_at" ? &item.updated_at
                                                            : nullptr;
    // A field name other than the two above drops every item, even when no bound is given.
    if (!value) continue;
    if (start_date && *value < *start_date) continue;
    if (end_date && *value > *end_date) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// Numbers within 0.01 of a whole one are written as that whole number, which lets near-equal
// values share a count: 2.995 gives "3", while 2.5 stays "2.5".
std::string summary_number_text(double value) {
  const double nearest = std::round(value);
  // The limit of 9.2e18 keeps the cast within the range of long long, and the finite test keeps
  // infinities and NaN away from it.
  if (std::isfinite(value) && std::fabs(value - nearest) < 0.01 && std::fabs(nearest) < 9.2e18) {
    return std::to_string(static_cast<long long>(nearest));
  }
  char out[64];
  const auto result = std::to_chars(out, out + sizeof out, value);
  std::string text(out, result.ptr);
  // Reached by whole numbers too large for the branch above when their shortest form has no
  // exponent: 2 to the power 63 gives "9223372036854775808.0". Infinities and NaN keep their plain
  // text.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Counts how often each value text occurs per field. Fields keep the order in which the items
// first show them, which is why the table is a vector searched in turn and not a map. Excluded
// names must match exactly. The total covers all items, including those without field values.
ProjectSummary _summarize_items(const std::vector<ProjectItem>& items,
                                const std::vector<std::string>& excluded_fields) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::int64_t>>>> table;
  for (const ProjectItem& item : items) {
    for (const GQLProjectItemTypedFieldValue& value : item.field_values) {
      const std::string& name = field_name_of(value);
      if (std::find(excluded_fields.begin(), excluded_fields.end(), name) != excluded_fields.end())
        continue;
      auto field = std::find_if(table.begin(), table.end(),
                                [&](const auto& entry) { return entry.first == name; });
      if (field == table.end()) field = table.insert(table.end(), {name, {}});
      const std::string text = value_text(value);
      auto count = std::find_if(field->second.begin(), field->second.end(),
                                [&](const auto& entry) { return entry.first == text; });
      if (count == field->second.end())
        field->second.emplace_back(text, 1);
      else
        ++count->second;
    }
  }
  ProjectSummary summary;
  summary.total_items = static_cast<std::int64_t>(items.size());
  for (auto& [name, counts] : table) {
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    ProjectSummaryField field;
    field.field_name = name;
    for (const auto& [text, count] : counts) field.summaries[text] = count;
    summary.summary_fields.push_back(std::move(field));
  }
  return summary;
}

// Filters by status, type and the two dates, then builds either a summary or one page. The page
// number counts from 1 and per_page must be positive, as it is a divisor.
boost::json::array process_items_from_project_request(std::vector<ProjectItem> items,
                                                      const GetItemsFromProjectParameter& parameter,
                                                      std::int64_t page, std::int64_t per_page) {
  using kivo::common::callback::CallbackResult;
  const std::function<CallbackResult()> operation = [&]() -> CallbackResult {
    const auto log = items_logger();
    // An empty status still filters and keeps only items whose own status is empty. An empty type,
    // tested below, means no filter. Both compare in lower case, so "done" finds "Done".
    if (parameter.status) {
      log->debug("Filtering by status: {}", *parameter.status);
      const std::string wanted = kivo::common::unicode_lower(*parameter.status);
      std::erase_if(items, [&](const ProjectItem& i) {
        return kivo::common::unicode_lower(i.status) != wanted;
      });
    }
    if (parameter.type_ && !parameter.type_->empty()) {
      log->debug("Filtering by type: {}", *parameter.type_);
      const std::string wanted = kivo::common::unicode_lower(*parameter.type_);
      std::erase_if(items, [&](const ProjectItem& i) {
        return kivo::common::unicode_lower(i.type) != wanted;
      });
    }
    items = _filter_items_by_date(std::move(items), "created_at", parameter.created_at_from,
                                  parameter.created_at_to);
    items = _filter_items_by_date(std::move(items), "updated_at", parameter.updated_at_from,
                                  parameter.updated_at_to);
    const auto total = static_cast<std::int64_t>(items.size());
    // Rounds up: 41 items at 20 per page give (41 + 19) / 20 = 3 pages, and no items give 0.
    const std::int64_t total_page = (total + per_page - 1) / per_page;
    json::value data;
    if (parameter.summarize) {
      // The summary covers all the filtered items, not just the requested page, though the paging
      // data below is still returned with it.
      data = _summarize_items(items).to_json();
    } else {
      log->debug("Pagination: {} total items, page {}, per_page {}", total, page, per_page);
      json::array page_items;
      // With 41 items and 20 per page, page 3 starts at 40 and holds one item. A page past the end
      // starts beyond the limit and gives an empty list.
      const std::int64_t start = (page - 1) * per_page;
      for (std::int64_t i = start; i < std::min(total, start + per_page); ++i)
        page_items.push_back(items[static_cast<std::size_t>(i)].model_dump());
      data = std::move(page_items);
    }
    // For page 3 of 3, has_next is false and has_prev true; for page 1 with no items, both are
    // false.
    json::object meta{{"page", page},
                      {"limit", per_page},
                      {"total", total},
                      {"total_page", total_page},
                      {"has_next", page < total_page},
                      {"has_prev", page > 1}};
    json::value urls = nullptr;
    if (parameter.callback_urls)
      urls = json::array(parameter.callback_urls->begin(), parameter.callback_urls->end());
    return CallbackResult{json::array{std::move(data), std::move(meta)}, std::move(urls)};
  };
  return kivo::common::callback::with_callbacks(operation)().as_array();
}

// Arguments are unpacked before the cache or GitHub is used, so a wrong count or kind fails first.
boost::json::value get_items_from_project_task(kivo::taskq::TaskContext& context,
                                               const boost::json::array& args) {
  if (args.size() != 7)
    throw std::invalid_argument("get_items_from_project_task takes 7 arguments");
  const std::string organization(args.at(0).as_string());
  const std::int64_t number = args.at(1).to_number<std::int64_t>();
  const std::string auth_schema_key(args.at(2).as_string());
  const std::string item_key(args.at(3).as_string());
  const GetItemsFromProjectParameter parameter =
      GetItemsFromProjectParameter::from_map(args.at(4).as_object());
  const std::int64_t page = args.at(5).to_number<std::int64_t>();
  const std::int64_t per_page = args.at(6).to_number<std::int64_t>();

  kivo_core::CacheService& cache = context.cache_service();
  // The parked token is looked up before the item cache, so this step also runs for a request that
  // the cached list can answer.
  const kivo::auth::BearerTokenAuthentication credentials(search::parked_token(
      cache, context.encryption_manager(), auth_schema_key, "project item listing"));
  std::vector<ProjectItem> items =
      get_items_from_project_process(organization, number, credentials, cache, item_key);
  return process_items_from_project_request(std::move(items), parameter, page, per_page);
}

}  // namespace kivo::github
