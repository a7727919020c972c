#pragma once
// The two integration tools of a plugin's MCP server: initiate_<plugin>_integration and
// check_user_has_<plugin>_integration.
#include <memory>
#include <string>
#include <vector>

#include "kivo_server_plugins/common/integration_operations.h"
#include "kivo_server_plugins/handler/mcp/header_manager.h"
#include "platform/mcp/server.h"

namespace kivo_core {
class Plugin;
}

namespace kivo::handler::mcp::auth {

// Adds both tools to `mcp` unless the plugin offers no authentication type. `plugin` must also
// be an IntegrationOperations (every integration and remote plugin is).
void initialize_authentication_tool(kivo::mcp::Server& mcp, kivo_core::Plugin& plugin,
                                    std::shared_ptr<TokenMapper> token_mapper = nullptr);

std::string _generate_initiate_integration_tool_description(
    const std::string& plugin_name,
    const std::vector<std::string>& available_authentication_methods);
std::string _generate_check_integration_tool_description(const std::string& plugin_name);

// The initiate tool: input schema and handler.
kivo::mcp::Tool _generate_tool_handler(
    const std::string& tool_name, const std::string& tool_description, kivo_core::Plugin& plugin,
    std::shared_ptr<TokenMapper> token_mapper = nullptr,
    std::shared_ptr<const KivoHeaderManager> header_manager = nullptr);

}  // namespace kivo::handler::mcp::auth
