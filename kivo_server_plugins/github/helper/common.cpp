/*
 * Cleans up caller input and GitHub data for the other helpers: it clamps page numbers, reads
 * dates, completes repository names, fetches repository objects and counts items by a member.
 * Names are first resolved to owner/name form, and only then split again for the fetch, with one
 * marker text standing for all repositories of the default owner. Most bad input is logged and
 * replaced by a default or skipped, so callers have to check for an empty result;
 * convert_to_datetime is the strict exception and throws.
 */
#include "kivo_server_plugins/github/helper/common.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <spdlog/logger.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/constant.h"
#include "platform/log/logger.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

std::shared_ptr<spdlog::logger> logger() {
  return kivo::log::named("kivo_server_plugins.github.helper.common");
}

std::string_view kind_name(json::kind kind) {
  switch (kind) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
      return "int";
    case json::kind::double_:
      return "float";
    case json::kind::string:
      return "str";
    case json::kind::array:
      return "list";
    case json::kind::object:
      return "dict";
  }
  return "unknown";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out = "[";
  // Two names a/b and c/d come out as ['a/b', 'c/d'], and no names as [].
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

void log_resolved(const std::vector<std::string>& resolved) {
  if (resolved.empty())
    logger()->warn("No repositories were successfully resolved");
  else
    logger()->info("Successfully resolved repositories: {}", joined(resolved));
}

void resolve_one(const std::string& entry, std::vector<std::string>& out) {
  // The slash alone decides: a/b is kept as it stands, while b gets the default owner in front.
  if (entry.find('/') != std::string::npos) {
    out.push_back(entry);
    return;
  }
  std::string full = std::string(DEFAULT_OWNER) + "/" + entry;
  logger()->debug("Resolved repository {} to {}", entry, full);
  out.push_back(std::move(full));
}

}  // namespace

bool is_empty(const json::value* value) {
  if (!value) return true;
  switch (value->kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return !value->get_bool();
    case json::kind::int64:
      return value->get_int64() == 0;
    case json::kind::uint64:
      return value->get_uint64() == 0;
    case json::kind::double_:
      return value->get_double() == 0.0;
    case json::kind::string:
      return value->get_string().empty();
    case json::kind::array:
      return value->get_array().empty();
    case json::kind::object:
      return value->get_object().empty();
  }
  return true;
}

long long get_sanitized_page(std::optional<long long> page) {
  if (!page || *page == 0) return DEFAULT_PAGE;
  return std::max<long long>(DEFAULT_PAGE, *page);
}

long long get_sanitized_per_page(std::optional<long long> per_page) {
  // Zero counts as not given and is replaced before the clamp: 0 gives 30, whereas -5 gives 1 and
  // 250 gives 100.
  if (!per_page || *per_page == 0) return DEFAULT_ITEM_PER_PAGE;
  return std::min<long long>(std::max<long long>(MINIMUM_ITEM_PER_PAGE, *per_page),
                             MAXIMUM_ITEM_PER_PAGE);
}

std::optional<kivo::datetime::DateTime> convert_to_datetime(
    const std::optional<std::string>& date_str) {
  if (!date_str || date_str->empty()) return std::nullopt;
  // Unlike parse_date, this lets the parser's exception reach the caller.
  return kivo::datetime::parse_iso8601_any(*date_str);
}

std::optional<kivo::datetime::DateTime> parse_date(
    const json::value* date_value, std::optional<kivo::datetime::DateTime> default_value) {
  if (!date_value || date_value->is_null()) return default_value;
  if (!date_value->is_string()) {
    logger()->warn("Unexpected date value type: {}", kind_name(date_value->kind()));
    return default_value;
  }
  // The accepted forms are rewritten to ISO 8601 (a "Z" of a date-time as "+00:00", a date alone
  // at midnight) in a stack buffer when they fit, GitHub's timestamps always do.
  const std::string_view given = date_value->get_string();
  const bool has_t = given.find('T') != std::string_view::npos;
  const bool has_z = has_t && given.find('Z') != std::string_view::npos;
  // A text with both a space and a colon, such as 2024-05-01 10:00:00, is taken as a date-time and
  // passed on unchanged; without a T, anything else is treated as a date alone.
  const bool date_only = !has_t && !(given.find(' ') != std::string_view::npos &&
                                     given.find(':') != std::string_view::npos);
  std::size_t size = given.size();
  // Each Z grows from one character to six. 2024-05-01T10:00:00Z goes from 20 to 25 characters,
  // and a date alone such as 2024-05-01 from 10 to 19. The size must match exactly what is written
  // below, because it picks the buffer and sets the length of the view.
  if (has_z) size += 5 * static_cast<std::size_t>(std::count(given.begin(), given.end(), 'Z'));
  if (date_only) size += 9;
  char buffer[64];
  // Declared out here because text may point into it until the parse is done.
  std::string spilled;
  char* out = buffer;
  if (size > sizeof buffer) {
    spilled.resize(size);
    out = spilled.data();
  }
  std::string_view text = given;
  if (has_z || date_only) {
    char* at = out;
    for (const char c : given) {
      if (has_z && c == 'Z') {
        // copy_n returns the position after the last character written, so the next one follows
        // directly.
        at = std::copy_n("+00:00", 6, at);
      } else {
        *at++ = c;
      }
    }
    if (date_only) std::copy_n("T00:00:00", 9, at);
    text = std::string_view(out, size);
  }
  try {
    return kivo::datetime::parse_iso8601(text);
  } catch (const std::invalid_argument&) {
    // Logs the text as GitHub sent it, not the rewritten form.
    logger()->warn("Unexpected date value: {}", std::string(date_value->get_string()));
    return default_value;
  }
}

