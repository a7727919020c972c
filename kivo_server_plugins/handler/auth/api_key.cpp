#include "kivo_server_plugins/handler/auth/api_key.h"

#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/host_settings.h"
#include "platform/kivo_core/users.h"
#include "platform/web/request.h"

namespace kivo::handler::auth {

std::vector<std::string> parse_whitelisted_keys(std::string_view setting) {
  return kivo_core::parse_master_keys(setting);
}

ApiKeyAuthenticationSchema::ApiKeyAuthenticationSchema(KeyCheck is_api_key_valid)
    : is_api_key_valid_(std::move(is_api_key_valid)) {}

ApiKeyAuthenticationSchema::ApiKeyAuthenticationSchema(
    std::shared_ptr<kivo_core::VerifyClientService> service) {
  if (service)
    is_api_key_valid_ = [service = std::move(service)](std::string_view key) {
      return service->is_api_key_valid(key);
    };
}

kivo_core::SettingList settings() {
  static constexpr const kivo_core::Setting* LIST[] = {&kivo_core::WHITELISTED_KEYS};
  return LIST;
}

std::shared_ptr<const std::vector<std::string>> ApiKeyAuthenticationSchema::master_keys() {
  return kivo_core::master_keys();
}

std::vector<std::string> ApiKeyAuthenticationSchema::whitelisted_keys() const {
  return *master_keys();
}

bool ApiKeyAuthenticationSchema::is_whitelisted(std::string_view key) const {
  std::optional<kivo_core::Caller> local;
  return kivo_core::Caller::of(key, local).is_master();
}

bool ApiKeyAuthenticationSchema::is_authenticated(const HttpHeaders& headers,
                                                  bool only_whitelisted) const {
  const std::optional<std::string_view> key = headers.get_header(HEADER_KEY);
  // An empty key is no key: it is refused without asking the host.
  if (!key || key->empty()) return false;
  std::optional<kivo_core::Caller> local;
  kivo_core::Caller& caller = kivo_core::Caller::of(*key, local);
  if (caller.is_master()) return true;
  if (only_whitelisted || !is_api_key_valid_) return false;
  if (caller.passed(this)) return true;
  if (!is_api_key_valid_(*key)) return false;
  caller.note_passed(this);
  return true;
}

void ApiKeyAuthenticationSchema::verify_authenticated(const HttpHeaders& headers,
                                                      bool only_whitelisted) const {
  if (!is_authenticated(headers, only_whitelisted))
    throw kivo_core::UnauthorizedException("Invalid API key.");
}

}  // namespace kivo::handler::auth
