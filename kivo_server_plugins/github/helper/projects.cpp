/*
 * Reads and edits an organisation's GitHub projects, their items and their fields, with a cache in
 * front of the reads. Cache keys carry a digest of the token, so answers fetched under one token
 * are kept apart from those of another. The project list is fetched whole, cached and then sorted
 * for each call, while fields are cached per requested page. Item listings come from the cache,
 * are computed in place when no worker is available, or are queued as a task that gets the cache
 * key of the token instead of the token itself.
 */
#include "kivo_server_plugins/github/helper/projects.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <variant>

#include <spdlog/logger.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/common/text/text.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/issues.h"
#include "kivo_server_plugins/github/helper/pull_requests.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "kivo_server_plugins/github/tasks/get_list_project_items_task.h"
#include "platform/http_client/encoding.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/path_segment.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

std::shared_ptr<spdlog::logger> projects_logger() {
  return kivo::log::named("kivo_server_plugins.github.helper.projects");
}

// The path has no trailing slash; callers append "/" and an item id to address one item. Only the
// organization goes through path_segment(), since the number is written by std::to_string().
std::string item_path(const std::string& organization, std::int64_t project_number) {
  return "orgs/" + kivo_core::path_segment("organization", organization) + "/projectsV2/" +
         std::to_string(project_number) + "/items";
}

// An exception_ptr cannot be inspected directly, so it is rethrown here to reach its message. The
// pointer must not be null, which holds when it is taken inside a catch block.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A link value that names a page: a non-empty cursor or a page number.
bool has_link(const PageMap& pages, const char* rel) {
  const auto it = pages.find(rel);
  if (it == pages.end()) return false;
  if (const auto* text = std::get_if<std::string>(&it->second)) return !text->empty();
  return std::get<std::int64_t>(it->second) != 0;
}

