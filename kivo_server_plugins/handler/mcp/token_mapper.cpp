/*
 * Turns the verified claims of a signed-in identity into the two headers a host call needs. The
 * claims are checked first, then the host user is looked up by e-mail or created, and last a token
 * is taken from the cache or issued. Because the checks come first and run on every call, a
 * refused identity neither creates a user nor reaches a cached token. Tokens are encrypted before
 * they enter the cache.
 */
#include "kivo_server_plugins/handler/mcp/token_mapper.h"

#include <ctime>
#include <stdexcept>

#include "kivo_server_plugins/handler/mcp/email_domain.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/log/logger.h"

namespace kivo::handler::mcp {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = kivo::log::named("kivo_server_plugins.handler.mcp.token_mapper");
  return l;
}

std::string env(const char* name) { return kivo_core::process_settings()->get_string(name, ""); }

// An absent claim counts as verified; false, empty, zero or null do not.
bool verified(const json::object& claims) {
  const json::value* v = claims.if_contains("email_verified");
  if (!v) return true;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return !v->get_string().empty() && v->get_string() != "false";
  // Boost.JSON keeps a number as one of three kinds, so each needs its own test.
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_double()) return v->get_double() != 0;
  return !v->is_null();
}

// Seconds from now to a local date-time "YYYY-MM-DDTHH:MM:SS", truncated toward zero.
long long seconds_until(const std::string& local_time) {
  std::tm tm{};
  // strptime stops at the end of the format, so fractional seconds after it are ignored.
  if (!strptime(local_time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm))
    throw std::invalid_argument("Unreadable token expiry: " + local_time);
  // Makes mktime work out whether daylight saving time applies; the zero from the initialiser
  // would mean it does not and could shift the result by an hour.
  tm.tm_isdst = -1;
  return static_cast<long long>(std::difftime(std::mktime(&tm), std::time(nullptr)));
}

}  // namespace

KivoTokenMapper::KivoTokenMapper(std::shared_ptr<kivo_core::CacheService> cache_service_,
                                 TokenMapperServices services)
    : cache_service(std::move(cache_service_)), services_(std::move(services)) {
  // The encryption manager is required even without a cache, while a null cache_service is
  // accepted.
  if (!services_.get_user_service || !services_.create_user_service ||
      !services_.create_token_service || !services_.encryption_manager)
    throw std::invalid_argument(
        "KivoTokenMapper needs the host's user, token and encryption services");
}

HeaderMap KivoTokenMapper::mint_headers(const kivo::mcp::AccessToken& access_token) {
  const json::object& claims = access_token.claims;
  const std::string api_key = env(SIGN_IN_API_KEY.name);
  const std::string domain = allowed_email_domain_setting();
  if (api_key.empty()) throw std::invalid_argument("KIVO_API_KEY is not configured");

  const json::value* email_claim = claims.if_contains("email");
  // An e-mail claim that is not a string is treated like a missing one.
  std::string email =
      email_claim && email_claim->is_string() ? std::string(email_claim->get_string()) : "";
  if (email.empty()) throw std::invalid_argument("Email not found in token claims.");
  if (!verified(claims)) throw std::invalid_argument("Email not verified.");
  if (!email_in_domain(email, domain))
    throw std::invalid_argument("Email domain not allowed. Only " + domain + " allowed.");

  std::optional<kivo_core::UserModel> user =
      services_.get_user_service->get_user_by_identifier(api_key, email);
  if (!user) {
    try {
      user = services_.create_user_service->create_user(api_key, email);
    } catch (const kivo_core::UserAlreadyExistsException&) {
      // Another call created the user in the meantime.
      user = services_.get_user_service->get_user_by_identifier(api_key, email);
      // Rethrows the creation error when the second lookup finds nothing either, so *user below is
      // never read while empty.
      if (!user) throw;
    }
  }
  std::string token = _get_or_create_token(*user);
  return HeaderMap{{std::string(API_KEY_HEADER), api_key},
                   {std::string(AUTHORIZATION_HEADER), std::string(BEARER_TOKEN_PREFIX) + token}};
}

std::string KivoTokenMapper::_get_or_create_token(const kivo_core::UserModel& user) {
  if (cache_service) {
    // An empty entry counts as a miss. Only std::invalid_argument from decrypt leads to a new
    // token; other exceptions reach the caller.
    if (std::optional<std::string> cached = cache_service->get(_build_cache_key(user));
        cached && !cached->empty()) {
      try {
        return services_.encryption_manager->decrypt(*cached);
      } catch (const std::invalid_argument&) {
        // Sealed with another key or damaged: issue a fresh token, which replaces it.
        logger()->info("Cached host token for user {} could not be decrypted; issuing a new one",
                       user.id);
      }
    }
  }
  kivo_core::TokenComplete issued = services_.create_token_service->create_token(user);
  if (cache_service) {
    // The entry's lifetime is the time the token has left: one expiring in half an hour is stored
    // with 1800. At zero or below it is returned but not cached.
    long long lifetime = seconds_until(issued.expires_at);
    if (lifetime > 0)
      cache_service->set(_build_cache_key(user),
                         services_.encryption_manager->encrypt(issued.token), lifetime);
  }
  return issued.token;
}

// Reading and writing both build the key here, so they must keep agreeing; user id "42" gives
// "google-mapper-cache::42".
std::string KivoTokenMapper::_build_cache_key(const kivo_core::UserModel& user) const {
  return std::string(CACHE_PREFIX) + "::" + user.id;
}

}  // namespace kivo::handler::mcp
