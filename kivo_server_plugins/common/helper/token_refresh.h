#pragma once
// A token refresh of one stored integration that runs once however many threads and processes
// need it at the same time. Within a process, callers that come while a refresh runs share its
// result. Across processes, a lock in the shared cache admits one refresher; the others re-read
// the stored record until it holds new tokens or the lock is free (a holder that died frees it
// after REFRESH_LOCK_EXPIRY).
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/kivo_core/integration.h"

namespace kivo_core {
class CacheService;
}

namespace kivo::common::helper {

inline constexpr std::chrono::milliseconds REFRESH_LOCK_EXPIRY{5000};

using StoredRecord = kivo_core::ThirdPartyIntegrationAuth;

// `read` is the record as the caller read it. A record stored since then that `usable` accepts
// is answered as it is; else `refresh` gets the stored record, refreshes its tokens at the
// provider, stores them and returns the stored record. `cache` null: this process only.
StoredRecord refresh_once(kivo_core::CacheService* cache,
                          kivo_core::ThirdPartyIntegrationService& store, const StoredRecord& read,
                          const std::function<bool(const StoredRecord&)>& usable,
                          const std::function<StoredRecord(const StoredRecord&)>& refresh);

// After the provider refused the refresh token of `sent`: the stored record when it holds
// other tokens by now (another process refreshed it meanwhile), else nothing.
std::optional<StoredRecord> newer_stored(kivo_core::ThirdPartyIntegrationService& store,
                                         const StoredRecord& sent);

// Callers of this process waiting for the running refresh of `integration` (0 when none runs).
std::size_t refresh_waiters(const StoredRecord& integration);

}  // namespace kivo::common::helper
