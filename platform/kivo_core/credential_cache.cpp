#include "platform/kivo_core/credential_cache.h"

namespace kivo_core {
namespace {

// The three parts joined by NULs, which none of them holds.
std::string joined_key(const std::string& a, const std::string& b, const std::string& c) {
  std::string key;
  key.reserve(a.size() + b.size() + c.size() + 2);
  key.append(a).append(1, '\0').append(b).append(1, '\0').append(c);
  return key;
}

}  // namespace

CredentialCache::CredentialCache(std::chrono::milliseconds ttl, std::size_t max_entries)
    : ttl_(ttl), max_entries_(max_entries) {}

CredentialCache::Ticket CredentialCache::ticket() const {
  std::lock_guard lock(mutex_);
  return {generation_, Clock::now()};
}

bool CredentialCache::fresh(Clock::time_point read_at) const {
  return Clock::now() - read_at < ttl_;
}

std::optional<ClientModel> CredentialCache::client(const std::string& key_digest) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(key_digest);
  if (it == clients_.end() || !fresh(it->second.read_at)) return std::nullopt;
  return it->second.value;
}

bool CredentialCache::has_user(const std::string& key_digest, const std::string& client_id,
                               const std::string& user_id) const {
  const std::string key = joined_key(key_digest, client_id, user_id);
  std::lock_guard lock(mutex_);
  auto it = users_.find(key);
  return it != users_.end() && fresh(it->second.read_at);
}

template <class V>
void CredentialCache::keep(std::unordered_map<std::string, Entry<V>>& map, const Ticket& ticket,
                           std::string key, V value) {
  if (ttl_.count() <= 0 || ticket.generation != generation_) return;
  if (map.size() >= max_entries_ && map.find(key) == map.end()) {
    std::erase_if(map, [&](const auto& item) { return !fresh(item.second.read_at); });
    if (map.size() >= max_entries_) map.clear();
  }
  map.insert_or_assign(std::move(key), Entry<V>{std::move(value), ticket.read_at});
}

void CredentialCache::keep_client(const Ticket& ticket, const std::string& key_digest,
                                  const ClientModel& client) {
  std::lock_guard lock(mutex_);
  keep(clients_, ticket, key_digest, client);
}

void CredentialCache::keep_user(const Ticket& ticket, const std::string& key_digest,
                                const std::string& client_id, const std::string& user_id) {
  std::string key = joined_key(key_digest, client_id, user_id);
  std::lock_guard lock(mutex_);
  keep(users_, ticket, std::move(key), true);
}

bool CredentialCache::has_integration(const std::string& client_id, const std::string& user_id,
                                      const std::string& connector) const {
  const std::string key = joined_key(client_id, user_id, connector);
  std::lock_guard lock(mutex_);
  auto it = integrations_.find(key);
  return it != integrations_.end() && fresh(it->second.read_at);
}

void CredentialCache::keep_integration(const Ticket& ticket, const std::string& client_id,
                                       const std::string& user_id, const std::string& connector) {
  std::string key = joined_key(client_id, user_id, connector);
  std::lock_guard lock(mutex_);
  keep(integrations_, ticket, std::move(key), true);
}

void CredentialCache::clear() {
  std::lock_guard lock(mutex_);
  ++generation_;
  clients_.clear();
  users_.clear();
  integrations_.clear();
}

void CredentialCache::set_ttl(std::chrono::milliseconds ttl) {
  std::lock_guard lock(mutex_);
  ttl_ = ttl;
}

std::chrono::milliseconds CredentialCache::ttl() const {
  std::lock_guard lock(mutex_);
  return ttl_;
}

std::size_t CredentialCache::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size() + users_.size() + integrations_.size();
}

}  // namespace kivo_core
