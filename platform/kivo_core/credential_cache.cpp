#include "platform/kivo_core/credential_cache.h"

namespace kivo_core {
namespace {

std::string user_key(const std::string& key_digest, const std::string& client_id,
                     const std::string& user_id) {
  std::string key;
  key.reserve(key_digest.size() + client_id.size() + user_id.size() + 2);
  key.append(key_digest).append(1, '\0').append(client_id).append(1, '\0').append(user_id);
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
  const std::string key = user_key(key_digest, client_id, user_id);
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
  std::string key = user_key(key_digest, client_id, user_id);
  std::lock_guard lock(mutex_);
  keep(users_, ticket, std::move(key), true);
}

void CredentialCache::clear() {
  std::lock_guard lock(mutex_);
  ++generation_;
  clients_.clear();
  users_.clear();
}

void CredentialCache::set_ttl(std::chrono::milliseconds ttl) {
  std::lock_guard lock(mutex_);
  ttl_ = ttl;
}

std::size_t CredentialCache::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size() + users_.size();
}

}  // namespace kivo_core
