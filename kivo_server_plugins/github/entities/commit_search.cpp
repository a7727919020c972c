/*
 * Carries the filters of a commit search between processes as JSON and derives the cache key of
 * one repository's search. to_mapping and from_mapping are inverses, so a member added to
 * SearchFilters has to be handled in both. cache_key uses the same filters but reduces dates to
 * calendar days.
 */
#include "kivo_server_plugins/github/entities/commit_search.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "kivo_server_plugins/github/constant.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

json::value date_text(const std::optional<kivo::datetime::DateTime>& date) {
  return date ? json::value(date->to_iso()) : json::value(nullptr);
}

// Missing and null both mean no date; an unreadable text makes parse_iso8601 throw rather than
// dropping the filter.
std::optional<kivo::datetime::DateTime> date_from(const json::object& mapping,
                                                  std::string_view key) {
  const json::value* v = mapping.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw std::invalid_argument("SearchFilters " + std::string(key) + " is not a date text");
  return kivo::datetime::parse_iso8601(v->get_string());
}

// YYYY-MM-DD of the date-time in its own zone.
std::string calendar_date(const kivo::datetime::DateTime& date) {
  // The offset is added to move the instant to local wall time before the day is cut off. An
  // instant of 22:30 on 31 March with an offset of 120 minutes becomes 00:30 on 1 April, so the
  // result names 1 April. Without an offset the instant's own day is used.
  const auto wall = date.instant + std::chrono::minutes(date.offset_minutes.value_or(0));
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(wall)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

}  // namespace

json::object SearchFilters::to_mapping() const {
  // An unset list travels as null and an empty one as an empty array, so from_mapping can tell
  // them apart.
  json::value field_list = nullptr;
  if (fields) field_list = json::array(fields->begin(), fields->end());
  return json::object{{"author", author ? json::value(*author) : json::value(nullptr)},
                      {"since_date", date_text(since_date)},
                      {"until_date", date_text(until_date)},
                      {"fields", std::move(field_list)}};
}

SearchFilters SearchFilters::from_mapping(const json::object& mapping) {
  SearchFilters out;
  if (const json::value* a = mapping.if_contains("author"); a && !a->is_null()) {
    if (!a->is_string()) throw std::invalid_argument("SearchFilters author is not a text");
    out.author = std::string(a->get_string());
  }
  out.since_date = date_from(mapping, "since_date");
  out.until_date = date_from(mapping, "until_date");
  if (const json::value* f = mapping.if_contains("fields"); f && !f->is_null()) {
    if (!f->is_array()) throw std::invalid_argument("SearchFilters fields is not a list");
    std::vector<std::string> names;
    for (const json::value& name : f->get_array()) {
      if (!name.is_string()) throw std::invalid_argument("SearchFilters fields holds a non-text");
      names.emplace_back(name.get_string());
    }
    out.fields = std::move(names);
  }
  return out;
}

// The parts are added in a fixed order, so equal filters give equal keys: digest "abc", repository
// "octo/app" and author "ann" give "github::pr_commits::abc::octo/app::author:ann". An empty
// author counts as none, and two times on the same calendar day share a key.
std::string CommitSearchContext::cache_key(const std::string& token_digest) const {
  std::string key =
      std::string(GITHUB_PR_COMMITS_CACHE_KEY) + "::" + token_digest + "::" + repository;
  if (filters.author && !filters.author->empty()) key += "::author:" + *filters.author;
  if (filters.since_date) key += "::since:" + calendar_date(*filters.since_date);
  if (filters.until_date) key += "::until:" + calendar_date(*filters.until_date);
  return key;
}

}  // namespace kivo::github
