#pragma once
// Drive v3 permissions: each method sends its parameters less the nulls, Drive's answer back.
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_drive/services/base.h"

namespace kivo::google_drive::services {

class GoogleDrivePermissionsService : public GoogleDriveServiceBase {
 public:
  explicit GoogleDrivePermissionsService(const kivo::auth::AuthenticationScheme& credentials);

  boost::json::object get_permission(const boost::json::object& params);
  boost::json::object list_permissions(const boost::json::object& params);
  boost::json::object create_permission(const boost::json::object& params);
  boost::json::object update_permission(const boost::json::object& params);
  boost::json::object delete_permission(const boost::json::object& params);
};

}  // namespace kivo::google_drive::services