// Only a non-empty text is a cursor. A numeric link gives nullopt here although has_link() accepts
// it, so has_next can be true while forwards_cursor is unset.
std::optional<std::string> cursor_of(const PageMap& pages, const char* rel) {
  const auto it = pages.find(rel);
  if (it == pages.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&it->second);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// Cursors are written as JSON strings and page numbers as integers, so that pages_from_json() can
// restore the same kind of value.
json::object pages_to_json(const PageMap& pages) {
  json::object out;
  for (const auto& [rel, value] : pages) {
    if (const auto* text = std::get_if<std::string>(&value))
      out[rel] = *text;
    else
      out[rel] = std::get<std::int64_t>(value);
  }
  return out;
}

// Reverses pages_to_json(). A missing or non-object value yields no links, and entries that are
// neither text nor integer are dropped.
PageMap pages_from_json(const json::value* stored) {
  PageMap pages;
  if (!stored || !stored->is_object()) return pages;
  for (const auto& [rel, value] : stored->get_object()) {
    if (value.is_string())
      pages.emplace(rel, std::string(value.get_string()));
    else if (value.is_int64())
      pages.emplace(rel, value.get_int64());
  }
  return pages;
}

// Fields are paged by cursor, so page and total_page are fixed at 1 and total counts just the
// fields at hand: 12 fields read with per_page 30 give limit 30 and total 12.
ProjectFieldsMeta field_meta(const json::array& fields, const PageMap& pages, long long per_page) {
  ProjectFieldsMeta meta;
  meta.page = 1;
  meta.limit = per_page;
  meta.total = static_cast<std::int64_t>(fields.size());
  meta.total_page = 1;
  meta.has_next = has_link(pages, "next");
  meta.has_prev = has_link(pages, "prev");
  meta.forwards_cursor = cursor_of(pages, "next");
  meta.backwards_cursor = cursor_of(pages, "prev");
  return meta;
}

// Accepts two stored shapes: a bare array of fields, which has no links and therefore no cursors,
// and the object written by cache_project_fields(). An object without a fields array is a hit with
// no fields; other JSON is a miss. The caller must pass the per_page that is part of the key,
// because it is echoed as the limit.
std::optional<std::pair<json::array, ProjectFieldsMeta>> get_cached_project_fields(
    kivo_core::CacheService& cache_service, const std::string& cache_key, long long per_page) {
  std::optional<json::value> cached = _get_cached_data(cache_service, cache_key, "project fields");
  if (!cached) return std::nullopt;
  json::array fields;
  PageMap pages;
  if (cached->is_array()) {
    fields = std::move(cached->get_array());
  } else if (cached->is_object()) {
    if (json::value* f = cached->get_object().if_contains("fields"); f && f->is_array())
      fields = std::move(f->get_array());
    pages = pages_from_json(cached->get_object().if_contains("pages"));
  } else {
    return std::nullopt;
  }
  // Built first because it reads the size of fields, which the next line moves away.
  ProjectFieldsMeta meta = field_meta(fields, pages, per_page);
  return std::pair{std::move(fields), std::move(meta)};
}

// The links are stored beside the fields because the cursors come from the response's links and
// could not be rebuilt from the fields on a later hit.
void cache_project_fields(kivo_core::CacheService& cache_service, const std::string& cache_key,
                          const json::array& fields, const PageMap& pages) {
  try {
    cache_service.set(
        cache_key,
        json::serialize(json::object{{"fields", fields}, {"pages", pages_to_json(pages)}}),
        GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS);
  } catch (...) {  // a lost cache write costs one more request later
  }
}

// Sort keys: all numbers or all texts; anything else (null, mixed kinds, other kinds) fails.
struct SortKey {
  // Selects which of the two members below is compared; the other keeps its default.
  bool text = false;
  double number = 0;
  std::string string;
};

// Turns one project into a comparable key. A missing field leaves the default, an empty text or 0,
// which sorts ahead of non-empty texts or positive numbers when ascending. A value that cannot be
// ordered throws, and _sort_projects() then gives the list back unsorted.
SortKey sort_key(const json::object& project, OrderByField order_by) {
  const auto kind = [](const json::value& v) -> std::string {
    if (v.is_null()) return "null";
    if (v.is_object()) return "object";
    if (v.is_array()) return "list";
    return "other";
  };
  SortKey key;
  switch (order_by) {
    case OrderByField::TITLE: {
      key.text = true;
      const json::value* title = project.if_contains("title");
      if (!title || is_empty(title)) return key;
      if (!title->is_string()) throw std::invalid_argument("a title that is not text");
      // Lower-casing makes the order ignore case; compared as they stand, "Zeta" would come before
      // "alpha".
      key.string = kivo::common::unicode_lower(title->get_string());
      return key;
    }
    // The texts are compared as they stand, which orders ISO 8601 timestamps of one format and
    // zone by time. A missing field is tolerated, but one that is present and null throws.
    case OrderByField::CREATED_AT:
    case OrderByField::UPDATED_AT: {
      key.text = true;
      const json::value* v = project.if_contains(to_string(order_by));
      if (!v) return key;
      if (!v->is_string())
        throw std::invalid_argument("a " + std::string(to_string(order_by)) + " of kind " +
                                    kind(*v) + " among texts");
      key.string = v->get_string();
      return key;
    }
    case OrderByField::NUMBER:
    default: {
      const json::value* v = project.if_contains("number");
      if (!v) return key;
      // A number given as text makes a text key. If the first project has a numeric key and
      // another a text one, _sort_projects() refuses the mix.
      if (v->is_string()) {
        key.text = true;
        key.string = v->get_string();
        return key;
      }
      if (v->is_bool()) {
        key.number = v->get_bool() ? 1 : 0;
        return key;
      }
      if (!v->is_number())
        throw std::invalid_argument("a number of kind " + kind(*v) + " among numbers");
      key.number = v->to_number<double>();
      return key;
    }
  }
}

}  // namespace

// A missing, empty, undecodable or failing entry is reported as nullopt alike, so callers simply
// fetch again. A stored JSON null is still a hit that holds null, which is why callers that need
// an array check the kind themselves.
std::optional<json::value> _get_cached_data(kivo_core::CacheService& cache_service,
                                            const std::string& cache_key,
                                            std::string_view data_type) {
  try {
    const std::optional<std::string> stored = cache_service.get(cache_key);
    if (!stored || stored->empty()) return std::nullopt;
    json::value decoded = json::parse(*stored);
    projects_logger()->debug("Retrieved {} from cache: {}", data_type, cache_key);
    return decoded;
  } catch (const std::exception& e) {
    projects_logger()->warn("Error retrieving {} from cache: {}", data_type, e.what());
    return std::nullopt;
  }
}

