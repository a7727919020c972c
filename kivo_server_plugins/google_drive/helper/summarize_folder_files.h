#pragma once
// The folder summary behind "/summarize_folder_files_by_type": from the cache (posted to the
// callback URLs again), or counted by a worker (inline when none answers).
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kivo_core {
class CacheService;
}
namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::google_drive::helper {

// Callback URLs (a non-empty list) rule out waiting; a waiting caller waits at most
// SUMMARY_WAIT_TIMEOUT. ValueError "cache_service is required" without a cache.
boost::json::object summarize_folder_total_files_by_type(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService* cache_service,
    const std::string& folder_id,
    const std::optional<std::vector<std::string>>& callback_urls = std::nullopt,
    std::optional<bool> waiting = std::nullopt);

// {"folder_id", "summary": cached_result}, after it was posted to every callback URL.
boost::json::object _return_response(const boost::json::value& cached_result,
                                     const std::string& folder_id,
                                     const boost::json::value& callback_urls);

// {"is_processing": true, "folder_id", "summary": {}}.
boost::json::object _return_still_processing_response(const std::string& folder_id);

}  // namespace kivo::google_drive::helper
