/*
 * Remembers the answers of credential look-ups while they are younger than `ttl_`, in four maps
 * under one shared mutex. The overloads without a `read` answer from a map alone; those with one
 * go through `shared_read`, which calls `read` on a miss, can let concurrent callers for a key
 * wait for one result, and hands what was found to `keep`. Each read carries a ticket with the
 * generation and time at its start, and `clear` raises the generation so that a read begun earlier
 * cannot put its answer back.
 */
#include "platform/kivo_core/credential_cache.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>

namespace kivo_core {
namespace {

// A key is its parts, each followed by a NUL, which none of them holds.
using Parts = std::initializer_list<std::string_view>;

// The extra 1 is the NUL after each part, which keeps `ab`, `c` apart from `a`, `bc`.
std::size_t joined_size(Parts parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size() + 1;
  return size;
}

void join_to(Parts parts, char* out) {
  for (const auto part : parts) {
    out = std::copy(part.begin(), part.end(), out);
    *out++ = '\0';
  }
}

// The parts joined, on the stack when short, as keys of digests and ids are.
class JoinedKey {
 public:
  // `default_init` skips the zeroing, as `join_to` writes every byte.
  explicit JoinedKey(Parts parts) : text_(joined_size(parts), boost::container::default_init) {
    join_to(parts, text_.data());
  }
  std::string_view view() const { return {text_.data(), text_.size()}; }

