#pragma once
// OAuth 2.0 state codes in the host cache (one use each) and lookup of a stored integration.
#include <memory>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::common::helper {

class IntegrationHelper {
 public:
  static constexpr int DEFAULT_TOKEN_LENGTH = 64;
  static constexpr int DEFAULT_STATE_TTL = 300;
  // Open (unused, unexpired) states per caller; one more is refused with 429.
  static constexpr std::size_t MAX_OPEN_STATES = 10;

  IntegrationHelper(
      std::string connector_name, std::shared_ptr<kivo_core::CacheService> cache,
      std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
      std::shared_ptr<kivo_core::VerifyTokenService> token_service,
      std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
      int token_length = DEFAULT_TOKEN_LENGTH, int state_ttl = DEFAULT_STATE_TTL);

  // connector_name + "-cache-state".
  std::string _get_cache_state_prefix() const;

  // The state for the provider's authorization URL: URL-safe Base64 (padded) of the state
  // JSON, which holds the members of `args` followed by a fresh "state_code". Parks
  // `callback_url` in the cache for state_ttl seconds. 422 unless `callback_url` is an absolute
  // http(s) URL (check_http_url); 429 when the caller (`args`) has MAX_OPEN_STATES open.
  std::string create_state_hash(const boost::json::object& args,
                                const std::string& callback_url) const;

  // Checks and uses up the state: (state object, callback URL). InvalidOAuth2StateException
  // (with the cause nested) for anything that is not a live state of this connector.
  std::pair<boost::json::object, std::string> get_state_data(const std::string& state) const;

  boost::json::object _decode_state(const std::string& state) const;
  // Takes the entry in one atomic step, so a state passes at most one callback.
  std::string _validate_state(const boost::json::object& args) const;
  // Cache key of the caller's open states: `args` without "state_code".
  std::string _open_states_key(const boost::json::object& args) const;

  // The stored record; IntegrationDoesNotExistException(connector_name, user_identifier) when
  // there is none. Other host failures pass through.
  kivo_core::ThirdPartyIntegrationAuth get_integration_by_name(const std::string& user_identifier,
                                                               const std::string& client_id,
                                                               const std::string& user_id) const;

  const std::string connector_name;
  const std::shared_ptr<kivo_core::CacheService> cache;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const std::shared_ptr<kivo_core::VerifyTokenService> token_service;
  const std::shared_ptr<kivo_core::ClientAwareService> client_aware_service;
  const int token_length;
  const int state_ttl;
};

// URL-safe Base64 (RFC 4648 section 5) of `bytes`, with or without "=" padding.
std::string urlsafe_b64encode(std::string_view bytes, bool pad = true);
// Lenient decoding: "+" and "/" read as "-" and "_", other characters outside the alphabet
// skipped, ends at the first complete padding. Non-ASCII text, or text that ends inside a
// group without its padding, throws std::invalid_argument.
std::string urlsafe_b64decode(std::string_view text);

}  // namespace kivo::common::helper
