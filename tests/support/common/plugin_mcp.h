#pragma once
// One plugin's MCP server as `kivo serve` mounts it, behind the host's API-key check. Header
// only: its users link kivo_handler_mcp themselves.
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "platform/kivo_core/plugin.h"
#include "platform/mcp/server.h"
#include "platform/mcp/types.h"
#include "platform/web/app.h"

namespace kivo::test_support {

class PluginMcp {
 public:
  PluginMcp(kivo_core::Plugin& plugin,
            std::shared_ptr<kivo_core::VerifyClientService> verify_client_service)
      : name_(plugin.name) {
    generator_.generate_fastmcp({&plugin});
    handler_ = std::make_unique<kivo::handler::mcp::McpFastApiHandler>(
        std::make_shared<kivo::web::App>(), generator_.mcps, generator_.mcp_apps, nullptr, "/api/",
        std::make_shared<const kivo::handler::auth::ApiKeyAuthenticationSchema>(
            std::move(verify_client_service)));
    kivo::handler::mcp::McpFastApiHandler::initialize_plugin(handler_.get(), plugin);
  }

  kivo::mcp::Server& server() const { return **generator_.mcps.find(name_); }

  // `tools/call` of `tool` with the X-Api-Key and, when not empty, the bearer token.
  boost::json::value call_tool(const std::string& tool, boost::json::object arguments,
                               const std::string& api_key, const std::string& token = {}) const {
    kivo::web::Headers headers{{"x-api-key", api_key}};
    if (!token.empty()) headers.push_back({"authorization", "Bearer " + token});
    kivo::web::Request request = kivo::web::make_request("POST", "/" + name_ + "/mcp", headers);
    kivo::mcp::CallContext ctx(request);
    return server().handle_request(
        "tools/call", boost::json::object{{"name", tool}, {"arguments", std::move(arguments)}},
        kivo::mcp::Era::legacy, ctx);
  }

 private:
  std::string name_;
  kivo::handler::mcp::McpGenerator generator_;
  std::unique_ptr<kivo::handler::mcp::McpFastApiHandler> handler_;
};

}  // namespace kivo::test_support
