/*
 * Lets callers that hold the same outdated tokens share one refresh. refresh_once first joins
 * callers within the process through a single flight, then takes a lock in the cache against other
 * processes, and then reads the store again before it calls `refresh`. The store is how processes
 * learn of each other's new tokens.
 */
#include "kivo_server_plugins/common/helper/token_refresh.h"

#include <string>
#include <thread>

#include "kivo_server_plugins/common/helper/single_flight.h"
#include "platform/codec/codec.h"
#include "platform/fiber/fiber.h"
#include "platform/kivo_core/cache.h"
#include "platform/log/logger.h"

#include <spdlog/spdlog.h>

namespace kivo::common::helper {

namespace {

constexpr auto REFRESH_LOCK_POLL = std::chrono::milliseconds(50);

SingleFlight<StoredRecord>& refresh_flights() {
  // One instance for the whole process, so that refresh_once and refresh_waiters see the same
  // flights.
  static SingleFlight<StoredRecord> instance;
  return instance;
}

std::string refresh_flight_key(const StoredRecord& r) {
  // Newlines cannot occur in ids, connector names or account identifiers.
  return r.client_id + "\n" + r.user_id + "\n" + r.connector + "\n" + r.user_identifier;
}

std::optional<StoredRecord> stored_now(kivo_core::ThirdPartyIntegrationService& store,
                                       const StoredRecord& r) {
  return store.get_integration(r.client_id, r.user_id, r.connector, r.user_identifier);
}

// Releases the lock if this process still holds it; a failure leaves it to expire.
class HeldRefreshLock {
 public:
  HeldRefreshLock(kivo_core::CacheService& cache, std::string key, std::string value)
      : cache_(cache), key_(std::move(key)), value_(std::move(value)) {}
  // A copy would release the lock in its own destructor while the original still relies on it.
  HeldRefreshLock(const HeldRefreshLock&) = delete;
  HeldRefreshLock& operator=(const HeldRefreshLock&) = delete;
  ~HeldRefreshLock() {
    try {
      // Compares the value first, so a lock that expired and now belongs to another holder stays.
      // Exceptions are caught because one leaving a destructor ends the program.
      cache_.delete_if(key_, value_);
    } catch (const std::exception& e) {
      kivo::log::named("kivo.token_refresh")
          ->warn("Could not release a token refresh lock (it expires on its own): {}", e.what());
    }
  }

 private:
  kivo_core::CacheService& cache_;
  const std::string key_;
  const std::string value_;
};

}  // namespace

StoredRecord refresh_once(kivo_core::CacheService* cache,
                          kivo_core::ThirdPartyIntegrationService& store, const StoredRecord& read,
                          const std::function<bool(const StoredRecord&)>& usable,
                          const std::function<StoredRecord(const StoredRecord&)>& refresh) {
  // Another caller has replaced the tokens that were read with usable ones.
  const auto replaced = [&](const std::optional<StoredRecord>& current) {
    // Both tests count: changed tokens may have expired again, and unchanged ones are those the
    // caller wants replaced.
    return current && current->auth_string != read.auth_string && usable(*current);
  };
  // Re-read under the lock: only a record nobody refreshed meanwhile goes to the provider.
  const auto fenced_refresh = [&] {
    auto current = stored_now(store, read);
    if (replaced(current)) return *current;
    // `refresh` has to store the new record before it returns, because the lock is released right
    // after and the next holder looks only at the store.
    return refresh(current ? *current : read);
  };
  // Only the first caller's lambda runs; those who join get its record or its exception, and their
  // own `usable` and `refresh` are not called.
  return refresh_flights().run(refresh_flight_key(read), [&]() -> StoredRecord {
    if (cache == nullptr) return fenced_refresh();
    const std::string key = kivo_core::CacheService::build_key(
        {"token_refresh", read.client_id, read.user_id, read.connector, read.user_identifier});
    const std::string holder = kivo::codec::hex_encode(kivo::codec::random_bytes(16));
    // Sets no time limit of its own: if a holder dies, the lock's expiry lets a later add succeed.
    while (!cache->add(key, holder, REFRESH_LOCK_EXPIRY)) {
      kivo::fiber::sleep_for(REFRESH_LOCK_POLL);
      // Returns without ever having held the lock, so there is nothing to release.
      if (auto current = stored_now(store, read); replaced(current)) return *current;
    }
    // Created only after add succeeded and before the refresh, so the lock is also released when
    // the refresh throws.
    HeldRefreshLock lock(*cache, key, holder);
    return fenced_refresh();
  });
}

std::optional<StoredRecord> newer_stored(kivo_core::ThirdPartyIntegrationService& store,
                                         const StoredRecord& sent) {
  auto current = stored_now(store, sent);
  // Compares text only and does not check that the newer tokens are usable; a deleted record gives
  // nullopt, like an unchanged one.
  if (current && current->auth_string != sent.auth_string) return current;
  return std::nullopt;
}

std::size_t refresh_waiters(const StoredRecord& integration) {
  // The caller doing the work is not counted: three callers on one record give 2.
  return refresh_flights().waiting(refresh_flight_key(integration));
}

}  // namespace kivo::common::helper
