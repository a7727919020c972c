#include "kivo_server_plugins/google_admin/helper/list_groups.h"

namespace kivo::google_admin::helper {

boost::json::object list_groups(const requests::ListGroupsRequest& request,
                                services::GoogleAdminGroupsService& groups_service) {
  const boost::json::object params{
      {"userKey", request.email},
      {"maxResults", MAX_RESULTS},
      {"pageToken",
       request.cursor ? boost::json::value(*request.cursor) : boost::json::value(nullptr)}};
  return groups_service.list_groups(params);
}

}  // namespace kivo::google_admin::helper
