#pragma once
// One page of the groups a user belongs to.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_admin/requests/groups.h"
#include "kivo_server_plugins/google_admin/services/groups.h"

namespace kivo::google_admin::helper {

// Page size of every groups list call.
inline constexpr int MAX_RESULTS = 200;

// groups.list for userKey = request.email, maxResults = MAX_RESULTS and pageToken =
// request.cursor (left out when null; an empty cursor is sent). Google's answer unchanged.
boost::json::object list_groups(const requests::ListGroupsRequest& request,
                                services::GoogleAdminGroupsService& groups_service);

}  // namespace kivo::google_admin::helper
