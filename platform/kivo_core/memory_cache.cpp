// In-process cache: one map under one mutex; expired entries are dropped when read and by a
// sweep that a write starts at most once per interval.
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "platform/kivo_core/cache.h"

namespace kivo_core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(30);

class MemoryCache final : public CacheService {
 public:
  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard lock(mutex_);
    const auto it = find_live(key, Clock::now());
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

  void set(const std::string& key, std::string_view value,
           std::optional<long long> ttl_seconds) override {
    check_ttl(ttl_seconds);
    std::lock_guard lock(mutex_);
    store(key, std::string(value), ttl_seconds, Clock::now());
  }

  void delete_(const std::string& key) override {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

  std::optional<std::string> take(const std::string& key) override {
    std::lock_guard lock(mutex_);
    const auto it = find_live(key, Clock::now());
    if (it == entries_.end()) return std::nullopt;
    auto value = std::move(it->second.value);
    entries_.erase(it);
    return value;
  }

  void update(const std::string& key, const Updater& fn,
              std::optional<long long> ttl_seconds) override {
    check_ttl(ttl_seconds);
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const auto it = find_live(key, now);
    auto next = fn(it == entries_.end() ? std::nullopt : std::optional(it->second.value));
    if (next) {
      store(key, std::move(*next), ttl_seconds, now);
    } else if (it != entries_.end()) {
      entries_.erase(it);
    }
  }

  bool add(const std::string& key, std::string_view value, std::chrono::milliseconds ttl) override {
    check_ttl(ttl);
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (find_live(key, now) != entries_.end()) return false;
    entries_.insert_or_assign(key, Entry{std::string(value), now + ttl});
    return true;
  }

  bool delete_if(const std::string& key, std::string_view expected) override {
    std::lock_guard lock(mutex_);
    const auto it = find_live(key, Clock::now());
    if (it == entries_.end() || it->second.value != expected) return false;
    entries_.erase(it);
    return true;
  }

 private:
  struct Entry {
    std::string value;
    std::optional<Clock::time_point> expires;
  };
  using Map = std::unordered_map<std::string, Entry>;

  Map::iterator find_live(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.expires && *it->second.expires <= now) {
      entries_.erase(it);
      return entries_.end();
    }
    return it;
  }

  void store(const std::string& key, std::string value, std::optional<long long> ttl_seconds,
             Clock::time_point now) {
    std::optional<Clock::time_point> expires;
    if (ttl_seconds) expires = now + std::chrono::seconds(*ttl_seconds);
    entries_.insert_or_assign(key, Entry{std::move(value), expires});
    if (now - last_sweep_ >= SWEEP_INTERVAL) {
      std::erase_if(entries_, [now](const auto& item) {
        return item.second.expires && *item.second.expires <= now;
      });
      last_sweep_ = now;
    }
  }

  std::mutex mutex_;
  Map entries_;                   // guarded by mutex_
  Clock::time_point last_sweep_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<CacheService> make_memory_cache_service() {
  return std::make_shared<MemoryCache>();
}

}  // namespace kivo_core
