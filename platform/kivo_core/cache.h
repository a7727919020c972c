#pragma once
// Host cache: in-memory (embedded default) or Redis.
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core {

// Values are bytes (NUL included). A ttl is whole seconds, 1 or more; other values are refused
// with std::invalid_argument. A backend that cannot reach its store throws
// CacheUnavailableException (exceptions.h); its other failures are std::runtime_error.
class CacheService {
 public:
  virtual ~CacheService() = default;

  // Joins the parts with ":".
  static std::string build_key(std::initializer_list<std::string_view> parts);

  // The stored bytes, or nothing when absent or expired.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // Replaces the value; without a ttl (seconds) the entry has no lifetime of its own.
  virtual void set(const std::string& key, std::string_view value,
                   std::optional<long long> ttl_seconds = std::nullopt) = 0;
  // Removes the entry; an absent key is no failure.
  virtual void delete_(const std::string& key) = 0;
  // Reads and removes the entry in one atomic step (one-use values).
  virtual std::optional<std::string> take(const std::string& key) = 0;
  // Atomic read-modify-write: `fn` gets the current value (or nothing) and returns the new one
  // (nothing deletes), stored as set() stores it. `fn` may run more than once under contention
  // and may run under the cache's lock: it must have no side effects and must not call the cache.
  using Updater = std::function<std::optional<std::string>(const std::optional<std::string>&)>;
  virtual void update(const std::string& key, const Updater& fn,
                      std::optional<long long> ttl_seconds = std::nullopt) = 0;
  // Stores the value only when the key is absent, with a lifetime in milliseconds (1 or more);
  // true when it was stored. With a unique value this is a lock that expires on its own.
  virtual bool add(const std::string& key, std::string_view value,
                   std::chrono::milliseconds ttl) = 0;
  // Removes the entry only while it holds `expected`, in one atomic step; true when removed.
  virtual bool delete_if(const std::string& key, std::string_view expected) = 0;

 protected:
  // Refuses a ttl outside 1 s .. 100 years.
  static void check_ttl(std::optional<long long> ttl_seconds);
  static void check_ttl(std::chrono::milliseconds ttl);
};

struct RedisCacheOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds command_timeout{2000};
  std::size_t pool_size = 4;
};

std::shared_ptr<CacheService> make_memory_cache_service();
// `url` is redis://[[user]:password@]host[:port][/db]; connections open on first use.
std::shared_ptr<CacheService> make_redis_cache_service(const std::string& url,
                                                       const RedisCacheOptions& options = {});
// "memory" (or empty) gives the in-memory backend; "redis://..." the Redis one.
std::shared_ptr<CacheService> make_cache_service(const std::string& url);

}  // namespace kivo_core
