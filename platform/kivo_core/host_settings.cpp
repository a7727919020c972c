#include "platform/kivo_core/host_settings.h"

#include <boost/url/parse.hpp>

#include "platform/kivo_core/encryption.h"
#include "platform/redis/url.h"

namespace kivo_core {
namespace {

constexpr long long CENTURY_SECONDS = 100LL * 365 * 24 * 3600;

std::optional<std::string> check_cache_url(std::string_view text) {
  if (text.empty() || text == "memory") return std::nullopt;
  const auto problem = kivo::redis::url_problem(text);
  if (!problem) return std::nullopt;
  return "expected memory or " + std::string(kivo::redis::URL_FORM) + " (" + *problem + ")";
}

std::optional<std::string> check_database_url(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::string_view EXPECTED =
      "expected sqlite:///absolute/path, sqlite://relative/path or "
      "postgresql://user:password@host:port/database (postgres:// too)";
  if (text.starts_with("sqlite://")) {
    const auto path = text.substr(9);
    if (path.empty() || path.find('=') != std::string_view::npos) return std::string(EXPECTED);
    return std::nullopt;
  }
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
    if (boost::urls::parse_uri(text)) return std::nullopt;
  }
  return std::string(EXPECTED);
}

std::optional<std::string> check_encryption_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  try {
    EncryptionManager::from_setting(text);
    return std::nullopt;
  } catch (const std::exception&) {
    return "expected 64 hex digits or the Base64 of 32 bytes";
  }
}

std::optional<std::string> check_token_secret(std::string_view text) {
  if (text.empty() || text.size() >= 32) return std::nullopt;
  return "expected at least 32 characters";
}

}  // namespace

const Setting DATABASE_URL{"KIVO_DATABASE_URL", nullptr,
                           "host store (default: SQLite in the data folder)",
                           setting_form::custom(check_database_url)};
const Setting DATABASE_POOL_SIZE{"KIVO_DATABASE_POOL_SIZE", "0",
                                 "connections of one process to the host store (0: from the "
                                 "machine)",
                                 setting_form::integer(0, 1024)};
const Setting CACHE_URL{"KIVO_CACHE_URL", "memory", "cache: memory or a redis:// URL",
                        setting_form::custom(check_cache_url)};
const Setting ENCRYPTION_KEY{"KIVO_ENCRYPTION_KEY", nullptr, "AES-256 key of stored secrets",
                             setting_form::custom(check_encryption_key, true)};
const Setting TOKEN_SECRET{"KIVO_TOKEN_SECRET", nullptr, "signing key of user bearer tokens",
                           setting_form::custom(check_token_secret, true)};
const Setting TOKEN_TTL_SECONDS{"KIVO_TOKEN_TTL_SECONDS", "86400", "lifetime of user bearer tokens",
                                setting_form::integer(1, CENTURY_SECONDS)};
const Setting CREDENTIAL_CACHE_SECONDS{"KIVO_CREDENTIAL_CACHE_SECONDS", "5",
                                       "how long a found client key, token or integration is "
                                       "trusted",
                                       setting_form::integer(0, 86400)};

const Setting WHITELISTED_KEYS{"KIVO_WHITELISTED_KEYS", nullptr, "comma-separated master keys",
                               setting_form::secret};

SettingList host_settings() {
  static const Setting* const LIST[] = {
      &DATABASE_URL,      &DATABASE_POOL_SIZE,      &CACHE_URL, &ENCRYPTION_KEY, &TOKEN_SECRET,
      &TOKEN_TTL_SECONDS, &CREDENTIAL_CACHE_SECONDS};
  return LIST;
}

}  // namespace kivo_core
