/*
 * Reads, checks and reshapes the JSON that GitHub search tasks pass through the cache, the REST
 * query and the joining step. Date-times travel as tagged objects: datetime_of decodes them, and
 * both digest_form and listing_query rely on it to write their own text forms. Shape checks throw
 * on unexpected JSON, whereas absent or null input mostly yields null or an empty result. Results
 * made of many small values can live in a ChunkArena, whose chunks come from one process-wide,
 * mutex-guarded ChunkPool and return there when the arena dies.
 */
#include "kivo_server_plugins/github/tasks/search_support.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <openssl/sha.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/github/gql/project_details.h"
#include "platform/codec/codec.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/record/bind.h"

namespace kivo::github::search {

namespace {

// Chunks given back by finished results, kept (up to POOL_LIMIT of them) for the next ones so
// that their pages stay mapped: fresh pages cost a fault each on first touch.
class ChunkPool {
 public:
  static constexpr std::size_t CHUNK = 64 * 1024;
  static constexpr std::size_t POOL_LIMIT = 512;  // 32 MiB

  static ChunkPool& instance() {
    static ChunkPool* pool = new ChunkPool();  // outlives every result, also at exit
    return *pool;
  }
  void* take() {
    {
      // The lock covers only the list lookup; malloc below runs after it is released, so a slow
      // allocation does not hold up other threads.
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        void* chunk = free_.back();
        free_.pop_back();
        return chunk;
      }
    }
    void* chunk = std::malloc(CHUNK);
    if (!chunk) throw std::bad_alloc();
    return chunk;
  }
  // Takes over the chunks and empties the caller's list, so none can be returned twice. Chunks
  // beyond POOL_LIMIT go back to the heap.
  void give_back(std::vector<void*>& chunks) {
    std::lock_guard lock(mutex_);
    for (void* chunk : chunks)
      if (free_.size() < POOL_LIMIT)
        free_.push_back(chunk);
      else
        std::free(chunk);
    chunks.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

// Bump allocator over pooled chunks. Small blocks are never reused singly; their space returns
// when the arena is destroyed, so a value that keeps growing leaves its old blocks behind until
// then. The arena itself has no lock, so values sharing one must not be changed from several
// threads at once.
class ChunkArena final : public boost::json::memory_resource {
 public:
  ChunkArena() = default;
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;
  ~ChunkArena() override { ChunkPool::instance().give_back(chunks_); }

 private:
  // 16 KiB. Allocation and deallocation both compare against this same bound to tell heap blocks
  // from chunk blocks, so the two tests must stay identical.
  static constexpr std::size_t LARGE = ChunkPool::CHUNK / 4;

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (align > alignof(std::max_align_t)) throw std::bad_alloc();
    if (n > LARGE) {
      void* p = std::malloc(n);
      if (!p) throw std::bad_alloc();
      return p;
    }
    // Bytes needed to reach the next aligned address: with align 8 and an address ending in 3
    // modulo 8, (8 - 3) % 8 = 5; an aligned address gives 0 through the outer modulo.
    std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    // The unused tail of the current chunk is abandoned. A fresh chunk needs no padding because
    // malloc aligns for max_align_t, and a small block always fits since n is at most a quarter of
    // it.
    if (!next_ || pad + n > left_) {
      next_ = static_cast<char*>(ChunkPool::instance().take());
      chunks_.push_back(next_);
      left_ = ChunkPool::CHUNK;
      pad = 0;
    }
    void* p = next_ + pad;
    next_ += pad + n;
    left_ -= pad + n;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override {
    if (n > LARGE) std::free(p);
  }
  // Only the same arena may free or adopt a block, so Boost.JSON copies values between different
  // arenas instead of moving their memory.
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<void*> chunks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace

// The storage is reference-counted: each container built on it holds a share, and the arena goes
// with the last one.
boost::json::storage_ptr result_storage() {
  return boost::json::make_shared_resource<ChunkArena>();
}

namespace json = boost::json;

json::value datetime_value(const kivo::datetime::DateTime& value) {
  return json::object{{DATETIME_TAG, value.to_iso()}};
}

// An object without a text under the tag falls through both checks and throws, as does a number,
// boolean or list.
std::optional<kivo::datetime::DateTime> datetime_of(const json::value* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (const json::object* tagged = value->if_object())
    if (const json::value* text = tagged->if_contains(DATETIME_TAG); text && text->is_string())
      return kivo::datetime::parse_iso8601(text->get_string());
  if (value->is_string()) return kivo::datetime::parse_iso8601(value->get_string());
  throw std::invalid_argument("a date-time parameter is neither a tagged date-time nor a text");
}

json::value digest_form(const json::value& value) {
  if (const json::object* object = value.if_object()) {
    // Only an object whose single member is the tag counts as a date-time; one with further
    // members is walked like any other. Member order is kept, so a caller needing a stable digest
    // must order the keys itself.
    if (object->size() == 1 && object->contains(DATETIME_TAG)) {
      std::string text = datetime_of(&value)->to_iso();
      if (const auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
      return json::string(text);
    }
    json::object out;
    for (const auto& member : *object) out[member.key()] = digest_form(member.value());
    return out;
  }
  if (const json::array* array = value.if_array()) {
    json::array out;
    for (const json::value& element : *array) out.push_back(digest_form(element));
    return out;
  }
  return value;
}

// The 64 digest bytes become 128 hex characters.
std::string sha512_hex(std::string_view bytes) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return kivo::codec::hex_encode({reinterpret_cast<const char*>(digest), sizeof digest});
}

// The runtime errors raised inside the try are caught by its last handler, so a missing, empty,
// non-text or undecryptable entry surfaces as one KivoException. The outage handler must stay
// first, or the general one would turn an outage into that 500 as well.
std::string parked_token(kivo_core::CacheService& cache,
                         const kivo_core::EncryptionManager& encryption,
                         const std::string& auth_key, std::string_view search) {
  try {
    const std::optional<std::string> parked = cache.get(auth_key);
    if (!parked || parked->empty()) throw std::runtime_error("no parked credentials");
    const json::value decoded = kivo::common::deserialize_cache_data(*parked);
    if (!decoded.is_string()) throw std::runtime_error("parked credentials are not a text");
    return encryption.decrypt(decoded.get_string());
  } catch (const kivo_core::DependencyUnavailableException&) {
    throw;  // the cache's outage, answered as such
  } catch (const std::exception& e) {
    throw kivo_core::KivoException("The parked GitHub credentials of the " + std::string(search) +
                                       " are missing or unreadable: " + e.what(),
                                   500);
  }
}

// Checks each element before moving the array out, so a bad record throws while `cached` is still
// intact. After success `cached` is left moved-from.
json::array record_list(json::value& cached) {
  for (const json::value& record : cached.as_array()) (void)record.as_object();
  return std::move(cached.get_array());
}

json::object project_details(json::value& cached) {
  for (const auto& member : cached.as_object())
    if (!member.value().is_null()) (void)member.value().as_object();
  return std::move(cached.get_object());
}

// Exactly one slash is accepted: "a/b" gives ("a", "b"), while "a" and "a/b/c" throw.
std::pair<std::string, std::string> split_repository(const std::string& repository) {
  const auto slash = repository.find('/');
  if (slash == std::string::npos || repository.find('/', slash + 1) != std::string::npos)
    throw std::invalid_argument("Repository names are owner/name, not '" + repository + "'");
  return {repository.substr(0, slash), repository.substr(slash + 1)};
}

// A null given by name still counts as given and hides the positional value. The pointer refers
// into args or kwargs, so they must outlive it.
const json::value* argument(const json::array& args, const json::object& kwargs,
                            std::size_t position, std::string_view name) {
  if (const json::value* named = kwargs.if_contains(name)) return named;
  return position < args.size() ? &args[position] : nullptr;
}

// The record and detail pointers refer into `entry`, or to the static empties when the value is
// null, so `entry` must outlive the result. An empty or non-text error counts as no error.
RepositoryResult repository_result(const json::value& entry) {
  const json::array* values = entry.if_array();
  if (!values || values->size() != 4)
    throw std::invalid_argument("A repository's search result holds exactly four values");
  static const json::array NO_RECORDS;
  static const json::object NO_DETAILS;
  RepositoryResult out;
  out.repository = std::string((*values)[0].as_string());
  out.records = (*values)[1].is_null() ? &NO_RECORDS : &(*values)[1].as_array();
  out.project_details = (*values)[2].is_null() ? &NO_DETAILS : &(*values)[2].as_object();
  if ((*values)[3].is_string() && !(*values)[3].get_string().empty())
    out.error = std::string((*values)[3].get_string());
  return out;
}

// Details are keyed by the decimal text of the number, so 42 looks up "42". Validating and dumping
// again reduces the entry to what GQLProjectDetails describes.
json::value project_details_of(const json::object& project_details, const json::value& number) {
  if (!number.is_int64() && !number.is_uint64()) return nullptr;
  const json::value* entry =
      project_details.if_contains(std::to_string(number.to_number<std::int64_t>()));
  if (!entry || !entry->is_object()) return nullptr;
  try {
    return kivo::record::dump(kivo::record::validate<GQLProjectDetails>(*entry));
  } catch (const std::exception&) {
    return nullptr;  // not project details
  }
}

bool truthy(const json::value* value) {
  if (!value) return false;
  switch (value->kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return value->get_bool();
    case json::kind::int64:
      return value->get_int64() != 0;
    case json::kind::uint64:
      return value->get_uint64() != 0;
    case json::kind::double_:
      return value->get_double() != 0;
    case json::kind::string:
      return !value->get_string().empty();
    case json::kind::array:
      return !value->get_array().empty();
    case json::kind::object:
      return !value->get_object().empty();
  }
  return false;
}

json::value copy_member(const json::object& raw, std::string_view key) {
  const json::value* v = raw.if_contains(key);
  return v ? *v : json::value(nullptr);
}

// An absent or null `outer`, such as a null milestone, gives null, and so does an object lacking
// `inner`.
json::value object_text(const json::object& raw, std::string_view outer, std::string_view inner) {
  const json::value* v = raw.if_contains(outer);
  if (!truthy(v)) return nullptr;
  if (!v->is_object())
    throw std::invalid_argument("'" + std::string(outer) + "' of a GitHub item is no object");
  return copy_member(v->get_object(), inner);
}

// Unlike object_text, a null `outer` is an error here; only an absent one gives the empty list.
json::array list_texts(const json::object& raw, std::string_view outer, std::string_view inner) {
  json::array out;
  const json::value* v = raw.if_contains(outer);
  if (!v) return out;
  if (!v->is_array())
    throw std::invalid_argument("'" + std::string(outer) + "' of a GitHub item is no list");
  for (const json::value& element : v->get_array()) {
    if (!element.is_object())
      throw std::invalid_argument("an entry of '" + std::string(outer) + "' is no object");
    out.push_back(copy_member(element.get_object(), inner));
  }
  return out;
}

json::object listing_query(const json::object& fetch_parameters) {
  json::object out;
  for (const auto& member : fetch_parameters) {
    const json::value& v = member.value();
    if (v.is_null()) continue;
    if (v.is_object() && v.get_object().contains(DATETIME_TAG)) {
      // The first 19 characters of the UTC text are the date and time to the second; cutting there
      // drops fraction and suffix before "Z" is added.
      out[member.key()] =
          kivo::datetime::format_rfc3339_utc(datetime_of(&v)->instant).substr(0, 19) + "Z";
    } else if (v.is_array()) {
      std::string joined;
      for (const json::value& e : v.get_array()) {
        if (!joined.empty()) joined += ',';
        joined += e.is_string() ? std::string(e.get_string()) : json::serialize(e);
      }
      out[member.key()] = joined;
    } else if (v.is_string()) {
      // Texts are copied as they are, since serializing would wrap them in quotes. Numbers and
      // booleans below have no such issue: 50 becomes "50".
      out[member.key()] = v;
    } else {
      out[member.key()] = json::serialize(v);
    }
  }
  return out;
}

// Null means no fields; a non-list or a non-text element throws.
std::vector<std::string> field_texts(const json::value& fields) {
  std::vector<std::string> out;
  if (fields.is_null()) return out;
  for (const json::value& f : fields.as_array()) out.emplace_back(f.as_string());
  return out;
}

}  // namespace kivo::github::search
