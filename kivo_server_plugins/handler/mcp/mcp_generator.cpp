/*
 * Builds one MCP server and one web application for each plugin, plus a central OAuth application
 * when a Google sign-in provider exists. Two process-wide slots, each behind its own mutex, hold
 * the listen address and the provider factory. The McpGenerator constructor reads both once, so
 * they must be set before it runs. The constructor fixes the origin policy, the cancel relay and
 * the provider; generate_fastmcp then passes these to the servers and applications it makes.
 */
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"

#include <mutex>

#include "kivo_server_plugins/handler/mcp/email_domain.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/plugin.h"
#include "platform/kivo_core/version.h"
#include "platform/log/logger.h"
#include "platform/mcp/streamable_http.h"

namespace kivo::handler::mcp {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = kivo::log::named("kivo_server_plugins.handler.mcp.mcp_generator");
  return l;
}

std::mutex factory_mutex;
OAuthProviderFactory& factory_slot() {
  static OAuthProviderFactory factory;  // guarded by factory_mutex
  return factory;
}

// A setting that is absent reads as an empty string, which the callers here treat as not
// configured.
std::string env(const char* name) { return kivo_core::process_settings()->get_string(name, ""); }

// The Redis that the nodes share, when there is one: the cache's, else the broker's.
std::string cancel_relay_url() {
  const std::string cache_url = env("KIVO_CACHE_URL");
  if (cache_url.starts_with("redis://")) return cache_url;
  const std::string broker_url = env("KIVO_BROKER_URL");
  return broker_url.starts_with("redis://") ? broker_url : "";
}

std::mutex listen_mutex;
std::string& listen_slot() {
  static std::string address;  // guarded by listen_mutex
  return address;
}

}  // namespace

void set_listen_address(std::string address) {
  std::lock_guard lock(listen_mutex);
  listen_slot() = std::move(address);
}

kivo::mcp::OriginPolicy served_origin_policy() {
  std::string public_url = env("KIVO_API_URL");
  if (public_url.empty()) public_url = DEFAULT_KIVO_API_URL;
  std::string listen_address;
  {
    // The lock covers only the copy, so the policy is built from a stable string while
    // set_listen_address stays free to run.
    std::lock_guard lock(listen_mutex);
    listen_address = listen_slot();
  }
  return kivo::mcp::OriginPolicy::make(
      public_url, kivo::mcp::split_origin_list(env(ALLOWED_ORIGINS.name)), listen_address);
}

void McpGenerator::set_oauth_provider_factory(OAuthProviderFactory factory) {
  std::lock_guard lock(factory_mutex);
  factory_slot() = std::move(factory);
}

McpGenerator::McpGenerator(std::shared_ptr<kivo_core::CacheService> cache_service_)
    : cache_service(std::move(cache_service_)), origin_policy(served_origin_policy()) {
  if (const std::string redis_url = cancel_relay_url(); !redis_url.empty()) {
    // A relay that cannot be set up costs only the passing of cancel notices between nodes, so
    // construction goes on after a warning.
    try {
      calls->relay_through(redis_url);
    } catch (const std::exception& e) {
      logger()->warn("Cancel notices are not passed between nodes: {}", e.what());
    }
  }
  const std::string client_id = env("GOOGLE_CLIENT_ID");
  const std::string client_secret = env("GOOGLE_CLIENT_SECRET");
  // Both values are needed. With either one empty, google_auth_provider stays unset, and
  // generate_fastmcp later skips the central OAuth application.
  if (client_id.empty() || client_secret.empty()) return;

  OAuthProviderSettings settings;
  settings.upstream_client_id = client_id;
  settings.upstream_client_secret = client_secret;
  settings.base_url = env("KIVO_API_URL");
  if (settings.base_url.empty()) settings.base_url = DEFAULT_KIVO_API_URL;
  settings.valid_scopes = {"openid", "https://www.googleapis.com/auth/userinfo.email",
                           "https://www.googleapis.com/auth/userinfo.profile"};
  // Must come after valid_scopes is filled, since the verifier is built from that same list.
  settings.token_verifier = std::make_shared<auth::KivoTokenVerifier>(settings.valid_scopes);
  OAuthProviderFactory factory;
  {
    // The factory is copied out under the lock and called after its release, so a slow factory
    // does not block set_oauth_provider_factory, nor deadlock if it calls it.
    std::lock_guard lock(factory_mutex);
    factory = factory_slot();
  }
  if (!factory) {
    logger()->warn(
        "Google sign-in is configured but not available in this build; MCP servers use API keys "
        "only");
    return;
  }
  google_auth_provider = factory(settings);
}

std::shared_ptr<kivo::web::App> McpGenerator::make_app(std::shared_ptr<kivo::mcp::Server> server,
                                                       const std::string& path) const {
  kivo::mcp::StreamableHttpOptions options;
  options.path = path;
  options.stateless = true;
  options.origin_policy = origin_policy;
  // The same calls object that the constructor connected to the relay goes into each application,
  // so they share one view of running calls.
  options.calls = calls;
  // The provider's own middleware (the API-key rewrite first) comes with its routes.
  return kivo::mcp::make_streamable_http_app(std::move(server), options);
}

std::pair<std::shared_ptr<kivo::mcp::Server>, std::shared_ptr<kivo::web::App>>
McpGenerator::_create_centralized_oauth_app(const std::string& mcp_name) {
  kivo::mcp::ServerOptions options;
  options.version = kivo_core::server_version();
  options.auth = google_auth_provider;
  auto server = std::make_shared<kivo::mcp::Server>(mcp_name + "_oauth", options);
  return {server, make_app(server, "")};
}

McpGenerator::Generated McpGenerator::generate_fastmcp(
    const std::vector<kivo_core::Plugin*>& plugins, const std::string& mcp_name) {
  std::vector<std::pair<std::string, std::string>> names;
  // The class name serves only the error message for a plugin with an empty name.
  for (kivo_core::Plugin* plugin : plugins)
    names.emplace_back(plugin->name, kivo_core::demangled_type_name(typeid(*plugin)));
  return generate_fastmcp(names, mcp_name);
}

McpGenerator::Generated McpGenerator::generate_fastmcp(
    const std::vector<std::pair<std::string, std::string>>& names_and_classes,
    const std::string& mcp_name) {
  // Without a provider, oauth_mcp and oauth_app are left as they were.
  if (google_auth_provider)
    std::tie(oauth_mcp, oauth_app) = _create_centralized_oauth_app(mcp_name);
  for (const auto& [name, class_name] : names_and_classes) {
    // Checked inside the loop, so plugins ahead of the nameless one are already in mcps and
    // mcp_apps when this throws.
    if (name.empty())
      throw std::invalid_argument("Plugin class " + class_name +
                                  " does not have a 'name' attribute.");
    kivo::mcp::ServerOptions options;
    options.version = kivo_core::server_version();
    options.auth = google_auth_provider;
    // With mcp_name "kivo" and a plugin named "search", the server is called "kivo_search", while
    // both maps are keyed by plain "search".
    auto server = std::make_shared<kivo::mcp::Server>(mcp_name + "_" + name, options);
    mcps.assign(name, server);
    mcp_apps.assign(name, make_app(server, "/mcp"));
  }
  return Generated{mcps, mcp_apps, oauth_app};
}

}  // namespace kivo::handler::mcp
