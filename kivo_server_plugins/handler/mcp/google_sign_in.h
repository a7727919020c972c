#pragma once
// Turns on Google sign-in for MCP clients: registers how McpGenerator builds the OAuth proxy
// and how McpFastApiHandler builds the token mapper. Call it at start-up, before the generator.
#include <memory>

#include "kivo_server_plugins/handler/mcp/token_mapper.h"

namespace kivo_core {
class CacheService;
class EncryptionManager;
}  // namespace kivo_core

namespace kivo::handler::mcp {

struct GoogleSignInServices {
  // Holds the proxy's clients, codes and tokens; none: a cache of this process alone.
  std::shared_ptr<kivo_core::CacheService> cache;
  // Seals the Google refresh tokens the proxy keeps and the mapper's cached host tokens.
  std::shared_ptr<kivo_core::EncryptionManager> encryption;
  // The mapper's user and token services (its encryption_manager may stay empty).
  TokenMapperServices users;
};

void install_google_sign_in(GoogleSignInServices services);

}  // namespace kivo::handler::mcp
