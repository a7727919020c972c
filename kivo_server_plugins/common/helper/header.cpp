/*
 * Works out who is calling: first the client behind the API key, then the user id that the token
 * service reads from the bearer token. Both public methods go through client_and_user, so a bad
 * key is reported before a missing or refused token.
 */
#include "kivo_server_plugins/common/helper/header.h"

#include "platform/kivo_core/exceptions.h"

namespace kivo::common::helper {

namespace {

std::pair<std::shared_ptr<const kivo_core::ClientModel>, std::string> client_and_user(
    kivo_core::Caller& caller, const kivo::handler::ExposedDefaultHeaders& headers,
    kivo_core::ClientAwareService& clients, kivo_core::VerifyTokenService& tokens) {
  auto client = clients.get_client(caller);
  if (!client)
    throw kivo_core::InvalidClientException("Not a valid client (are you using a master key?)");
  const auto& authorization = headers.authorization;
  // A missing header and one without a readable bearer token both end as nullopt, and so in the
  // same UnauthorizedException.
  const auto bearer = authorization ? kivo_core::bearer_token(*authorization) : std::nullopt;
  if (!bearer) throw kivo_core::UnauthorizedException();
  std::string user_id = tokens.verify_token_and_get_user_id(caller, *bearer);
  return {std::move(client), std::move(user_id)};
}

}  // namespace

std::pair<std::shared_ptr<const kivo_core::ClientModel>, std::string>
HeaderHelper::get_client_and_user_id_from_http_headers(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  // The request's caller keeps what its checks found: nothing is looked up again.
  std::optional<kivo_core::Caller> local;
  return client_and_user(kivo_core::Caller::of(headers.x_api_key, local), headers,
                         *client_aware_service, *token_service);
}

void HeaderHelper::verify_user(const kivo::handler::ExposedDefaultHeaders& headers) const {
  std::optional<kivo_core::Caller> local;
  kivo_core::Caller& caller = kivo_core::Caller::of(headers.x_api_key, local);
  // Has to precede client_and_user, which refuses a key without a client and demands a bearer
  // token; a master key would fail there.
  if (caller.is_master()) return;
  client_and_user(caller, headers, *client_aware_service, *token_service);
}

}  // namespace kivo::common::helper
