#pragma once
// Directory API groups (Admin SDK directory_v1).
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_admin/services/base.h"

namespace kivo::google_admin::services {

// One per request; builds its Directory API client from the credentials.
class GoogleAdminGroupsService : public GoogleAdminServiceBase {
 public:
  static constexpr std::string_view VERSION = "directory_v1";

  explicit GoogleAdminGroupsService(const kivo::auth::AuthenticationScheme& credentials);

  // One groups.list call with `params` less its null entries (userKey, maxResults,
  // pageToken, ...); Google's answer as it came. GoogleApiError for an error status.
  boost::json::object list_groups(const boost::json::object& params);
};

}  // namespace kivo::google_admin::services
