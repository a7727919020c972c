#include "kivo_server_plugins/common/helper/header.h"

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::common::helper {

std::pair<std::shared_ptr<const kivo_core::ClientModel>, std::string>
HeaderHelper::get_client_and_user_id_from_http_headers(
    const kivo::handler::ExposedDefaultHeaders& headers) const {
  const std::string& api_key = headers.x_api_key;
  // The request's caller keeps what its checks found: nothing is looked up again.
  auto client = client_aware_service->get_client_by_api_key(api_key);
  if (!client)
    throw kivo_core::InvalidClientException("Not a valid client (are you using a master key?)");
  const auto& authorization = headers.authorization;
  const auto bearer = authorization ? kivo_core::bearer_token(*authorization) : std::nullopt;
  if (!bearer) throw kivo_core::UnauthorizedException();
  std::string user_id = token_service->verify_token_and_get_user_id(api_key, *bearer);
  return {std::move(client), std::move(user_id)};
}

void HeaderHelper::verify_user(const kivo::handler::ExposedDefaultHeaders& headers) const {
  if (kivo::handler::auth::ApiKeyAuthenticationSchema().is_whitelisted(headers.x_api_key)) return;
  get_client_and_user_id_from_http_headers(headers);
}

}  // namespace kivo::common::helper
