#pragma once
// What a plugin's routers and route groups share: the host services the plugin was given, the
// caller identification built on them, the plugin's router and the stored-credential lookup.
// The plugin builds it once and outlives its routes, so the others take it by reference.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/services.h"
#include "platform/kivo_core/users.h"

namespace kivo_core {
class CacheService;
class ConfigService;
}  // namespace kivo_core

namespace kivo::common {

// Services a plugin cannot start without; the others may be absent.
struct ContextNeeds {
  bool store = false;  // client, token and integration services
  bool cache = false;
  bool config = false;
};

class PluginContext {
 public:
  // Takes one new Router from `services`; a missing service named in `needs` throws
  // std::logic_error at once.
  explicit PluginContext(const kivo_core::ServiceBundle& services, ContextNeeds needs = {});
  PluginContext(const PluginContext&) = delete;
  PluginContext& operator=(const PluginContext&) = delete;

  // Whether the request carries a master key (KIVO_WHITELISTED_KEYS).
  static bool is_master_key(const kivo::handler::ExposedDefaultHeaders& headers);

  // The caller's stored integration of `connector` for an outbound call: the one
  // x-kivo-integration names, else the caller's default one; IntegrationDoesNotExistException
  // (connector, the named identifier or "None") when there is none. A master key is decided
  // before any host service is asked: `on_master_key` runs (it may throw), then nothing is
  // answered.
  std::optional<kivo_core::ThirdPartyIntegrationAuth> stored_credential(
      const std::string& connector, const kivo::handler::ExposedDefaultHeaders& headers,
      const std::function<void()>& on_master_key = {}) const;
  // The same record's decrypted auth_string alone, found and refused the same way.
  std::optional<std::string> stored_auth_string(
      const std::string& connector, const kivo::handler::ExposedDefaultHeaders& headers,
      const std::function<void()>& on_master_key = {}) const;

  const std::shared_ptr<kivo::handler::Router> router;
  const std::shared_ptr<kivo_core::ConfigService> config;  // null: settings take their defaults
  const std::shared_ptr<kivo_core::CacheService> cache;
  const std::shared_ptr<kivo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<kivo_core::VerifyTokenService> token_service;
  const std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const helper::HeaderHelper header_helper;
};

// An on_master_key that refuses it as a missing integration:
// IntegrationDoesNotExistException(connector, "Master key not supported").
std::function<void()> refuse_master_key(const std::string& connector);

}  // namespace kivo::common
