#pragma once
// A short-lived in-process cache of the store's client, token and integration look-ups, so that
// a request whose key and token were seen moments ago takes no store round trip. Only found
// records are kept (an unknown key or a missing integration always asks the store), under the
// key's SHA-256 digest, never the key; an integration's credentials stay sealed as the store
// holds them. A removal or change in this process clears it at once; one in another process
// shows here within the time to live.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fiber/fiber.h"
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

  // Shared: a look-up copies no client.
  using Client = std::shared_ptr<const ClientModel>;
  Client client(const std::string& key_digest) const;
  // Whether the user of the client named by (key digest, client id, user id) was found lately.
  bool has_user(std::string_view key_digest, std::string_view client_id,
                std::string_view user_id) const;
  // Whether the caller (client id, user id) had an integration of the connector lately.
  bool has_integration(std::string_view client_id, std::string_view user_id,
                       std::string_view connector) const;

  // An integration record as the store holds it: its credentials still sealed, its scopes the
  // stored JSON text.
  struct SealedIntegration {
    std::string id, client_id, user_id, connector, user_identifier, auth_string, auth_scopes;
  };
  using Record = std::shared_ptr<const SealedIntegration>;
  // The caller's record of the connector that `user_identifier` names, or (none) its selected
  // or default one, when read lately.
  Record integration(std::string_view client_id, std::string_view user_id,
                     std::string_view connector,
                     const std::optional<std::string>& user_identifier) const;
  // The cached answer, or else the answer of `read` (a store read, given its ticket), kept when
  // found. One read per key at a time: callers that miss a key while it is being read wait for
  // that read and take its answer, found or not, or its exception. A read begun before a clear()
  // is not joined after it. A key found missing within the time to live is read by each of its
  // callers side by side.
  template <class V>
  using Read = std::function<std::optional<V>(const Ticket&)>;
  Client client(const std::string& key_digest, const Read<ClientModel>& read);
  bool has_user(std::string_view key_digest, std::string_view client_id, std::string_view user_id,
                const std::function<bool(const Ticket&)>& read);
  bool has_integration(std::string_view client_id, std::string_view user_id,
                       std::string_view connector, const std::function<bool(const Ticket&)>& read);
  Record integration(std::string_view client_id, std::string_view user_id,
                     std::string_view connector, const std::optional<std::string>& user_identifier,
                     const Read<Record>& read);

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
  // Looked up by std::string_view as well, so that a look-up builds no key string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  template <class V>
  using Map = std::unordered_map<std::string, Entry<V>, KeyHash, std::equal_to<>>;
  // A store read under way, and the callers waiting for it. One that found nothing stays
  // once done, to mark the key as missing lately.
  template <class V>
  struct Flight {
    std::uint64_t generation;
    bool done = false;
    Clock::time_point landed_at;
    std::optional<V> value;
    std::exception_ptr error;
    kivo::fiber::CondVar landed;
  };
  template <class V>
  using Flights =
      std::unordered_map<std::string, std::shared_ptr<Flight<V>>, KeyHash, std::equal_to<>>;
  template <class V>
  std::optional<V> shared_read(Map<V>& map, Flights<V>& flights, std::string_view key,
                               const Read<V>& read);
  bool shared_has(Map<bool>& map, Flights<bool>& flights, std::string_view key,
                  const std::function<bool(const Ticket&)>& read);
  template <class V>
  void keep(Map<V>& map, const Ticket& ticket, std::string key, V value);
  // The fresh entry under the parts joined, or null; called under the lock.
  template <class V>
  const V* find(const Map<V>& map, std::initializer_list<std::string_view> parts) const;
  bool fresh(Clock::time_point read_at) const;

  // Look-ups, on every I/O thread at once, share it; keeping and clearing take it alone.
  mutable std::shared_mutex mutex_;
  std::chrono::milliseconds ttl_;
  const std::size_t max_entries_;
  std::uint64_t generation_ = 0;
  Map<Client> clients_;
  Map<bool> users_;
  Map<bool> integrations_;
  Map<Record> records_;
  Flights<Client> client_reads_;
  Flights<bool> user_reads_;
  Flights<bool> integration_reads_;
  Flights<Record> record_reads_;
};

}  // namespace kivo_core
