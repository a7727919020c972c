#pragma once
// Caller identification: the client from X-Api-Key, the user from the bearer token.
#include <memory>
#include <string>
#include <utility>

#include "kivo_server_plugins/handler/header.h"
#include "platform/kivo_core/users.h"

namespace kivo::common::helper {

class HeaderHelper {
 public:
  static constexpr std::string_view BEARER_TOKEN_PREFIX = "Bearer ";

  HeaderHelper(std::shared_ptr<kivo_core::ClientAwareService> client_aware_service,
               std::shared_ptr<kivo_core::VerifyTokenService> token_service)
      : client_aware_service(std::move(client_aware_service)),
        token_service(std::move(token_service)) {}

  // (client, user id), the client shared with the request's caller. InvalidClientException
  // "Not a valid client (are you using a master key?)" when the key names no client;
  // UnauthorizedException when Authorization is missing or is not "Bearer <token>"; the token
  // service's own failure for a refused token.
  std::pair<std::shared_ptr<const kivo_core::ClientModel>, std::string>
  get_client_and_user_id_from_http_headers(
      const kivo::handler::ExposedDefaultHeaders& headers) const;

  // Refuses what get_client_and_user_id_from_http_headers refuses, except a master key, which
  // acts without a user.
  void verify_user(const kivo::handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<kivo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<kivo_core::VerifyTokenService> token_service;
};

}  // namespace kivo::common::helper
