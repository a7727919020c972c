#pragma once
// Base of the Admin SDK services: the API name "admin", the version from the service.
#include <string_view>

#include "kivo_server_plugins/google/services/base.h"

namespace kivo::google_admin::services {

class GoogleAdminServiceBase : public kivo::google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view NAME = "admin";

 protected:
  // `credentials`: Google credentials (here the service account's), asked once for tokens.
  GoogleAdminServiceBase(const kivo::auth::AuthenticationScheme& credentials,
                         std::string_view version);
};

}  // namespace kivo::google_admin::services
