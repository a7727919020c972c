#pragma once
// The authorization server's state in the host cache: registered clients, pending
// authorizations, codes and tokens, each a JSON record under a digest of its identifier.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace kivo_core {
class CacheService;
}

namespace kivo::mcp::oauth {

// Thread-safe as the cache is. Identifiers are never stored in the clear: a key holds the
// SHA-256 of the identifier, so a cache dump yields no usable code or token.
class OAuthStore {
 public:
  explicit OAuthStore(std::shared_ptr<kivo_core::CacheService> cache,
                      std::string prefix = "mcp-oauth");

  // Stores `record` for `ttl_seconds` (1 or more) with its expiry in "expires_at".
  void put(std::string_view kind, std::string_view id, boost::json::object record,
           long long ttl_seconds) const;
  // The live record, or none.
  std::optional<boost::json::object> get(std::string_view kind, std::string_view id) const;
  // The live record, removed in the same atomic step: a one-use value is served once.
  std::optional<boost::json::object> take(std::string_view kind, std::string_view id) const;

 private:
  std::string key(std::string_view kind, std::string_view id) const;
  static std::optional<boost::json::object> live(const std::optional<std::string>& stored);

  std::shared_ptr<kivo_core::CacheService> cache_;
  std::string prefix_;
};

// Seconds since the epoch.
long long now_seconds();

}  // namespace kivo::mcp::oauth
