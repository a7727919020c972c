#include "platform/mcp/oauth/store.h"

#include <chrono>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/kivo_core/cache.h"
#include "platform/mcp/oauth/crypto.h"

namespace kivo::mcp::oauth {

namespace json = boost::json;

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OAuthStore::OAuthStore(std::shared_ptr<kivo_core::CacheService> cache, std::string prefix)
    : cache_(std::move(cache)), prefix_(std::move(prefix)) {
  if (!cache_) throw std::invalid_argument("The OAuth store needs a cache service");
}

std::string OAuthStore::key(std::string_view kind, std::string_view id) const {
  return prefix_ + ":" + std::string(kind) + ":" + sha256_hex(id);
}

void OAuthStore::put(std::string_view kind, std::string_view id, json::object record,
                     long long ttl_seconds) const {
  record["expires_at"] = now_seconds() + ttl_seconds;
  cache_->set(key(kind, id), json::serialize(record), ttl_seconds);
}

std::optional<json::object> OAuthStore::live(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  json::error_code ec;
  json::value value = json::parse(*stored, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const json::value* expires = value.get_object().if_contains("expires_at");
  if (!expires || !expires->is_int64() || expires->get_int64() <= now_seconds())
    return std::nullopt;
  return std::move(value.get_object());
}

std::optional<json::object> OAuthStore::get(std::string_view kind, std::string_view id) const {
  return live(cache_->get(key(kind, id)));
}

std::optional<json::object> OAuthStore::take(std::string_view kind, std::string_view id) const {
  return live(cache_->take(key(kind, id)));
}

}  // namespace kivo::mcp::oauth
