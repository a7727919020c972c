/*
 * Builds the cache keys of the summaries and reads cached summaries back, accepting only values of
 * the expected shape. Both readers share one path: fetch the text, deserialize it, test it with
 * the shape check passed in, then hand over the object. Unusable content becomes a miss, while an
 * exception from the cache itself passes through to the caller.
 */
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/google_drive/constant.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"

namespace kivo::google_drive::utils {

namespace json = boost::json;

std::string get_summarize_all_files_cache_key(std::string_view email) {
  std::string key(GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_KEY);
  key += '_';
  key += email;
  return key;
}

namespace {

// The total key and the cycle key of a folder differ only in their prefix, so building both here
// keeps their layouts in step.
std::string folder_key(std::string_view prefix, std::string_view email,
                       std::string_view folder_id) {
  std::string key(prefix);
  key += '_';
  key += email;
  key += '_';
  key += folder_id;
  return key;
}

}  // namespace

std::string get_summarize_files_cache_key(std::string_view email, std::string_view folder_id) {
  return folder_key(GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_KEY, email, folder_id);
}

std::string get_summarize_files_cycle_key(std::string_view email, std::string_view folder_id) {
  return folder_key(GOOGLE_DRIVE_SUMMARIZE_FOLDER_CYCLE_CACHE_KEY, email, folder_id);
}

std::string google_auth_cache_key(std::string_view email) {
  std::string key(GOOGLE_AUTH_CACHE_KEY_FORMAT);
  // The format must contain "{}": without it, find gives npos and replace throws
  // std::out_of_range. Only the first placeholder is filled.
  key.replace(key.find("{}"), 2, email);
  return key;
}

namespace {

bool is_counts(const json::value& value) {
  const json::object* counts = value.if_object();
  if (counts == nullptr) return false;
  // An empty object passes, since it has no member to fail. A double fails even when it is whole,
  // such as 3.0.
  for (const auto& member : *counts)
    if (!member.value().is_int64() && !member.value().is_uint64()) return false;
  return true;
}

bool is_drive_counts(const json::value& value) {
  const json::object* summary = value.if_object();
  // Exactly three members, together with the three names looked up below, rules out extra keys as
  // well as missing ones.
  if (summary == nullptr || summary->size() != 3) return false;
  for (const char* part : {"total_all_files", "total_shared_with_me_files", "total_my_drive_files"})
    if (const json::value* counts = summary->if_contains(part); !counts || !is_counts(*counts))
      return false;
  return true;
}

std::optional<json::object> cached_summary(kivo_core::CacheService& cache, const std::string& key,
                                           bool (*has_shape)(const json::value&)) {
  const std::optional<std::string> stored = cache.get(key);
  if (!stored || stored->empty()) return std::nullopt;
  // Stays null when deserializing throws, so the shape check below rejects it and both kinds of
  // bad content share one warning and one miss.
  json::value value;
  try {
    value = kivo::common::deserialize_cache_data(*stored);
  } catch (const std::invalid_argument&) {
    // Not even text: no summary either.
  }
  if (!has_shape(value)) {
    static const auto log =
        kivo::log::named("kivo_server_plugins.google_drive.utils.summarize_files");
    log->warn("The value cached at {} is no summary; it is counted again", key);
    return std::nullopt;
  }
  // Both shape checks accept objects only, which get_object relies on because it does not check
  // the kind itself.
  return std::move(value.get_object());
}

}  // namespace

std::optional<json::object> cached_folder_summary(kivo_core::CacheService& cache,
                                                  const std::string& key) {
  return cached_summary(cache, key, is_counts);
}

std::optional<json::object> cached_drive_summary(kivo_core::CacheService& cache,
                                                 const std::string& key) {
  return cached_summary(cache, key, is_drive_counts);
}

}  // namespace kivo::google_drive::utils