json::value get_project_item(const std::string& organization, std::int64_t project_number,
                             std::int64_t item_id,
                             const kivo::auth::AuthenticationScheme& auth_scheme,
                             kivo_core::CacheService* cache_service, bool force_new) {
  std::optional<std::string> key;
  // The key is built even under force_new, because the fresh answer is stored under it and
  // replaces the older entry.
  if (cache_service) {
    key = kivo_core::CacheService::build_key({GITHUB_PROJECTS_CACHE_KEY, "item_detail",
                                              organization, std::to_string(project_number),
                                              std::to_string(item_id), token_digest(auth_scheme)});
    if (!force_new) {
      if (std::optional<json::value> cached =
              _get_cached_data(*cache_service, *key, "project item"))
        return std::move(*cached);
    }
  }
  GithubAPIResponse response = send_request_to_github(
      auth_scheme, item_path(organization, project_number) + "/" + std::to_string(item_id), {}, {});
  if (cache_service && key) {
    try {
      cache_service->set(*key, json::serialize(response.data),
                         GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS);
    } catch (...) {  // the answer stands without its cache entry
    }
  }
  // The data is moved out only here, after the cache write has serialized it.
  return std::move(response.data);
}

// Projects refer to content by its id, not by its number within the repository, so the issue or
// pull request is read first to translate one into the other. The repository is looked up under
// the same organization. An unknown content type throws before a request is sent.
std::int64_t _get_issue_or_pull_request_id(const std::string& organization,
                                           const std::string& repository,
                                           std::int64_t content_number,
                                           const std::string& content_type,
                                           const kivo::auth::AuthenticationScheme& auth_scheme) {
  GithubAPIResponse response;
  if (content_type == "Issue")
    response = get_issue(organization, repository, content_number, auth_scheme);
  else if (content_type == "PullRequest")
    response = get_pull_request(organization, repository, content_number, auth_scheme);
  else
    throw std::invalid_argument("Invalid content type");
  const json::value* id =
      response.data.is_object() ? response.data.get_object().if_contains("id") : nullptr;
  // An answer that is not an object, lacks the id or holds a non-numeric one ends in the same
  // exception.
  if (!id || is_empty(id) || !id->is_number())
    throw std::invalid_argument("Issue or pull request not found");
  return id->to_number<std::int64_t>();
}

json::value add_item_to_project(const std::string& organization, std::int64_t project_number,
                                const std::string& repository, std::int64_t content_number,
                                const std::string& content_type,
                                const kivo::auth::AuthenticationScheme& auth_scheme) {
  // The lookup comes first: if it throws, nothing is posted. It also limits content_type to
  // "Issue" or "PullRequest", so the text can go into the body as it is.
  const std::int64_t id = _get_issue_or_pull_request_id(organization, repository, content_number,
                                                        content_type, auth_scheme);
  return send_request_to_github(auth_scheme, item_path(organization, project_number), {},
                                json::object{{"type", content_type}, {"id", id}}, "POST")
      .data;
}

json::value update_project_item(const std::string& organization, std::int64_t project_number,
                                std::int64_t item_id, const json::array& fields,
                                const kivo::auth::AuthenticationScheme& auth_scheme) {
  try {
    return send_request_to_github(
               auth_scheme, item_path(organization, project_number) + "/" + std::to_string(item_id),
               {}, json::object{{"fields", fields}}, "PATCH")
        .data;
  } catch (...) {
    // A catch-all handler has no exception object to name, so the message is recovered through
    // std::current_exception().
    projects_logger()->warn("Failed to update fields for item {}: {}", item_id,
                            error_text(std::current_exception()));
    // The bare throw passes on the original exception with its type, so the log line changes
    // nothing for the caller.
    throw;
  }
}

