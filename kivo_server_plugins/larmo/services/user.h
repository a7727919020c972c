#pragma once
// The Larmo user the integration's access token belongs to.
#include <boost/json/value.hpp>

#include "kivo_server_plugins/larmo/services/base.h"

namespace kivo::larmo::services {

class LarmoUserInfoService : public LarmoServiceBase {
 public:
  using LarmoServiceBase::LarmoServiceBase;

  // GET "/users/me": the answer's JSON, whole.
  boost::json::value get_user_info();
};

}  // namespace kivo::larmo::services
