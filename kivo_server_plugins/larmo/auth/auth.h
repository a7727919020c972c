#pragma once
// Larmo auth module.
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "platform/http_client/client.h"
#include "platform/kivo_core/integration.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::larmo::auth {

// What a Larmo API call needs of its credentials: the base request headers and, when the
// credentials came from a stored integration, that record (shared, so a refresh written
// through it is seen by every holder). Immutable after construction.
class LarmoAuth {
 public:
  explicit LarmoAuth(std::shared_ptr<kivo_core::ThirdPartyIntegrationAuth> integration = nullptr)
      : integration(std::move(integration)) {}
  virtual ~LarmoAuth() = default;

  // A new list at every call, in sending order.
  virtual kivo::http::Headers get_headers() const = 0;

  const std::shared_ptr<kivo_core::ThirdPartyIntegrationAuth> integration;
};

// Larmo authentication scheme.
class LarmoCredentials : public LarmoAuth {
 public:
  // Absent values only come from lenient reads of a stored text; they are sent as empty texts.
  LarmoCredentials(std::optional<std::string> access_token,
                   std::optional<std::string> refresh_token, std::optional<std::string> tenant,
                   std::shared_ptr<kivo_core::ThirdPartyIntegrationAuth> integration = nullptr);

  // "Authorization" = "Bearer " + access token, "Tenant", "Content-Type" = "application/json".
  kivo::http::Headers get_headers() const override;
  // {"access_token", "refresh_token", "tenant"}; absent values as null.
  boost::json::object get_auth_data() const;

  const std::optional<std::string> access_token;
  const std::optional<std::string> refresh_token;
  const std::optional<std::string> tenant;
};

// The plugin's default scheme for master-key callers, seen as Larmo credentials: its own
// headers plus "Content-Type" = "application/json". It has no stored integration, so a
// refused token cannot be refreshed.
class DefaultSchemeCredentials : public LarmoAuth {
 public:
  explicit DefaultSchemeCredentials(std::shared_ptr<const kivo::auth::AuthenticationScheme> scheme);
  kivo::http::Headers get_headers() const override;

  const std::shared_ptr<const kivo::auth::AuthenticationScheme> scheme;
};

}  // namespace kivo::larmo::auth
