#include "kivo_server_plugins/code_interpreter/routes/execute_code.h"

#include <boost/json/array.hpp>

#include "kivo_server_plugins/code_interpreter/helper/execute_code.h"
#include "kivo_server_plugins/code_interpreter/router.h"
#include "kivo_server_plugins/code_interpreter/service/sandbox_creator.h"

namespace kivo::code_interpreter::routes {

namespace json = boost::json;

// What MCP clients see as the tool's description.
constexpr const char* EXECUTE_CODE_DOC =
    "Execute code in the sandbox.\n"
    "\n"
    "Args:\n"
    "    request: Request containing execute code details\n"
    "    http_headers: HTTP headers";

void ExecuteCodeRoutes::declare_routes(kivo::handler::RouteTable<ExecuteCodeRoutes>& routes) {
  routes.post("/execute_code", "execute_code", EXECUTE_CODE_DOC, &ExecuteCodeRoutes::execute_code,
              {"request", "http_headers"});
}

json::value ExecuteCodeRoutes::execute_code(
    const ExecuteCodeRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  auto auth_scheme = router_._get_auth_scheme(http_headers);
  SandboxCreatorService create_sandbox_service(std::move(auth_scheme), router_.context.config);
  CodeRun run;
  run.code = request.code;
  if (request.data_source) {
    json::array records;
    records.reserve(request.data_source->size());
    for (const auto& record : *request.data_source) records.emplace_back(record);
    run.data_source = std::move(records);
  }
  run.timeout = request.timeout;
  run.additional_packages = request.additional_packages;
  run.output_dirs = request.output_dirs;
  return kivo::code_interpreter::execute_code(create_sandbox_service, run);
}

}  // namespace kivo::code_interpreter::routes
