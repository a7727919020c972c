#pragma once
// Completes the headers of an MCP call into those a plugin handler reads: a `key:token` API key
// is split, an OAuth session without an API key gets minted host credentials, and the completed
// map is kept with the call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/mcp/types.h"
#include "platform/web/request.h"

namespace kivo::handler::mcp {

// Ordered header map: names keep their spelling, comparisons are made on lower-cased names.
using HeaderMap = kivo::web::Headers;

inline constexpr std::string_view KIVO_HEADERS_STATE_KEY = "kivo_headers";

// Mints host credentials for an OAuth session: "X-Api-Key" and "Authorization" entries, in
// that order. Throws std::invalid_argument when it refuses the identity.
class TokenMapper {
 public:
  virtual ~TokenMapper() = default;
  virtual HeaderMap mint_headers(const kivo::mcp::AccessToken& access_token) = 0;
};

// One entry per name (exact spelling): its first position, its last value.
HeaderMap last_value_per_name(const HeaderMap& headers);
// The access-token record of the call being served, or none.
const kivo::mcp::AccessToken* safe_get_access_token(const kivo::mcp::CallContext* ctx);
// True when an entry named "x-api-key" (any letter case) has a non-empty value.
bool has_api_key(const HeaderMap& headers);
// A copy in which a first "x-api-key" value of the form `key:token` holds the key alone and,
// when no authorization header was sent, "Authorization" holds "Bearer " + token.
HeaderMap process_colon_separated_api_key(const HeaderMap& headers);

// Stateless and shared by all calls of its handler.
class KivoHeaderManager {
 public:
  explicit KivoHeaderManager(std::shared_ptr<TokenMapper> token_mapper = nullptr)
      : _token_mapper(std::move(token_mapper)) {}

  // The completed map. With the cache on, a completion that carries an API key is kept in the
  // call's state and its access-token record (both live for one HTTP request only), and a later
  // completion of the same call returns it.
  HeaderMap ensure_headers(const HeaderMap& base_headers,
                           kivo::mcp::AccessToken* access_token = nullptr,
                           kivo::mcp::CallContext* ctx = nullptr, bool enable_cache = true) const;

  std::optional<HeaderMap> _mint_headers(const kivo::mcp::AccessToken* access_token) const;
  std::optional<HeaderMap> _get_cached_headers(const kivo::mcp::AccessToken* access_token,
                                               const kivo::mcp::CallContext* ctx) const;
  void _cache_headers(const HeaderMap& headers, kivo::mcp::AccessToken* access_token,
                      kivo::mcp::CallContext* ctx) const;

 private:
  std::shared_ptr<TokenMapper> _token_mapper;  // shared, not owned; immutable
};

}  // namespace kivo::handler::mcp
