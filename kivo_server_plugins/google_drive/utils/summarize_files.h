#pragma once
// Cache keys of the summary results, used exactly as built (no escaping, no build_key), and
// the readers of the summaries they hold.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace kivo_core {
class CacheService;
}

namespace kivo::google_drive::utils {

inline constexpr std::string_view GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_KEY =
    "google_drive_summarize_all_files";
inline constexpr std::string_view GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_KEY =
    "google_drive_summarize_folder_total_files";
inline constexpr std::string_view GOOGLE_DRIVE_SUMMARIZE_FOLDER_CYCLE_CACHE_KEY =
    "google_drive_summarize_folder_cycle";

// "google_drive_summarize_all_files_" + email.
std::string get_summarize_all_files_cache_key(std::string_view email);
// "google_drive_summarize_folder_total_files_" + email + "_" + folder_id.
std::string get_summarize_files_cache_key(std::string_view email, std::string_view folder_id);
// "google_drive_summarize_folder_cycle_" + email + "_" + folder_id: set beside a folder's
// summary when the folder lies on a parent cycle, so that summary holds the folders that hold
// it and is not reused inside another folder's count.
std::string get_summarize_files_cycle_key(std::string_view email, std::string_view folder_id);

// The parked-credentials key: GOOGLE_AUTH_CACHE_KEY_FORMAT filled with the e-mail.
std::string google_auth_cache_key(std::string_view email);

// The summary cached at `key` when it has the shape of one: a folder's is an object of whole
// counts, the drive-wide one an object of three such objects (total_all_files,
// total_shared_with_me_files, total_my_drive_files). Anything else is no summary: logged as a
// warning and answered as a miss, so that it is counted again. An unavailable cache throws.
std::optional<boost::json::object> cached_folder_summary(kivo_core::CacheService& cache,
                                                         const std::string& key);
std::optional<boost::json::object> cached_drive_summary(kivo_core::CacheService& cache,
                                                        const std::string& key);

}  // namespace kivo::google_drive::utils
