#pragma once
// The inbound API-key check: master keys from KIVO_WHITELISTED_KEYS, otherwise the host.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_server_plugins/handler/auth/schema.h"
#include "platform/kivo_core/config.h"

namespace kivo_core {
class VerifyClientService;
}  // namespace kivo_core

namespace kivo::handler::auth {

// The settings of the key check: KIVO_WHITELISTED_KEYS.
kivo_core::SettingList settings();

class ApiKeyAuthenticationSchema : public AuthenticationSchema {
 public:
  static constexpr std::string_view HEADER_KEY = "X-Api-Key";

  // The host's client-key check: true when it knows the key as a valid client key.
  using KeyCheck = std::function<bool(std::string_view api_key)>;

  // Without a host check, only master keys are accepted (routers use it to read the list).
  ApiKeyAuthenticationSchema() = default;
  explicit ApiKeyAuthenticationSchema(KeyCheck is_api_key_valid);
  explicit ApiKeyAuthenticationSchema(
      std::shared_ptr<kivo_core::VerifyClientService> verify_client_service);

  // The master keys: KIVO_WHITELISTED_KEYS split at commas, each trimmed, empty ones dropped.
  // Read from the environment at every call.
  std::vector<std::string> whitelisted_keys() const;
  // The same list, shared: split again only when the setting's text differs from the last one
  // the calling thread read.
  static std::shared_ptr<const std::vector<std::string>> master_keys();
  // Whether `key` is one of the master keys (exact, case-sensitive); the request's caller
  // decides it once.
  bool is_whitelisted(std::string_view key) const;

  // A missing or empty key header is refused without asking the host; a master key is
  // accepted; otherwise, unless only master keys count, the host decides, once per request: the
  // request's caller keeps that this check let its key in.
  bool is_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) const override;
  // UnauthorizedException("Invalid API key.") when is_authenticated answers false.
  void verify_authenticated(const HttpHeaders& headers,
                            bool only_whitelisted = false) const override;

 private:
  KeyCheck is_api_key_valid_;  // immutable
};

// Splits a master-key setting: pieces between commas, trimmed of white space, empty ones dropped.
std::vector<std::string> parse_whitelisted_keys(std::string_view setting);

}  // namespace kivo::handler::auth
