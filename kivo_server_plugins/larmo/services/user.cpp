#include "kivo_server_plugins/larmo/services/user.h"

namespace kivo::larmo::services {

boost::json::value LarmoUserInfoService::get_user_info() {
  return _make_request("GET", "/users/me");
}

}  // namespace kivo::larmo::services