 private:
  boost::container::small_vector<char, 256> text_;
};

// The last part of a record's key: the named record ("=" and its identifier) or the default.
std::string record_selector(const std::optional<std::string>& user_identifier) {
  // The "=" keeps an identifier of `*` (`=*`) apart from the default record, and an empty one
  // (`=`) apart from none.
  return user_identifier ? "=" + *user_identifier : std::string("*");
}

}  // namespace

CredentialCache::CredentialCache(std::chrono::milliseconds ttl, std::size_t max_entries)
    : ttl_(ttl), max_entries_(max_entries) {}

// Reads `ttl_`, so callers hold `mutex_`, at least shared. The strict comparison means that with a
// ttl of zero nothing is fresh.
bool CredentialCache::fresh(Clock::time_point read_at) const {
  return Clock::now() - read_at < ttl_;
}

CredentialCache::Client CredentialCache::client(const std::string& key_digest) const {
  std::shared_lock lock(mutex_);
  auto it = clients_.find(key_digest);
  if (it == clients_.end() || !fresh(it->second.read_at)) return nullptr;
  return it->second.value;
}

template <class V>
const V* CredentialCache::find(const Map<V>& map, Parts parts) const {
  // The pointer returned leads into the map and is good only while the caller keeps its lock.
  const JoinedKey key(parts);
  auto it = map.find(key.view());
  return it != map.end() && fresh(it->second.read_at) ? &it->second.value : nullptr;
}

bool CredentialCache::has_user(std::string_view key_digest, std::string_view client_id,
                               std::string_view user_id) const {
  std::shared_lock lock(mutex_);
  return find(users_, {key_digest, client_id, user_id}) != nullptr;
}

template <class V>
void CredentialCache::keep(Map<V>& map, const Ticket& ticket, std::string key, V value) {
  // Needs `mutex_` held exclusively. A differing generation means that `clear` ran after the read
  // began, so its answer may be out of date and is dropped.
  if (ttl_.count() <= 0 || ticket.generation != generation_) return;
  // The limit holds for each map by itself, and replacing a present key adds nothing. Aged entries
  // go first; if the map is still full it is emptied, at the cost of reading those keys again.
  if (map.size() >= max_entries_ && map.find(key) == map.end()) {
    std::erase_if(map, [&](const auto& item) { return !fresh(item.second.read_at); });
    if (map.size() >= max_entries_) map.clear();
  }
  // The age counts from the start of the read, so a slow read does not lengthen the time its
  // answer is served.
  map.insert_or_assign(std::move(key), Entry<V>{std::move(value), ticket.read_at});
}

bool CredentialCache::has_integration(std::string_view client_id, std::string_view user_id,
                                      std::string_view connector) const {
  std::shared_lock lock(mutex_);
  return find(integrations_, {client_id, user_id, connector}) != nullptr;
}

CredentialCache::Record CredentialCache::integration(
    std::string_view client_id, std::string_view user_id, std::string_view connector,
    const std::optional<std::string>& user_identifier) const {
  const std::string selector = record_selector(user_identifier);
  std::shared_lock lock(mutex_);
  const auto* found = find(records_, {client_id, user_id, connector, selector});
  return found ? *found : nullptr;
}

// The kept value, else the value of a read.
template <class V>
std::optional<V> CredentialCache::shared_read(Map<V>& map, Flights<V>& flights,
                                              std::string_view key, const Read<V>& read) {
  {
    std::shared_lock shared(mutex_);
    if (auto it = map.find(key); it != map.end() && fresh(it->second.read_at))
      return it->second.value;
    // Found missing lately, so not kept: this key's callers read side by side, since one read
    // at a time would queue every caller of it behind the one before. Under the shared lock
    // only, as every look-up.
    auto f = flights.find(key);
    // A finished flight left in the map marks a miss, until `landed_at` is older than the ttl. The
    // side-by-side reads do not renew it, so after that one caller leads a shared read again.
    if (f != flights.end() && f->second->generation == generation_ && f->second->done &&
        fresh(f->second->landed_at)) {
      const Ticket ticket{generation_, Clock::now()};
      // Released so that a slow read does not hold up writers, and because taking the exclusive
      // lock below while still holding this one would deadlock.
      shared.unlock();
      std::optional<V> value = read(ticket);
      if (value) {
        std::lock_guard lock(mutex_);
        keep(map, ticket, std::string(key), *value);
      }
      return value;
    }
  }
  std::unique_lock lock(mutex_);
  // Looked up again, since another caller may have stored the value between the two locks.
  if (auto it = map.find(key); it != map.end() && fresh(it->second.read_at))
    return it->second.value;
  if (auto f = flights.find(key);
      f != flights.end() && f->second->generation == generation_ && !f->second->done) {
    // A reference of its own, since the reader may erase the map's before this thread wakes.
    const std::shared_ptr<Flight<V>> flight = f->second;
    flight->landed.wait(lock, [&] { return flight->done; });
    // Waiters share the reader's outcome: its exception, its value or its miss.
    if (flight->error) std::rethrow_exception(flight->error);
    return flight->value;
  }
  const Ticket ticket{generation_, Clock::now()};
  auto flight = std::make_shared<Flight<V>>();
  flight->generation = generation_;
  // May replace an old miss mark or a flight from before a `clear`; waiters of the latter still
  // hold it and get its result.
  flights.insert_or_assign(std::string(key), flight);
  lock.unlock();
  std::optional<V> value;
  std::exception_ptr error;
  // Caught so that the flight is marked done after a throw too; otherwise its waiters would stay
  // blocked.
  try {
    value = read(ticket);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  if (value) keep(map, ticket, std::string(key), *value);
  flight->value = value;
  flight->error = error;
  flight->done = true;
  flight->landed_at = Clock::now();
  // After a `clear`, a newer flight may stand under this key, and it must not be removed here.
  if (auto f = flights.find(key); f != flights.end() && f->second == flight) {
    // A value needs no mark, and an error says nothing about whether the key exists, so the next
    // caller starts afresh.
    if (value || error) {
      flights.erase(f);
    } else if (flights.size() > max_entries_) {  // the miss stays, as a mark of it
      // Outdated marks go first, then all finished ones if there are still too many. Unfinished
      // flights stay, or a second caller would start the same read again.
      std::erase_if(flights, [&](const auto& item) {
        const Flight<V>& other = *item.second;
        return other.done && (other.generation != generation_ || !fresh(other.landed_at));
      });
      if (flights.size() > max_entries_)
        std::erase_if(flights, [](const auto& item) { return item.second->done; });
    }
  }
  flight->landed.notify_all();
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return value;
}

CredentialCache::Client CredentialCache::client(const std::string& key_digest,
                                                const Read<ClientModel>& read) {
  return shared_read<Client>(clients_, client_reads_, key_digest,
                             [&](const Ticket& t) -> std::optional<Client> {
                               auto found = read(t);
                               if (!found) return std::nullopt;
                               // Wrapped once, so later hits copy a pointer and not the model.
                               return std::make_shared<const ClientModel>(std::move(*found));
                             })
      .value_or(nullptr);
}

// A yes-or-no read: a yes is kept, a no is a miss.
bool CredentialCache::shared_has(Map<bool>& map, Flights<bool>& flights, std::string_view key,
                                 const std::function<bool(const Ticket&)>& read) {
  // Nothing is stored for a no, so presence alone means yes, and a user or integration added later
  // is seen by the next read.
  return shared_read<bool>(map, flights, key,
                           [&](const Ticket& t) -> std::optional<bool> {
                             if (read(t)) return true;
                             return std::nullopt;
                           })
      .has_value();
}

bool CredentialCache::has_user(std::string_view key_digest, std::string_view client_id,
                               std::string_view user_id,
                               const std::function<bool(const Ticket&)>& read) {
  // The temporary key lives until the whole call ends, so its view holds through the read and any
  // wait.
  return shared_has(users_, user_reads_, JoinedKey({key_digest, client_id, user_id}).view(), read);
}

bool CredentialCache::has_integration(std::string_view client_id, std::string_view user_id,
                                      std::string_view connector,
                                      const std::function<bool(const Ticket&)>& read) {
  return shared_has(integrations_, integration_reads_,
                    JoinedKey({client_id, user_id, connector}).view(), read);
}

CredentialCache::Record CredentialCache::integration(
    std::string_view client_id, std::string_view user_id, std::string_view connector,
    const std::optional<std::string>& user_identifier, const Read<Record>& read) {
  return shared_read(
             records_, record_reads_,
             JoinedKey({client_id, user_id, connector, record_selector(user_identifier)}).view(),
             read)
      .value_or(nullptr);
}

void CredentialCache::clear() {
  std::lock_guard lock(mutex_);
  // The flights are left in place: running reads still serve their waiters, while the new
  // generation keeps their answers out of the maps and voids older miss marks.
  ++generation_;
  clients_.clear();
  users_.clear();
  integrations_.clear();
  records_.clear();
}

void CredentialCache::set_ttl(std::chrono::milliseconds ttl) {
  std::lock_guard lock(mutex_);
  // Entries hold the time they were read, not when they expire, so the new ttl applies at once to
  // those already kept.
  ttl_ = ttl;
}

std::chrono::milliseconds CredentialCache::ttl() const {
  std::shared_lock lock(mutex_);
  return ttl_;
}

std::size_t CredentialCache::size() const {
  std::shared_lock lock(mutex_);
  // Aged entries are counted too, since a look-up passes over them without removing them.
  return clients_.size() + users_.size() + integrations_.size() + records_.size();
}

}  // namespace kivo_core
