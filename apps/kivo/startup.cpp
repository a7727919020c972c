#include "apps/kivo/startup.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>
#include <iostream>

#include "platform/fiber/fiber.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/mcp/origin_policy.h"
#include "platform/redis/url.h"

namespace kivo::app {
namespace {

using kivo_core::SettingKind;
using kivo_core::SettingRule;

constexpr long long TERABYTE = 1LL << 40;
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
    kivo_core::EncryptionManager::from_setting(text);
    return std::nullopt;
  } catch (const std::exception&) {
    return "expected 64 hex digits or the Base64 of 32 bytes";
  }
}

// "@corp.example" or "corp.example", blanks around it ignored.
std::optional<std::string> check_email_domain(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.starts_with('@')) text.remove_prefix(1);
  if (text.empty() || kivo_core::is_host_name(text)) return std::nullopt;
  return "expected an e-mail domain such as corp.example or @corp.example";
}

std::optional<std::string> check_json_object(std::string_view text) {
  boost::system::error_code error;
  const auto value = boost::json::parse(text, error);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos || (!error && value.is_object()))
    return std::nullopt;
  return "expected the JSON key file of a service account, as text";
}

// "https://app.example, http://localhost:3000": each item scheme://host[:port].
std::optional<std::string> check_origin_list(std::string_view text) {
  for (const std::string& item : kivo::mcp::split_origin_list(text)) {
    if (!kivo::mcp::normalize_origin(item))
      return "expected comma-separated origins such as https://app.example or "
             "http://localhost:3000 (scheme://host[:port], no path); \"" +
             item + "\" is not one";
  }
  return std::nullopt;
}

std::optional<std::string> check_token_secret(std::string_view text) {
  if (text.empty() || text.size() >= 32) return std::nullopt;
  return "expected at least 32 characters";
}

SettingRule integer(const char* name, long long min, long long max) {
  return {name, SettingKind::integer, min, max};
}
SettingRule url(const char* name) { return {name, SettingKind::http_url}; }
SettingRule custom(const char* name, std::optional<std::string> (*check)(std::string_view),
                   bool secret = false) {
  return {name, SettingKind::custom, 0, 0, nullptr, check, secret};
}

const std::vector<SettingRule>& rules() {
  static const std::vector<SettingRule> table = {
      {"KIVO_LOG_LEVEL", SettingKind::choice, 0, 0,
       "trace debug info warn warning error critical off"},
      custom("KIVO_DATABASE_URL", check_database_url),
      integer("KIVO_DATABASE_POOL_SIZE", 0, 1024),
      custom("KIVO_CACHE_URL", check_cache_url),
      {"KIVO_BROKER_URL", SettingKind::redis_url},
      custom("KIVO_ENCRYPTION_KEY", check_encryption_key, true),
      custom("KIVO_TOKEN_SECRET", check_token_secret, true),
      integer("KIVO_TOKEN_TTL_SECONDS", 1, CENTURY_SECONDS),
      integer("KIVO_CREDENTIAL_CACHE_SECONDS", 0, 86400),
      url("KIVO_API_URL"),
      custom("KIVO_ALLOWED_ORIGINS", check_origin_list),
      custom("ALLOWED_EMAIL_DOMAIN", check_email_domain),
      custom("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", check_json_object, true),
      {"E2B_DOMAIN", SettingKind::host},
      {"KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES", SettingKind::boolean},
      integer("KIVO_MAX_BODY_BYTES", 1, TERABYTE),
      integer("KIVO_MAX_HEADER_BYTES", 1, 16LL << 20),
      integer("KIVO_IO_THREADS", 0, 1024),
      integer("KIVO_BLOCKING_THREADS", 1, static_cast<long long>(fiber::MAX_BLOCKING_THREADS)),
      integer("KIVO_MAX_CONCURRENT_REQUESTS", 1, 1'000'000),
      integer("KIVO_MAX_BODY_BYTES_IN_FLIGHT", 0, TERABYTE),
      integer("KIVO_MAX_ANSWER_BYTES_IN_FLIGHT", 1LL << 20, TERABYTE),
      integer("KIVO_TASKQ_RESULT_TTL", 1, CENTURY_SECONDS),
      integer("SQL_MAX_RESULT_ROWS", 1, TERABYTE),
      integer("SQL_MAX_RESULT_BYTES", 1, TERABYTE),
      integer("GOOGLE_DOCS_MAX_MARKDOWN_BYTES", 1, 1LL << 30),
      integer("GOOGLE_DOCS_MAX_MARKDOWN_CONVERSIONS", 1, 1024),
      url("GOOGLE_TOKEN_URI"),
      url("GOOGLE_API_ROOT_URL"),
      url("GITHUB_API_URL"),
      url("GITHUB_GRAPHQL_URL"),
      url("GITHUB_WEB_URL"),
      url("CURSOR_API_URL"),
      url("E2B_API_URL"),
      url("E2B_SANDBOX_URL"),
      url("LARMO_BASE_URL"),
      url("LARMO_AUTHORIZATION_URL"),
      url("TWITTER_API_URL"),
      url("TWITTER_WEB_URL"),
      url("ACIDEV_BASE_URL"),
  };
  return table;
}

// "host:port" of a URL, for start-up lines.
std::string host_and_port(const boost::urls::url_view& url, std::string_view default_port) {
  std::string out(url.host());
  out += ':';
  out += url.has_port() ? std::string(url.port()) : std::string(default_port);
  return out;
}

}  // namespace

std::span<const SettingRule> setting_rules() { return rules(); }

void check_settings(const kivo_core::ConfigService& config) {
  if (auto line = kivo_core::first_invalid_setting(config, setting_rules()))
    throw StartupError(EXIT_BAD_SETTING, *line);
}

void check_listen_address(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    throw StartupError(EXIT_BAD_SETTING,
                       "--host \"" + host +
                           "\" is not accepted: expected an IP address or a host name that "
                           "resolves to one of this machine's addresses");
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  if (port == 0) return;
  // Bound as the server binds it (address reuse on), then closed again.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return;  // the server's own attempt reports it
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  const int error = errno;
  ::close(fd);
  if (!bound)
    throw StartupError(EXIT_UNAVAILABLE, "Cannot listen on " + host + ":" + service +
                                             " (--host, "
                                             "--port): " +
                                             std::strerror(error));
}

void check_redis(const char* setting, const std::string& url) {
  const std::string address =
      kivo::redis::url_problem(url) ? "the configured URL" : kivo::redis::parse_url(url).address();
  try {
    kivo_core::make_cache_service(url)->get("kivo:start-up-check");
  } catch (const std::exception& e) {
    throw StartupError(EXIT_UNAVAILABLE, std::string(setting) + ": Redis at " + address +
                                             " did not answer (" + e.what() + ")");
  }
}

std::string store_address(const std::string& url) {
  if (url.starts_with("sqlite://")) return "SQLite file " + url.substr(9);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "the configured store";
  std::string database(parsed->path());
  if (!database.empty() && database.front() == '/') database.erase(0, 1);
  const std::string host =
      parsed->host().empty() ? "the local socket" : host_and_port(*parsed, "5432");
  return "PostgreSQL at " + host + (database.empty() ? "" : ", database " + database);
}

int run_command(const std::function<int()>& command) {
  try {
    return command();
  } catch (const StartupError& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return e.status();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "error: unknown failure" << std::endl;
  }
  return EXIT_UNAVAILABLE;
}

}  // namespace kivo::app
