#include "kivo_server_plugins/handler/auth/api_key.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/web/request.h"

namespace kivo::handler::auth {

namespace {

// Length of the UTF-8 white-space character at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  // U+0085, U+00A0
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  // U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
      starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
    return 3;
  if (i + 2 < s.size() && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8a) return 3;
  }
  return 0;
}

// Length of the white-space character that ends at `s[end - 1]`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s.substr(0, e), e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Constant-time equality: the time taken does not depend on where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::vector<std::string> parse_whitelisted_keys(std::string_view setting) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    std::string_view piece = setting.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view trimmed = trim(piece);
    if (!trimmed.empty()) keys.emplace_back(trimmed);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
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
  static constexpr const kivo_core::Setting* LIST[] = {&WHITELISTED_KEYS};
  return LIST;
}

std::shared_ptr<const std::vector<std::string>> ApiKeyAuthenticationSchema::master_keys() {
  // Per thread: every request reads the setting, and no lock or shared count is taken for it.
  thread_local std::string last_setting;
  thread_local std::shared_ptr<const std::vector<std::string>> keys;
  static kivo_core::ConfigService& process = *kivo_core::process_settings();
  const std::string_view setting = process.get_view(WHITELISTED_KEYS.name);
  if (!keys || setting != last_setting) {
    keys = std::make_shared<const std::vector<std::string>>(parse_whitelisted_keys(setting));
    last_setting = setting;
  }
  return keys;
}

std::vector<std::string> ApiKeyAuthenticationSchema::whitelisted_keys() const {
  return *master_keys();
}

bool ApiKeyAuthenticationSchema::is_whitelisted(std::string_view key) const {
  kivo_core::Caller* caller = kivo_core::request_caller(key);
  if (caller && caller->master) return *caller->master;
  bool found = false;
  // Every master key is compared, so the time taken does not tell which one matched.
  const auto masters = master_keys();
  for (const auto& master : *masters) found = same_key(key, master) || found;
  if (caller) caller->master = found;
  return found;
}

bool ApiKeyAuthenticationSchema::is_authenticated(const HttpHeaders& headers,
                                                  bool only_whitelisted) const {
  const std::optional<std::string_view> key = headers.get_header(HEADER_KEY);
  // An empty key is no key: it is refused without asking the host.
  if (!key || key->empty()) return false;
  if (is_whitelisted(*key)) return true;
  if (only_whitelisted) return false;
  if (!is_api_key_valid_) return false;
  return is_api_key_valid_(*key);
}

void ApiKeyAuthenticationSchema::verify_authenticated(const HttpHeaders& headers,
                                                      bool only_whitelisted) const {
  if (!is_authenticated(headers, only_whitelisted))
    throw kivo_core::UnauthorizedException("Invalid API key.");
}


}  // namespace kivo::handler::auth
