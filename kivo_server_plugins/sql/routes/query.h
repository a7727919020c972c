// POST "/query": one caller statement on the caller's stored connection.
#pragma once

#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "kivo_server_plugins/sql/requests.h"

namespace kivo::sql {

using kivo::handler::ExposedDefaultHeaders;
class SqlApiRouter;

class SqlQueryRoutes {
 public:
  explicit SqlQueryRoutes(const SqlApiRouter& router) : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<SqlQueryRoutes>& routes);

  boost::json::value query(const SqlQueryRequest& request, const ExposedDefaultHeaders& headers);

 private:
  const SqlApiRouter& router_;  // the plugin's, which outlives its routes
};

}  // namespace kivo::sql
