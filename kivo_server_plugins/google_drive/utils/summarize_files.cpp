#include "kivo_server_plugins/google_drive/utils/summarize_files.h"

#include "kivo_server_plugins/google_drive/constant.h"

namespace kivo::google_drive::utils {

std::string get_summarize_all_files_cache_key(std::string_view email) {
  std::string key(GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_KEY);
  key += '_';
  key += email;
  return key;
}

namespace {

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
  key.replace(key.find("{}"), 2, email);
  return key;
}

}  // namespace kivo::google_drive::utils
