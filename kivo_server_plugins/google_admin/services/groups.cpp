#include "kivo_server_plugins/google_admin/services/groups.h"

#include "platform/google_api/methods.h"

namespace kivo::google_admin::services {

GoogleAdminGroupsService::GoogleAdminGroupsService(
    const kivo::auth::AuthenticationScheme& credentials)
    : GoogleAdminServiceBase(credentials, VERSION) {}

boost::json::object GoogleAdminGroupsService::list_groups(const boost::json::object& params) {
  return service->execute(google_api::methods::admin_groups_list, filter_none_params(params));
}

}  // namespace kivo::google_admin::services
