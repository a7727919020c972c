#include "kivo_server_plugins/github/tasks/get_all_pr_commits_task.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <spdlog/logger.h>

#include "platform/log/logger.h"
#include "platform/record/bind.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 9> COMMIT_FIELD_TEXTS = {
    "sha",      "message",    "author_name", "author_email", "author_date",
    "html_url", "repository", "pr_number",   "pr_state"};

// The member `key` of an object; absent reads as `fallback`. A value that is not an object
// (null included) has no members: reading one is an error.
const json::value* member_of(const json::value& parent, std::string_view key) {
  if (!parent.is_object())
    throw std::invalid_argument(std::string("'") + json::to_string(parent.kind()).data() +
                                "' object has no attribute 'get'");
  return parent.get_object().if_contains(key);
}

json::value nested(const json::value& raw, std::initializer_list<std::string_view> path) {
  static const json::value empty = json::object();
  const json::value* at = &raw;
  std::size_t i = 0;
  for (const std::string_view key : path) {
    const json::value* next = member_of(*at, key);
    ++i;
    if (!next) {
      if (i == path.size()) return nullptr;
      at = &empty;  // an absent object reads as an empty one
    } else {
      at = next;
    }
  }
  return *at;
}

std::string day(const kivo::datetime::DateTime& date) {
  const auto wall = date.instant + std::chrono::minutes(date.offset_minutes.value_or(0));
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(wall)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

bool text_equals(const json::value* v, const std::string& text) {
  return v && v->is_string() && v->get_string() == text;
}

}  // namespace

std::string_view to_string(CommitFields value) {
  return COMMIT_FIELD_TEXTS[static_cast<std::size_t>(value)];
}

std::optional<CommitFields> commit_field_from(std::string_view text) {
  for (std::size_t i = 0; i < COMMIT_FIELD_TEXTS.size(); ++i)
    if (COMMIT_FIELD_TEXTS[i] == text) return static_cast<CommitFields>(i);
  return std::nullopt;
}

const std::vector<std::string>& FIELDS() {
  static const std::vector<std::string> all(COMMIT_FIELD_TEXTS.begin(), COMMIT_FIELD_TEXTS.end());
  return all;
}

json::object _extract_commit_data(const json::value& commit_raw, const std::string& repository,
                                  const std::optional<std::vector<std::string>>& fields) {
  const std::vector<std::string>& names = fields && !fields->empty() ? *fields : FIELDS();
  json::object result;
  for (const std::string& name : names) {
    try {
      json::value value;
      if (name == "sha")
        value = nested(commit_raw, {"sha"});
      else if (name == "message")
        value = nested(commit_raw, {"commit", "message"});
      else if (name == "author_name")
        value = nested(commit_raw, {"commit", "author", "name"});
      else if (name == "author_email")
        value = nested(commit_raw, {"commit", "author", "email"});
      else if (name == "author_date")
        value = nested(commit_raw, {"commit", "author", "date"});
      else if (name == "html_url" || name == "url")
        value = nested(commit_raw, {"html_url"});
      else if (name == "repository")
        value = repository;
      else
        continue;
      if (!value.is_null()) result[name] = std::move(value);
    } catch (const std::exception& e) {
      kivo::log::named("kivo_server_plugins.github.tasks.get_all_pr_commits_task")
          ->warn("Could not extract field {}: {}", name, e.what());
    }
  }
  return result;
}

std::string _build_pr_search_query(const std::string& repository,
                                   const std::optional<std::string>& author,
                                   const std::optional<kivo::datetime::DateTime>& since_date,
                                   const std::optional<kivo::datetime::DateTime>& until_date) {
  std::string query = "repo:" + repository + " is:pr";
  if (author && !author->empty()) query += " author:" + *author;
  if (since_date && until_date)
    query += " created:" + day(*since_date) + ".." + day(*until_date);
  else if (since_date)
    query += " created:>=" + day(*since_date);
  else if (until_date)
    query += " created:<=" + day(*until_date);
  return query;
}

bool _is_author_match(const std::optional<std::string>& linked_login, const json::value& commit_raw,
                      const std::string& author) {
  if (linked_login && *linked_login == author) return true;
  if (!commit_raw.is_object()) return false;
  const json::object& raw = commit_raw.get_object();
  if (const json::value* a = raw.if_contains("author"); a && a->is_object())
    if (text_equals(a->get_object().if_contains("login"), author)) return true;
  if (const json::value* c = raw.if_contains("commit"); c && c->is_object())
    if (const json::value* a = c->get_object().if_contains("author"); a && a->is_object())
      if (text_equals(a->get_object().if_contains("name"), author)) return true;
  return false;
}

}  // namespace kivo::github

void kivo::record::Describe<kivo::github::CommitFields>::describe(
    kivo::record::EnumBinder<kivo::github::CommitFields>& b) {
  using kivo::github::CommitFields;
  b.name("CommitFields");
  for (std::size_t i = 0; i < 9; ++i) {
    const auto member = static_cast<CommitFields>(i);
    std::string upper(kivo::github::to_string(member));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    b.value(member, upper, boost::json::string(kivo::github::to_string(member)));
  }
}