// Follows the "next" cursor from page to page and joins the results in the order GitHub gives
// them. Two guards keep the loop finite: a cap on requests and the set of cursors already
// followed.
json::array _fetch_all_projects(const kivo::auth::AuthenticationScheme& auth_scheme,
                                const std::string& organization,
                                const std::optional<std::string>& query) {
  const auto log = projects_logger();
  const std::string path =
      "orgs/" + kivo_core::path_segment("organization", organization) + "/projectsV2";
  json::array result;
  std::optional<std::string> cursor;
  std::set<std::string> followed;
  for (int requests = 0;; ++requests) {
    // Checked before sending, so at most MAX_LIST_REQUESTS requests go out. It throws instead of
    // returning what was gathered, because the caller would cache a cut list as the whole one.
    if (requests == MAX_LIST_REQUESTS)
      throw GithubPayloadError("The project list of " + organization + " did not end after " +
                               std::to_string(MAX_LIST_REQUESTS) + " requests");
    json::object params{{"per_page", MAXIMUM_ITEM_PER_PAGE}};
    if (query && !query->empty()) params["q"] = *query;
    if (cursor) params["after"] = *cursor;
    const GithubAPIResponse response = send_request_to_github(auth_scheme, path, params, {});
    const json::array& data = answer::array_of(response.data, "the projects");
    for (const json::value& project : data) result.push_back(project);
    log->debug("Fetched {} projects, total so far: {}", data.size(), result.size());
    const auto next = response.pages.find("next");
    // This listing is walked by cursor, so a "next" link that holds a page number ends it just as
    // a missing one does.
    if (next == response.pages.end() || !std::holds_alternative<std::string>(next->second)) break;
    cursor = std::get<std::string>(next->second);
    // insert() reports false for a cursor seen before. If the pages name A, B and then A again,
    // the third one throws before A is requested a second time.
    if (!followed.insert(*cursor).second)
      throw GithubPayloadError("GitHub named the project cursor " + *cursor +
                               " twice; the project list would never end");
  }
  log->info("Fetched total of {} projects", result.size());
  return result;
}

json::array _sort_projects(const json::array& projects, OrderByField order_by,
                           OrderByDirection direction) {
  // Number descending is taken as the order the list already has, so it is returned as it came and
  // its keys are not examined.
  if (order_by == OrderByField::NUMBER && direction == OrderByDirection::DESC) return projects;
  try {
    std::vector<std::pair<SortKey, std::size_t>> keyed;
    keyed.reserve(projects.size());
    // Each key is computed once and paired with its index, so sorting moves small pairs and not
    // whole JSON values.
    for (std::size_t i = 0; i < projects.size(); ++i) {
      // An entry that is not an object is sorted like an empty project instead of failing the
      // whole sort.
      static const json::object EMPTY;
      const json::object& p = projects[i].is_object() ? projects[i].get_object() : EMPTY;
      keyed.emplace_back(sort_key(p, order_by), i);
    }
    // Comparing with the first key is enough to prove that all are of one kind. The comparison
    // below relies on this, since it looks at the text flag of one side only.
    for (std::size_t i = 1; i < keyed.size(); ++i)
      if (keyed[i].first.text != keyed[0].first.text)
        throw std::invalid_argument("keys that mix numbers and texts");
    const auto less = [](const SortKey& a, const SortKey& b) {
      return a.text ? a.string < b.string : a.number < b.number;
    };
    // Descending swaps the arguments instead of reversing an ascending result, so equal keys keep
    // their incoming order both ways: 2a, 1, 2b becomes 2a, 2b, 1.
    if (direction == OrderByDirection::DESC)
      std::stable_sort(keyed.begin(), keyed.end(),
                       [&](const auto& a, const auto& b) { return less(b.first, a.first); });
    else
      std::stable_sort(keyed.begin(), keyed.end(),
                       [&](const auto& a, const auto& b) { return less(a.first, b.first); });
    json::array sorted;
    sorted.reserve(projects.size());
    for (const auto& [key, index] : keyed) sorted.push_back(projects[index]);
    return sorted;
  } catch (const std::exception& e) {
    // Sorting worked on keys and indexes only, so the input is still intact and can be returned.
    projects_logger()->warn("Error sorting projects: {}. Returning unsorted list.", e.what());
    return projects;
  }
}

