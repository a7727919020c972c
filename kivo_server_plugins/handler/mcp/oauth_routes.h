#pragma once
// The root routes that close the gap between the plugin MCP applications, each written as if it
// stood at the server's root, and their mounts at /<plugin>: the OAuth flow's root requests are
// forwarded to the plugin named by the referring page, and each plugin's protected-resource
// metadata is served with its public URLs.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "platform/mcp/origin_policy.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kivo::handler::mcp {

// The host name the plugin applications see on in-process requests.
inline constexpr std::string_view IN_PROCESS_HOST = "mcp.internal";

// Reads the plugin applications only; safe to call from any thread once start-up is over.
class McpOAuthRoutes {
 public:
  // `mcp_apps` must outlive this object. `public_base_url`: KIVO_API_URL or its default.
  // `origins`: the pages and host names the browser-facing routes accept.
  McpOAuthRoutes(const McpApps& mcp_apps, std::string public_base_url,
                 kivo::mcp::OriginPolicy origins = {});

  // POST /consent/submit, /authorize, /token and /callback; 403 for a request `origins` refuses.
  kivo::web::Response _handle_proxy_routes(const kivo::web::Request& request) const;
  // The 403 answer when `origins` refuses `request`.
  std::optional<kivo::web::Response> refuse_foreign(const kivo::web::Request& request) const;
  // GET /.well-known/oauth-protected-resource/{resource_path:path}: the plugin named by the
  // `resource` query parameter, or else by a path of the form <plugin>/mcp.
  kivo::web::Response _handle_oauth_protected_resource(const kivo::web::Request& request,
                                                       const std::string& resource_path) const;

  std::optional<std::string> _extract_plugin_name_from_resource(
      const std::optional<std::string>& resource_param) const;
  static std::optional<std::string> _derive_base_url(
      const std::optional<std::string>& resource_param);
  static boost::json::value _rewrite_well_known_payload(const boost::json::value& payload,
                                                        const std::string& plugin_name,
                                                        const std::string& base_url,
                                                        const std::string& plugin_mcp_url);
  static std::string _rewrite_mcp_url(const std::string& value, const std::string& plugin_name,
                                      const std::string& base_url,
                                      const std::string& plugin_mcp_url);

 private:
  // Whether `resource` may name the metadata's resource: a bare path, or a URL on the public
  // base URL's origin or on the request's own.
  bool resource_origin_allowed(const std::string& resource,
                               const kivo::web::Request& request) const;
  const std::shared_ptr<kivo::web::App>* plugin_app(const std::optional<std::string>& name) const;

  const McpApps& mcp_apps_;
  std::string public_origin_;    // scheme://host[:port] of the public base URL, lower-cased
  std::string public_base_url_;  // without a trailing slash
  kivo::mcp::OriginPolicy origins_;
};

}  // namespace kivo::handler::mcp