std::string all_repositories_marker() { return std::string(DEFAULT_OWNER) + "/*"; }

std::vector<std::string> resolve_repositories(
    const std::optional<std::vector<std::string>>& repositories) {
  if (!repositories) {
    logger()->info(
        "No specific repositories provided, will use all repositories in {} organization",
        DEFAULT_OWNER);
    return {all_repositories_marker()};
  }
  std::vector<std::string> resolved;
  for (const std::string& entry : *repositories) resolve_one(entry, resolved);
  log_resolved(resolved);
  return resolved;
}

std::vector<std::string> resolve_repositories(const json::array& repositories) {
  std::vector<std::string> resolved;
  for (const json::value& entry : repositories) {
    if (!entry.is_string()) {
      logger()->error("Error resolving repository {}: not a text but {}", json::serialize(entry),
                      kind_name(entry.kind()));
      continue;
    }
    resolve_one(std::string(entry.get_string()), resolved);
  }
  log_resolved(resolved);
  return resolved;
}

std::vector<GithubRepository> _get_organization_repositories(const GithubRestClient& client,
                                                             const std::string& organization) {
  std::vector<GithubRepository> repositories;
  try {
    client.get_organization(organization).list_repos([&](GithubRepository&& repository) {
      repositories.push_back(std::move(repository));
    });
    logger()->info("Found {} repositories in {} organization", repositories.size(), organization);
  } catch (const std::exception& e) {
    // A failure in the middle of the listing keeps the repositories collected so far, so the
    // result can be partial and only the log shows it.
    logger()->error("Error fetching repositories from {} organization: {}", organization, e.what());
  }
  return repositories;
}

std::vector<GithubRepository> get_repository_objects(
    const GithubRestClient& client,
    const std::optional<std::vector<std::string>>& repository_names) {
  const std::vector<std::string> resolved = resolve_repositories(repository_names);
  // The marker counts only when it stands alone, whether it comes from an absent list or was
  // passed in. Next to other names it is split and looked up like any of them.
  if (resolved.size() == 1 && resolved.front() == all_repositories_marker())
    return _get_organization_repositories(client, DEFAULT_OWNER);
  std::vector<GithubRepository> repositories;
  for (const std::string& full_name : resolved) {
    // Resolved names contain a slash, so find succeeds. The split is at the first one: a/b/c gives
    // the owner a and the repository b/c.
    const auto slash = full_name.find('/');
    try {
      repositories.push_back(client.get_organization(full_name.substr(0, slash))
                                 .get_repo(full_name.substr(slash + 1)));
      logger()->debug("Successfully fetched repository {}", full_name);
    } catch (const std::exception& e) {
      logger()->warn("Could not find repository {}: {}", full_name, e.what());
    }
  }
  if (repositories.empty()) logger()->warn("No repositories were successfully fetched");
  return repositories;
}

json::object count_items(const json::array& items, std::string_view key) {
  struct Count {
    std::string value;
    long long total = 0;
    std::set<std::string, std::less<>> repositories;
  };
  // Kept in order of first appearance, which the stable sort below relies on for ties.
  std::vector<Count> counts;
  // value -> position in counts; texts are looked up as they stand, without a copy.
  std::map<std::string, std::size_t, std::less<>> index;
  // The index stores positions, not pointers, because counts may move its elements when it grows.
  // For the same reason the returned reference is valid only until the next new value is added.
  const auto count_of = [&](std::string_view value) -> Count& {
    auto it = index.find(value);
    if (it == index.end()) {
      it = index.emplace(std::string(value), counts.size()).first;
      counts.push_back(Count{std::string(value), 0, {}});
    }
    return counts[it->second];
  };
  // The text of a value: a text as it stands, anything else as its JSON text (kept in `scratch`).
  const auto text_of = [](const json::value& value, std::string& scratch) -> std::string_view {
    if (value.is_string()) return value.get_string();
    // The number 42 and the text "42" both yield 42 and so share one count. The view is valid
    // until the same scratch is written again.
    scratch = json::serialize(value);
    return scratch;
  };
  std::string value_scratch, repository_scratch;
  for (const json::value& item : items) {
    const json::object* fields = item.if_object();
    if (!fields) continue;
    const json::value* member = fields->if_contains(key);
    // Items whose member is absent or empty are not counted at all, rather than grouped under an
    // empty key.
    if (is_empty(member)) continue;
    const json::value* repository = fields->if_contains("repository");
    const auto add = [&](const json::value& element) {
      Count& c = count_of(text_of(element, value_scratch));
      ++c.total;
      if (repository) {
        const std::string_view name = text_of(*repository, repository_scratch);
        // Looking up first avoids building a string for a repository that is already in the set.
        if (c.repositories.find(name) == c.repositories.end()) c.repositories.emplace(name);
      }
    };
    if (member->is_array()) {
      // Each element of a list counts separately, so one item with the authors a and b adds 1 to
      // both.
      for (const json::value& element : member->get_array()) add(element);
    } else {
      add(*member);
    }
  }
  // The sort must be stable to keep ties in order: a = 1, b = 3, c = 1 becomes b, a, c.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const Count& a, const Count& b) { return a.total > b.total; });
  json::object out;
  for (const Count& c : counts) {
    json::array repositories;
    for (const std::string& name : c.repositories) repositories.emplace_back(name);
    // A JSON object of this library keeps its insertion order, so the sorted order carries over to
    // the result.
    out[c.value] =
        json::object{{"total_items", c.total}, {"repositories", std::move(repositories)}};
  }
  return out;
}

}  // namespace kivo::github
