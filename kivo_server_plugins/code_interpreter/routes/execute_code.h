#pragma once
// POST "/execute_code": one code run in a fresh sandbox.
#include <boost/json/value.hpp>

#include "kivo_server_plugins/code_interpreter/requests/execute_code.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::code_interpreter {
class CodeInterpreterApiRoutes;
}

namespace kivo::code_interpreter::routes {

class ExecuteCodeRoutes {
 public:
  explicit ExecuteCodeRoutes(const CodeInterpreterApiRoutes& router) : router_(router) {}
  static void declare_routes(kivo::handler::RouteTable<ExecuteCodeRoutes>& routes);

  // The pipeline's answer unchanged: an object, or the error result's JSON text.
  boost::json::value execute_code(const ExecuteCodeRequest& request,
                                  const kivo::handler::ExposedDefaultHeaders& http_headers) const;

 private:
  const CodeInterpreterApiRoutes& router_;  // the plugin's, which outlives its routes
};

}  // namespace kivo::code_interpreter::routes
