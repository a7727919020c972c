#pragma once
// Maps a Google identity that signed in through the OAuth flow to host credentials: the
// server's API key and a bearer token of the host user whose identifier is the e-mail.
#include <memory>
#include <string>
#include <string_view>

#include "kivo_server_plugins/handler/mcp/header_manager.h"

namespace kivo_core {
class CacheService;
class CreateTokenService;
class CreateUserService;
class EncryptionManager;
class GetUserService;
struct UserModel;
}  // namespace kivo_core

namespace kivo::handler::mcp {

// The host services the mapper calls.
struct TokenMapperServices {
  std::shared_ptr<kivo_core::GetUserService> get_user_service;
  std::shared_ptr<kivo_core::CreateUserService> create_user_service;
  std::shared_ptr<kivo_core::CreateTokenService> create_token_service;
  std::shared_ptr<kivo_core::EncryptionManager> encryption_manager;
};

// Thread-safe: the services are shared and the mapper keeps no state between calls.
class KivoTokenMapper : public TokenMapper {
 public:
  static constexpr std::string_view API_KEY_HEADER = "X-Api-Key";
  static constexpr std::string_view AUTHORIZATION_HEADER = "Authorization";
  static constexpr std::string_view BEARER_TOKEN_PREFIX = "Bearer ";
  static constexpr std::string_view CACHE_PREFIX = "google-mapper-cache";

  // `cache_service` none: every call issues a new host token.
  KivoTokenMapper(std::shared_ptr<kivo_core::CacheService> cache_service,
                  TokenMapperServices services);

  // "X-Api-Key" (KIVO_API_KEY) and "Authorization" ("Bearer " + host token), in that order.
  // Throws std::invalid_argument when KIVO_API_KEY is not set or the identity is refused;
  // failures of the host services pass through.
  HeaderMap mint_headers(const kivo::mcp::AccessToken& access_token) override;

  std::string _get_or_create_token(const kivo_core::UserModel& user);
  std::string _build_cache_key(const kivo_core::UserModel& user) const;

  std::shared_ptr<kivo_core::CacheService> cache_service;

 private:
  TokenMapperServices services_;
};

}  // namespace kivo::handler::mcp
