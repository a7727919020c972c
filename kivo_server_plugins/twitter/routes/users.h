#pragma once
// POST "/get-users".
#include <boost/json/value.hpp>

#include "kivo_server_plugins/twitter/requests/users.h"
#include "kivo_server_plugins/twitter/routes/tweets.h"

namespace kivo::twitter {

class UserRoutes {
 public:
  explicit UserRoutes(GetTwitterClient get_auth_scheme)
      : get_auth_scheme(std::move(get_auth_scheme)) {}
  static void declare_routes(kivo::handler::RouteTable<UserRoutes>& routes);

  boost::json::value get_users(const GetUsersRequest& request,
                               const ExposedDefaultHeaders& http_headers) const;

  const GetTwitterClient get_auth_scheme;
};

}  // namespace kivo::twitter
