// POST "/query": one caller statement on the caller's stored connection.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"
#include "kivo_server_plugins/sql/requests.h"

namespace kivo::sql {

using kivo::handler::ExposedDefaultHeaders;

// The documentation text of the query handler, which MCP clients see as the
// tool's description.
extern const char* const QUERY_HANDLER_DOC;

class SqlQueryRoutes {
 public:
  using ActiveIntegration = std::function<std::string(const ExposedDefaultHeaders&)>;

  // Registers the handler on `router`; the handler keeps the group alive, and
  // the route table keeps the handler.
  static std::shared_ptr<SqlQueryRoutes> create(kivo::handler::Router& router,
                                                ActiveIntegration get_active_integration);

  boost::json::value query(const SqlQueryRequest& request, const ExposedDefaultHeaders& headers);

  kivo::handler::Router* const router;  // owns the handler, so outlives the group's use
  const ActiveIntegration get_active_integration;

 private:
  SqlQueryRoutes(kivo::handler::Router& router, ActiveIntegration get_active_integration);
};

}  // namespace kivo::sql
