#pragma once
// Tools of the demo MCP server shared by the unit tests and mcp_demo_server.
#include <memory>

#include "platform/mcp/server.h"

namespace kivo::mcp::demo {

// echo, add, fail, rendezvous and the tools the conformance scenarios call.
void add_demo_tools(Server& server);

std::shared_ptr<Server> make_demo_server();

}  // namespace kivo::mcp::demo
