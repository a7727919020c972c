// The SQL plugin's router: resolves each request's stored connection and
// registers the query route.
#pragma once

#include <string>

#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"

namespace kivo::sql {

class SqlApiRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = "sql";

  // Registers POST "/query" on the context's router.
  explicit SqlApiRouter(const kivo::common::PluginContext& context);
  SqlApiRouter(const SqlApiRouter&) = delete;
  SqlApiRouter& operator=(const SqlApiRouter&) = delete;

  // The connection URL of the caller's stored connection: the one that
  // x-kivo-integration names, else the caller's default one. Master keys are
  // refused before the host is asked (UnauthorizedException); no such
  // connection is IntegrationDoesNotExistException.
  std::string _get_active_integration(const kivo::handler::ExposedDefaultHeaders& headers) const;

  const kivo::common::PluginContext& context;
};

}  // namespace kivo::sql
