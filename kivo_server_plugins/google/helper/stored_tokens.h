#pragma once
// The tokens of a stored Google integration: the token record in its auth_string, its refresh
// written back to the store, and a token source that renews a refused access token through it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/fiber/fiber.h"
#include "platform/google_api/iso8601.h"
#include "platform/google_api/token_source.h"
#include "platform/kivo_core/integration.h"

namespace kivo_core {
class CacheService;
}

namespace kivo::google::helper {

// A text member of a token record or callback: nothing when missing or null;
// std::invalid_argument when it is not text.
std::optional<std::string> text_member(const boost::json::object& object, std::string_view key);

// {"access_token", "refresh_token", "expiry"} with the expiry in UTC without an offset, null
// when unknown; one ASCII line.
std::string token_record(const std::optional<std::string>& access_token,
                         const std::optional<std::string>& refresh_token,
                         const std::optional<google_api::UtcTime>& expiry);

// The record's tokens with the client's token endpoint, id and secret; failures to read the
// record propagate.
google_api::UserCredentials stored_credentials(const kivo_core::ThirdPartyIntegrationAuth& record,
                                               const google_api::UserCredentials& client);

// Refreshes the tokens of the stored `record` at the client's token endpoint and stores them.
// When Google refuses, the stored record is answered if another process stored other tokens
// meanwhile; else the refusal (google_api::OAuthError) propagates.
kivo_core::ThirdPartyIntegrationAuth refresh_and_store(
    kivo_core::ThirdPartyIntegrationService& store,
    const kivo_core::ThirdPartyIntegrationAuth& record, const google_api::UserCredentials& client);

// The access token of a stored record. A token Google refuses is replaced once across every
// process sharing the store (common/helper/token_refresh.h) and the new tokens are stored.
// A refused refresh raises TokenRefreshFailedException. Thread-safe.
class StoredTokenSource : public google_api::TokenSource {
 public:
  StoredTokenSource(kivo_core::ThirdPartyIntegrationAuth record, google_api::UserCredentials client,
                    std::shared_ptr<kivo_core::CacheService> cache,
                    std::shared_ptr<kivo_core::ThirdPartyIntegrationService> store);

  std::string access_token() override;
  bool refresh(std::string_view rejected) override;

 private:
  void renew_locked(const std::optional<std::string>& rejected);

  const google_api::UserCredentials client_;
  const std::shared_ptr<kivo_core::CacheService> cache_;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> store_;
  kivo::fiber::Mutex mutex_;                     // held across a token renewal (an outbound call)
  kivo_core::ThirdPartyIntegrationAuth record_;  // guarded by mutex_
  google_api::UserCredentials tokens_;           // guarded by mutex_
};

}  // namespace kivo::google::helper
