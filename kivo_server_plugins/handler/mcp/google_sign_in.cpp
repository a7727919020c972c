#include "kivo_server_plugins/handler/mcp/google_sign_in.h"

#include "kivo_server_plugins/handler/mcp/google_verifier.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "kivo_server_plugins/handler/mcp/oauth_proxy.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"

namespace kivo::handler::mcp {

namespace {

// Google's own addresses, or those under GOOGLE_API_ROOT_URL.
kivo::google_api::Endpoints google_endpoints() {
  const std::string root =
      kivo_core::process_settings()->get_string(kivo::google_api::ROOT_URL.name, "");
  return kivo::google_api::Endpoints(!root.empty() ? std::optional<std::string_view>(root)
                                                   : std::nullopt);
}

}  // namespace

void install_google_sign_in(GoogleSignInServices services) {
  if (!services.cache) services.cache = kivo_core::make_memory_cache_service();
  if (!services.users.encryption_manager) services.users.encryption_manager = services.encryption;

  McpGenerator::set_oauth_provider_factory([services](const OAuthProviderSettings& settings) {
    kivo::google_api::Endpoints endpoints = google_endpoints();
    settings.token_verifier->set_google_verifier(
        std::make_shared<GoogleTokenVerifier>(GoogleTokenVerifierOptions{
            settings.token_verifier->required_scopes(), std::chrono::seconds(10),
            settings.upstream_client_id, endpoints}));
    kivo::mcp::oauth::OAuthProxyOptions options;
    options.upstream_authorization_endpoint = endpoints.rewrite(GOOGLE_AUTHORIZATION_ENDPOINT);
    options.upstream_token_endpoint = endpoints.rewrite(GOOGLE_TOKEN_ENDPOINT);
    options.upstream_client_id = settings.upstream_client_id;
    options.upstream_client_secret = settings.upstream_client_secret;
    options.base_url = settings.base_url;
    options.valid_scopes = settings.valid_scopes;
    options.cache = services.cache;
    options.encryption = services.encryption;
    // A refresh token from Google on every sign-in, so sessions can be refreshed.
    options.extra_authorize_params = {{"access_type", "offline"}, {"prompt", "consent"}};
    options.server_name = "the Kivo MCP servers";
    return std::make_shared<KivoOAuthProxy>(settings.token_verifier, true, std::move(options));
  });
  McpFastApiHandler::set_token_mapper_factory(
      [users = services.users](std::shared_ptr<kivo_core::CacheService> cache) {
        return std::make_shared<KivoTokenMapper>(std::move(cache), users);
      });
}

}  // namespace kivo::handler::mcp
