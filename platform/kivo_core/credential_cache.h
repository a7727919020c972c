#pragma once
// A short-lived in-process cache of the store's client, token and integration-existence
// look-ups, so that a request whose key and token were seen moments ago takes no store round
// trip. Only found records are kept (an unknown key or a missing integration always asks the
// store), under the key's SHA-256 digest, never the key. A removal in this process clears it at
// once; one in another process shows here within the time to live.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/kivo_core/users.h"

namespace kivo_core {

class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds DEFAULT_TTL{5};
  static constexpr std::size_t DEFAULT_MAX_ENTRIES = 10000;

  explicit CredentialCache(std::chrono::milliseconds ttl = DEFAULT_TTL,
                           std::size_t max_entries = DEFAULT_MAX_ENTRIES);

  // Taken before a store read: a result is kept only when nothing was removed since.
  struct Ticket {
    std::uint64_t generation;
    Clock::time_point read_at;
  };
  Ticket ticket() const;

  std::optional<ClientModel> client(const std::string& key_digest) const;
  void keep_client(const Ticket& ticket, const std::string& key_digest, const ClientModel& client);

  // Whether the user of the client named by (key digest, client id, user id) was found lately.
  bool has_user(const std::string& key_digest, const std::string& client_id,
                const std::string& user_id) const;
  void keep_user(const Ticket& ticket, const std::string& key_digest, const std::string& client_id,
                 const std::string& user_id);

  // Whether the caller (client id, user id) had an integration of the connector lately.
  bool has_integration(const std::string& client_id, const std::string& user_id,
                       const std::string& connector) const;
  void keep_integration(const Ticket& ticket, const std::string& client_id,
                        const std::string& user_id, const std::string& connector);

  // Forgets everything: called after a write that removes or changes a client, user or
  // integration.
  void clear();
  // Zero turns the cache off; applies to what it holds already.
  void set_ttl(std::chrono::milliseconds ttl);
  std::chrono::milliseconds ttl() const;
  std::size_t size() const;

 private:
  template <class V>
  struct Entry {
    V value;
    Clock::time_point read_at;
  };
  template <class V>
  void keep(std::unordered_map<std::string, Entry<V>>& map, const Ticket& ticket, std::string key,
            V value);
  bool fresh(Clock::time_point read_at) const;

  mutable std::mutex mutex_;
  std::chrono::milliseconds ttl_;
  const std::size_t max_entries_;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, Entry<ClientModel>> clients_;
  std::unordered_map<std::string, Entry<bool>> users_;
  std::unordered_map<std::string, Entry<bool>> integrations_;
};

}  // namespace kivo_core
