#include "kivo_server_plugins/google_drive/helper/recent_files.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo::google_drive::helper {

namespace json = boost::json;

namespace {

// Files by id in first-insertion order; a later object for an id replaces the earlier one.
class FileMap {
 public:
  void put(const std::string& id, json::object file) {
    const auto [it, added] = index_.try_emplace(id, entries_.size());
    if (!added) {
      entries_[it->second].second = std::move(file);
      return;
    }
    entries_.emplace_back(id, std::move(file));
  }
  std::vector<std::pair<std::string, json::object>>& entries() { return entries_; }

 private:
  std::vector<std::pair<std::string, json::object>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

std::string text_member(const json::object& file, std::string_view key) {
  const auto* value = file.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

json::object create_file_query_params(TimestampField order_by) {
  return {
      {"orderBy", std::string(to_string(order_by)) + " desc"},
      {"q", "trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
      {"fields", "*"},
  };
}

bool is_file_timestamp_after(const json::object& file, TimestampField field,
                             const std::string& time) {
  const std::string value = text_member(file, to_string(field));
  return !value.empty() && value >= time;
}

FileMap filter_files(services::GoogleDriveFileService& service, const json::object& params,
                     TimestampField field, const std::string& time) {
  FileMap found;
  auto pages = service.list_files_iterate(params);
  while (auto page = pages.next()) {
    const auto* files = page->if_contains("files");
    if (files == nullptr || !files->is_array()) continue;
    for (const auto& entry : files->get_array()) {
      if (!entry.is_object() || !is_file_timestamp_after(entry.get_object(), field, time))
        return found;
      found.put(text_member(entry.get_object(), "id"), entry.get_object());
    }
  }
  return found;
}

std::string sort_key(const json::object& file) {
  const std::string modified = text_member(file, "modifiedByMeTime");
  const std::string viewed = text_member(file, "viewedByMeTime");
  if (!modified.empty() && !viewed.empty()) return std::max(modified, viewed);
  if (!modified.empty()) return modified;
  return viewed;
}

}  // namespace

std::string_view to_string(TimestampField field) {
  switch (field) {
    case TimestampField::MODIFIED_BY_ME_TIME:
      return "modifiedByMeTime";
    case TimestampField::VIEWED_BY_ME_TIME:
      return "viewedByMeTime";
  }
  throw std::logic_error("unknown timestamp field");
}

std::string get_yesterday_date(kivo::datetime::UtcTime now) {
  return kivo::datetime::format_iso8601(now - std::chrono::hours(24), 0) + "Z";
}

json::array recent_files(services::GoogleDriveFileService& service) {
  return recent_files(service, std::chrono::time_point_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now()));
}

json::array recent_files(services::GoogleDriveFileService& service, kivo::datetime::UtcTime now) {
  const std::string threshold = get_yesterday_date(now);
  FileMap modified =
      filter_files(service, create_file_query_params(TimestampField::MODIFIED_BY_ME_TIME),
                   TimestampField::MODIFIED_BY_ME_TIME, threshold);
  FileMap viewed =
      filter_files(service, create_file_query_params(TimestampField::VIEWED_BY_ME_TIME),
                   TimestampField::VIEWED_BY_ME_TIME, threshold);
  FileMap merged = std::move(modified);
  for (auto& [id, file] : viewed.entries()) merged.put(id, std::move(file));

  std::vector<std::pair<std::string, json::object*>> keyed;
  for (auto& [id, file] : merged.entries()) keyed.emplace_back(sort_key(file), &file);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json::array out;
  out.reserve(keyed.size());
  for (auto& [key, file] : keyed) out.emplace_back(std::move(*file));
  return out;
}

}  // namespace kivo::google_drive::helper