std::pair<std::vector<Project>, ProjectListMeta> get_projects_list(
    const kivo::auth::AuthenticationScheme& auth_scheme, const std::string& organization,
    const GetProjectsListOptions& options) {
  const long long per_page = get_sanitized_per_page(options.per_page);
  const long long page = get_sanitized_page(options.page);
  try {
    // Page, page size and order are left out of the key because they are applied after the cache,
    // so one stored list serves requests that differ in them. The query is included because GitHub
    // filters by it.
    const std::string key = kivo_core::CacheService::build_key(
        {GITHUB_PROJECTS_CACHE_KEY, "list", organization + ":" + options.query.value_or(""),
         token_digest(auth_scheme)});
    json::array projects;
    bool have = false;
    if (!options.force_new && options.cache_service) {
      // An empty cached list is not accepted as a hit, so an organization without matching
      // projects is asked about again on each call.
      if (std::optional<json::value> cached =
              _get_cached_data(*options.cache_service, key, "projects list");
          cached && cached->is_array() && !cached->get_array().empty()) {
        projects = std::move(cached->get_array());
        have = true;
      }
    }
    if (!have) {
      projects_logger()->info("Fetching all projects for organization: {}", organization);
      projects = _fetch_all_projects(auth_scheme, organization, options.query);
      // force_new skips the read above but not this write, so a forced fetch also renews the entry
      // for later callers.
      if (options.cache_service) {
        try {
          options.cache_service->set(key, json::serialize(projects),
                                     GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS);
        } catch (...) {  // served without its cache entry
        }
      }
    }
    // The cache holds the fetched order; sorting happens here on each call, and from_dict()
    // receives the whole sorted list together with the page wanted.
    ProjectListResponse response = ProjectListResponse::from_dict(
        _sort_projects(projects, options.order_by, options.direction), per_page, page);
    return {std::move(response.data), response.meta};
  } catch (const std::exception& e) {
    projects_logger()->error("Error retrieving projects list: {}", e.what());
    throw;
  }
}

std::pair<json::array, ProjectFieldsMeta> list_project_fields(
    const std::string& organization, std::int64_t project_number,
    const kivo::auth::AuthenticationScheme& auth_scheme, const ListProjectFieldsOptions& options) {
  std::optional<std::string> key;
  if (options.cache_service) {
    // Page size and both cursors are in the key because each combination names a different slice.
    // A missing and an empty cursor share a key, which fits the request below, where neither is
    // sent.
    key = kivo_core::CacheService::build_key(
        {GITHUB_PROJECTS_CACHE_KEY, "fields", organization, std::to_string(project_number),
         std::to_string(options.per_page), options.before.value_or(""), options.after.value_or(""),
         token_digest(auth_scheme)});
    if (!options.force_new) {
      if (auto cached = get_cached_project_fields(*options.cache_service, *key, options.per_page))
        return std::move(*cached);
    }
  }
  const std::string path = "orgs/" + kivo_core::path_segment("organization", organization) +
                           "/projectsV2/" + std::to_string(project_number) + "/fields";
  json::object params{{"per_page", options.per_page}};
  if (options.before && !options.before->empty()) params["before"] = *options.before;
  if (options.after && !options.after->empty()) params["after"] = *options.after;
  try {
    GithubAPIResponse response = send_request_to_github(auth_scheme, path, params, {});
    json::array fields;
    // An answer that is not an array is treated as a page without fields.
    if (response.data.is_array()) fields = std::move(response.data.get_array());
    // The metadata and the cache entry both read fields, so they come before the move in the
    // return.
    ProjectFieldsMeta meta = field_meta(fields, response.pages, options.per_page);
    if (options.cache_service && key)
      cache_project_fields(*options.cache_service, *key, fields, response.pages);
    return {std::move(fields), std::move(meta)};
  } catch (const std::exception& e) {
    projects_logger()->warn("Failed to list fields for project {}/{}: {}", organization,
                            project_number, e.what());
    throw;
  }
}

void ProjectFieldsMeta::describe(kivo::record::Binder<ProjectFieldsMeta>& b) {
  // The paging fields come from the base's own description, so only the two cursors are bound
  // here.
  b.inherit<ProjectListMeta>()
      .name("ProjectFieldsMeta")
      .description("Metadata for a project field page, with the cursors of the pages next to it.");
  b.field("forwards_cursor", &ProjectFieldsMeta::forwards_cursor)
      .description("Cursor of the next page (the after value), or null.");
  b.field("backwards_cursor", &ProjectFieldsMeta::backwards_cursor)
      .description("Cursor of the previous page (the before value), or null.");
}

