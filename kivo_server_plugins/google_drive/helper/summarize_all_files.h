#pragma once
// The drive-wide summary behind "/summarize_total_files_by_type": from the cache, or counted by
// a worker (inline when none answers).
#include <optional>

#include <boost/json/object.hpp>

namespace kivo_core {
class CacheService;
}
namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::google_drive::helper {

// The cached summary; else the task's summary when it ran inline or the caller waits (bounded);
// else the still-processing object. ValueError "cache_service is required" without a cache.
boost::json::object summarize_total_files_by_type(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService* cache_service,
    std::optional<bool> waiting = std::nullopt);

// {"is_processing": true, "total_all_files", "total_my_drive_files", "total_shared_with_me_files"}.
boost::json::object _return_still_processing_response();

}  // namespace kivo::google_drive::helper
