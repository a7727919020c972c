#pragma once
// Builds one MCP server per plugin, each with its stateless streamable-HTTP application at
// "/mcp", and, when Google sign-in is configured and available, one OAuth application that all
// plugin servers share.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kivo_server_plugins/handler/mcp/auth/token_verifier.h"
#include "platform/mcp/in_flight.h"
#include "platform/mcp/origin_policy.h"
#include "platform/mcp/server.h"
#include "platform/web/app.h"

namespace kivo_core {
class CacheService;
class Plugin;
}  // namespace kivo_core

namespace kivo::handler::mcp {

// Name → value in insertion order; assigning a name again keeps its position.
template <class T>
class NamedMap {
 public:
  void assign(const std::string& name, T value) {
    for (auto& [n, v] : entries_) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    entries_.emplace_back(name, std::move(value));
  }
  const T* find(const std::string& name) const {
    for (const auto& [n, v] : entries_)
      if (n == name) return &v;
    return nullptr;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, T>> entries_;
};

using McpServers = NamedMap<std::shared_ptr<kivo::mcp::Server>>;
using McpApps = NamedMap<std::shared_ptr<kivo::web::App>>;

// What the Google sign-in part needs to build the authentication provider of every server.
struct OAuthProviderSettings {
  std::string upstream_client_id;
  std::string upstream_client_secret;
  std::string base_url;  // public base URL of the host API
  std::vector<std::string> valid_scopes;
  std::shared_ptr<auth::KivoTokenVerifier> token_verifier;
};
using OAuthProviderFactory =
    std::function<std::shared_ptr<kivo::mcp::AuthProvider>(const OAuthProviderSettings&)>;

inline constexpr const char* DEFAULT_KIVO_API_URL = "http://127.0.0.1:8080";

// The address the server listens on, set by the serving command before the servers are built
// ("" while unknown: no host name is refused then).
void set_listen_address(std::string address);
// The pages and host names the MCP endpoints and the OAuth routes accept: KIVO_API_URL's
// origin (or the default's), KIVO_ALLOWED_ORIGINS, and the listen address.
kivo::mcp::OriginPolicy served_origin_policy();

// Built once at start-up, before the serving handlers, and only read afterwards.
class McpGenerator {
 public:
  // Reads GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET (and then KIVO_API_URL), the origin settings
  // and the Redis of the cache (KIVO_CACHE_URL) or else of the broker (KIVO_BROKER_URL) once.
  explicit McpGenerator(std::shared_ptr<kivo_core::CacheService> cache_service = nullptr);

  // The Google sign-in part registers how its provider is built; without it, or without both
  // Google settings, servers have no provider of the generator's making.
  static void set_oauth_provider_factory(OAuthProviderFactory factory);

  struct Generated {
    const McpServers& mcps;
    const McpApps& mcp_apps;
    std::shared_ptr<kivo::web::App> oauth_app;  // null without Google sign-in
  };
  // One server and application per plugin, in order. A plugin without a name throws
  // std::invalid_argument; those before it stay registered.
  Generated generate_fastmcp(const std::vector<kivo_core::Plugin*>& plugins,
                             const std::string& mcp_name = "kivo");
  Generated generate_fastmcp(
      const std::vector<std::pair<std::string, std::string>>& names_and_classes,
      const std::string& mcp_name = "kivo");

  std::pair<std::shared_ptr<kivo::mcp::Server>, std::shared_ptr<kivo::web::App>>
  _create_centralized_oauth_app(const std::string& mcp_name);

  McpServers mcps;
  McpApps mcp_apps;
  std::shared_ptr<kivo::mcp::Server> oauth_mcp;
  std::shared_ptr<kivo::web::App> oauth_app;
  std::shared_ptr<kivo_core::CacheService> cache_service;
  std::shared_ptr<kivo::mcp::AuthProvider> google_auth_provider;  // null: not set
  kivo::mcp::OriginPolicy origin_policy;                          // of every application made here
  // The tools/call requests in flight on every server made here, whose callers' cancel notices
  // end them; relayed between nodes through Redis when one is configured.
  std::shared_ptr<kivo::mcp::InFlightCalls> calls = std::make_shared<kivo::mcp::InFlightCalls>();

 private:
  std::shared_ptr<kivo::web::App> make_app(std::shared_ptr<kivo::mcp::Server> server,
                                           const std::string& path) const;
};

}  // namespace kivo::handler::mcp
