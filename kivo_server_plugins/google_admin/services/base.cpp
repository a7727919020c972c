#include "kivo_server_plugins/google_admin/services/base.h"

namespace kivo::google_admin::services {

GoogleAdminServiceBase::GoogleAdminServiceBase(const kivo::auth::AuthenticationScheme& credentials,
                                               std::string_view version)
    : GoogleServiceBase(credentials, NAME, version) {}

}  // namespace kivo::google_admin::services