// Answers from cached items, by computing them in this process, or through a queued task. The pair
// holds the data and its metadata; nullopt means that the task was queued and is not waited for.
// Arguments are checked before the cache or the queue is touched.
std::optional<std::pair<json::value, json::object>> get_items_from_project(
    const std::string& organization, std::int64_t number,
    const kivo::auth::AuthenticationScheme& auth_scheme,
    const GetItemsFromProjectOptions& options) {
  namespace tq = kivo::taskq;
  const long long page = get_sanitized_page(options.page);
  const long long per_page = get_sanitized_per_page(options.per_page);
  bool waiting = options.waiting.value_or(false);
  // Callback URLs override waiting: a call with waiting set and one URL does not wait for the
  // queued task.
  if (options.callback_urls && !options.callback_urls->empty()) waiting = false;
  if (organization.empty() || number == 0)
    throw std::invalid_argument("Organization and number must be provided");
  if (options.cache_service == nullptr) throw std::invalid_argument("cache_service is required");
  kivo_core::CacheService& cache_service = *options.cache_service;
  // Refused here, before any work, when the result could not be delivered.
  const kivo::common::callback::DeliveryRoom room(options.callback_urls);
  // There is no default for summarize, so leaving it unset is refused.
  if (!options.summarize)
    throw std::invalid_argument("GetItemsFromProjectParameter summarize should be a boolean");
  GetItemsFromProjectParameter parameters;
  parameters.status = options.status;
  parameters.type_ = options.type_;
  parameters.created_at_from = options.created_at_from;
  parameters.created_at_to = options.created_at_to;
  parameters.updated_at_from = options.updated_at_from;
  parameters.updated_at_to = options.updated_at_to;
  parameters.summarize = *options.summarize;
  parameters.callback_urls = options.callback_urls;

  const std::string token = auth_scheme.get_token();
  const std::string digest = token_digest(auth_scheme);
  const std::string number_text = std::to_string(number);
  // Neither filters nor page are in this key, because they are applied to the stored items
  // afterwards; one entry serves requests with different filters.
  const std::string item_key = kivo_core::CacheService::build_key(
      {GITHUB_PROJECTS_CACHE_KEY, "item", organization, number_text, digest});
  std::optional<json::value> cached;
  // The entry is deleted, not just passed over, so that the queued task, which gets the same key,
  // cannot find the old items there.
  if (options.force_new)
    cache_service.delete_(item_key);
  else
    cached = _get_cached_data(cache_service, item_key, "project items");
  const std::string auth_key = kivo_core::CacheService::build_key(
      {GITHUB_PROJECTS_CACHE_KEY, "item_auth", organization, number_text, digest});

  // Results arrive as a two-element array of data and metadata. The checked accessors throw on a
  // shorter array or on metadata that is not an object.
  const auto answer = [](const json::array& pair) -> std::pair<json::value, json::object> {
    return {pair.at(0), pair.at(1).as_object()};
  };
  // An empty stored list counts as a miss and goes on to a fresh computation.
  if (cached && cached->is_array() && !cached->get_array().empty()) {
    std::vector<ProjectItem> items;
    for (const json::value& item : cached->get_array())
      items.push_back(ProjectItem::from_dict(item.as_object()));
    return answer(process_items_from_project_request(std::move(items), parameters, page, per_page));
  }
  tq::TaskQueue& queue = dispatch::queue();
  // Without a worker a queued task would have nobody to run it, so the items are gathered here
  // while the caller blocks, whatever waiting says.
  if (!kivo::background_task::is_worker_available(queue)) {
    std::vector<ProjectItem> items =
        get_items_from_project_process(organization, number, auth_scheme, cache_service, item_key);
    return answer(process_items_from_project_request(std::move(items), parameters, page, per_page));
  }
  // The token must be parked before the task is queued, since a worker may start at once. Only its
  // key travels in the arguments, which keeps the token out of the queue.
  dispatch::park_secret(cache_service, auth_key, token, GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS);
  // The arguments are positional, so their order is a contract with the task and has to change on
  // both sides together.
  const tq::AsyncResult handle =
      queue.delay(tq::Task(GET_ITEMS_FROM_PROJECT_TASK),
                  json::array{json::string(organization), number, json::string(auth_key),
                              json::string(item_key), parameters.to_map(), page, per_page});
  if (!waiting) return std::nullopt;
  // The task's result has the same two-element shape as the direct paths, so the same lambda
  // unpacks it.
  return answer(wait_for_search(handle, options.wait_timeout).as_array());
}

}  // namespace kivo::github
