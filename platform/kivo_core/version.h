#pragma once
// The server's version, as `kivo --version`, `/`, the API description and the MCP servers name it.

namespace kivo_core {

const char* server_version();

}  // namespace kivo_core
