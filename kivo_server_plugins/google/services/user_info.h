#pragma once
// The user information of the Google account behind the credentials (OAuth2 API v2).
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google/services/base.h"

namespace kivo::google::services {

class GoogleUserInfoService : public GoogleServiceBase {
 public:
  static constexpr std::string_view NAME = "oauth2";
  static constexpr std::string_view VERSION = "v2";

  explicit GoogleUserInfoService(const kivo::auth::AuthenticationScheme& credentials);

  // Google's user-info object as it answers it ("email" among its members); every call asks
  // Google once, without parameters.
  boost::json::object get_user_info();
};

}  // namespace kivo::google::services
