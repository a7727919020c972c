/*
 * Joins cache key parts, checks lifetimes against their limits and picks the backend from the URL.
 * A bad lifetime or URL ends in std::invalid_argument.
 */
#include "platform/kivo_core/cache.h"

#include <stdexcept>

namespace kivo_core {

// LL keeps the product in 64 bits: 3153600000 would overflow a 32-bit int.
constexpr long long MAX_TTL_SECONDS = 100LL * 365 * 24 * 3600;

std::string CacheService::build_key(std::initializer_list<std::string_view> parts) {
  std::size_t size = parts.size();
  for (const auto& part : parts) size += part.size();
  std::string key;
  key.reserve(size);
  for (const auto& part : parts) {
    // Compares addresses, not text, so a later part equal to the first still gets its colon.
    if (&part != parts.begin()) key += ':';
    key += part;
  }
  return key;
}

void CacheService::check_ttl(std::optional<long long> ttl_seconds) {
  // No ttl passes: the entry then has no lifetime to check.
  if (ttl_seconds && (*ttl_seconds < 1 || *ttl_seconds > MAX_TTL_SECONDS)) {
    throw std::invalid_argument("Cache ttl must be between 1 second and 100 years");
  }
}

void CacheService::check_ttl(std::chrono::milliseconds ttl) {
  if (ttl.count() < 1 || ttl > std::chrono::seconds(MAX_TTL_SECONDS)) {
    throw std::invalid_argument("Cache ttl must be between 1 millisecond and 100 years");
  }
}

std::shared_ptr<CacheService> make_cache_service(const std::string& url) {
  if (url.empty() || url == "memory") return make_memory_cache_service();
  if (url.starts_with("redis://")) return make_redis_cache_service(url);
  throw std::invalid_argument("Unsupported cache URL: expected \"memory\" or redis://...");
}

}  // namespace kivo_core
