#include "kivo_server_plugins/google/services/user_info.h"

#include "platform/google_api/methods.h"

namespace kivo::google::services {

GoogleUserInfoService::GoogleUserInfoService(const kivo::auth::AuthenticationScheme& credentials)
    : GoogleServiceBase(credentials, NAME, VERSION) {}

boost::json::object GoogleUserInfoService::get_user_info() {
  return service->execute(google_api::methods::oauth2_userinfo_get, {});
}

}  // namespace kivo::google::services
