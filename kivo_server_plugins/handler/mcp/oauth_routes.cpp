/*
 * Hands requests that arrive at the server's root to one plugin's application, called in process,
 * and returns its answer. The proxy handler finds the plugin through the Referer header and relays
 * form and cookies; the metadata handler finds it through the resource parameter or the path and
 * then rewrites URLs in the JSON. Both look the name up in the same map of applications and answer
 * 404 when it is not there. In-process calls carry an internal host name, which the URL rewriting
 * later recognises.
 */
#include "kivo_server_plugins/handler/mcp/oauth_routes.h"

#include <boost/json/parse.hpp>
#include <boost/regex.hpp>
#include <boost/url/parse.hpp>

#include "platform/web/app.h"

namespace kivo::handler::mcp {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

constexpr std::string_view METADATA_PREFIX = "/.well-known/oauth-protected-resource/";

kivo::web::Response error(int status, std::string_view text) {
  return kivo::web::json_response(status, json::object{{"error", text}});
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// scheme "://" host[:port], lower-cased; empty unless `url` has both.
std::string origin_of(std::string_view url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_scheme() || parsed->encoded_host_and_port().empty()) return {};
  return lower(parsed->scheme()) + "://" + lower(parsed->encoded_host_and_port());
}

// Runs a new request through the application directly. Apart from Host, the application sees only
// the headers the caller passes, so the outer request's own headers are not forwarded by default.
// The outer scheme is kept, which is why _rewrite_mcp_url has to look for both http and https.
kivo::web::Response in_process(const kivo::web::App& app, std::string method, std::string target,
                               kivo::web::Headers headers, std::string body,
                               const std::string& scheme) {
  headers.emplace_back("Host", std::string(IN_PROCESS_HOST));
  kivo::web::Request call = kivo::web::make_request(std::move(method), std::move(target),
                                                    std::move(headers), std::move(body));
  call.scheme = scheme;
  kivo::web::Response answer = app.dispatch(call);
  kivo::web::collect_stream(answer);
  return answer;
}

}  // namespace

// The origin is computed before public_base_url is moved from, which relies on public_origin_
// being declared ahead of public_base_url_. Trailing slashes go because paths are appended with
// their own "/".
McpOAuthRoutes::McpOAuthRoutes(const McpApps& mcp_apps, std::string public_base_url,
                               kivo::mcp::OriginPolicy origins)
    : mcp_apps_(mcp_apps),
      public_origin_(origin_of(public_base_url)),
      public_base_url_(std::move(public_base_url)),
      origins_(std::move(origins)) {
  while (!public_base_url_.empty() && public_base_url_.back() == '/') public_base_url_.pop_back();
}

std::optional<kivo::web::Response> McpOAuthRoutes::refuse_foreign(
    const kivo::web::Request& request) const {
  if (origins_.allows(request)) return std::nullopt;
  return error(403, "Forbidden: origin not allowed");
}

// Null stands for both "no name found" and "no such plugin", so callers need a single test.
const std::shared_ptr<kivo::web::App>* McpOAuthRoutes::plugin_app(
    const std::optional<std::string>& name) const {
  if (!name || name->empty()) return nullptr;
  return mcp_apps_.find(*name);
}

kivo::web::Response McpOAuthRoutes::_handle_proxy_routes(const kivo::web::Request& request) const {
  if (std::optional<kivo::web::Response> refused = refuse_foreign(request)) return *refused;
  static const boost::regex consent("/([^/]+)/consent");
  static const boost::regex flow("/([^/]+)/(authorize|token|callback)");
  std::string referer = request.header("referer").value_or("");
  std::optional<std::string> name;
  // A referer whose path is /alpha/consent or /alpha/authorize gives "alpha". The consent pattern
  // is tried first, and the flow pattern only if that fails. The captured text is merely a
  // candidate: with no plugin segment in the path it can be the host name, which then has to pass
  // the lookup in plugin_app.
  if (!referer.empty()) {
    boost::smatch match;
    if (boost::regex_search(referer, match, consent) || boost::regex_search(referer, match, flow))
      name = match[1].str();
  }
  const std::shared_ptr<kivo::web::App>* app = plugin_app(name);
  if (!app) return error(404, "Could not determine plugin from referer");
  try {
    std::string cookies;
    for (const auto& [key, value] : request.cookies())
      cookies += (cookies.empty() ? "" : "; ") + key + "=" + value;
    // The form is encoded again below, so the content type is fixed here and not taken from the
    // outer request.
    kivo::web::Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!cookies.empty()) headers.emplace_back("Cookie", cookies);
    kivo::web::Response answer =
        in_process(**app, "POST", request.path, std::move(headers),
                   kivo::web::encode_urlencoded(request.form()), request.scheme);
    kivo::web::Response out;
    out.status = answer.status;
    out.headers = std::move(answer.headers);
    out.body = std::move(answer.body);
    return out;
  } catch (const std::exception& e) {
    return error(500, e.what());
  }
}

kivo::web::Response McpOAuthRoutes::_handle_oauth_protected_resource(
    const kivo::web::Request& request, const std::string& resource_path) const {
  std::optional<std::string> resource = request.query_param("resource");
  std::optional<std::string> name;
  std::string own_path = resource_path;  // the metadata path inside the plugin application
  if (resource) {
    name = _extract_plugin_name_from_resource(resource);
  } else {
    // The path form a client builds without a challenge: <plugin>/mcp names the plugin, and the
    // resource is that plugin's MCP URL.
    std::size_t slash = resource_path.find('/');
    // "alpha/mcp" gives the name "alpha", the inner path "mcp" and a resource ending in
    // "/alpha/mcp". "/mcp" has an empty name and "alpha/x/mcp" has a different tail, so neither
    // sets a name and both end in the 404 below.
    if (slash != std::string::npos && slash > 0 && resource_path.substr(slash) == "/mcp") {
      name = resource_path.substr(0, slash);
      own_path = "mcp";
      resource = public_base_url_ + "/" + *name + "/mcp";
    }
  }
  // Without a resource there is no name either, so app is null and the test below stops before it
  // dereferences resource. Later uses of *name and *resource rely on this.
  const std::shared_ptr<kivo::web::App>* app = plugin_app(name);
  // A resource on a foreign origin would make the metadata name an attacker's URL.
  if (!app || !resource_origin_allowed(*resource, request)) return error(404, "Plugin not found");

  kivo::web::Response answer =
      in_process(**app, "GET", std::string(METADATA_PREFIX) + own_path, {}, {}, request.scheme);
  // The plugin's status is passed on, but its body is replaced by a generic error.
  if (answer.status != 200) return error(answer.status, "Not found");
  json::error_code ec;
  json::value payload = json::parse(answer.body, ec);
  if (ec) return error(500, "Invalid well-known payload");

  // A resource given as a bare path has no origin, so the base then comes from the request itself.
  std::string base_url = _derive_base_url(resource).value_or("");
  if (base_url.empty()) {
    base_url = request.base_url();
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  }
  return kivo::web::json_response(200,
                                  _rewrite_well_known_payload(payload, *name, base_url, *resource));
}

bool McpOAuthRoutes::resource_origin_allowed(const std::string& resource,
                                             const kivo::web::Request& request) const {
  std::string origin = origin_of(resource);
  // An empty origin has to be settled here, or it would equal an empty public_origin_ when the
  // public base URL has no host. "/alpha/mcp" passes, while "//other/alpha/mcp" names a host and
  // is refused.
  if (origin.empty()) {
    auto parsed = urls::parse_uri_reference(resource);
    return parsed && !parsed->has_scheme() && !parsed->has_authority();
  }
  return origin == public_origin_ || origin == origin_of(request.base_url());
}

std::optional<std::string> McpOAuthRoutes::_extract_plugin_name_from_resource(
    const std::optional<std::string>& resource_param) const {
  if (!resource_param || resource_param->empty()) return std::nullopt;
  auto parsed = urls::parse_uri_reference(*resource_param);
  if (!parsed) return std::nullopt;
  std::vector<std::string> segments;
  for (const std::string& segment : parsed->segments()) {
    if (!segment.empty()) segments.push_back(segment);
  }
  if (segments.empty()) return std::nullopt;
  // The first segment wins if it is a plugin. Otherwise the one before a final "mcp" is tried, so
  // "/api/alpha/mcp" gives "alpha" when "api" is not a plugin. Empty segments were dropped above,
  // so doubled or trailing slashes within the path do not shift the positions.
  if (mcp_apps_.find(segments.front())) return segments.front();
  if (segments.size() >= 2 && segments.back() == "mcp" &&
      mcp_apps_.find(segments[segments.size() - 2]))
    return segments[segments.size() - 2];
  return std::nullopt;
}

std::optional<std::string> McpOAuthRoutes::_derive_base_url(
    const std::optional<std::string>& resource_param) {
  if (!resource_param || resource_param->empty()) return std::nullopt;
  auto parsed = urls::parse_uri_reference(*resource_param);
  if (!parsed || !parsed->has_scheme() || parsed->encoded_host_and_port().empty())
    return std::nullopt;
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
}

json::value McpOAuthRoutes::_rewrite_well_known_payload(const json::value& payload,
                                                        const std::string& plugin_name,
                                                        const std::string& base_url,
                                                        const std::string& plugin_mcp_url) {
  // The lambda receives itself as an argument because it cannot name itself, and recursion needs
  // the explicit return type. Strings at every depth are rewritten; keys, numbers, booleans and
  // null stay as they are.
  auto rewrite = [&](const auto& self, const json::value& value) -> json::value {
    if (const json::object* object = value.if_object()) {
      json::object out;
      for (const auto& member : *object) out[member.key()] = self(self, member.value());
      return out;
    }
    if (const json::array* array = value.if_array()) {
      json::array out;
      for (const json::value& item : *array) out.push_back(self(self, item));
      return out;
    }
    if (const json::string* text = value.if_string())
      return json::value(
          _rewrite_mcp_url(std::string(*text), plugin_name, base_url, plugin_mcp_url));
    return value;
  };
  // The top-level resource is then set to exactly what the client asked for, whatever the
  // rewriting made of it, but it is not added when the plugin left it out.
  json::value out = rewrite(rewrite, payload);
  if (json::object* object = out.if_object(); object && object->contains("resource"))
    (*object)["resource"] = plugin_mcp_url;
  return out;
}

std::string McpOAuthRoutes::_rewrite_mcp_url(const std::string& value,
                                             const std::string& plugin_name,
                                             const std::string& base_url,
                                             const std::string& plugin_mcp_url) {
  // The lookahead demands the end, "?" or "/" after "/mcp", so "/mcp-docs" and a host such as
  // "//mcp.internal" do not match.
  static const boost::regex mcp_path("/mcp(?=$|[?/])");
  std::string working = value;
  for (std::string_view scheme : {"http://", "https://"}) {
    std::string prefix = std::string(scheme) + std::string(IN_PROCESS_HOST);
    if (value.starts_with(prefix)) {
      working = base_url + value.substr(prefix.size());
      break;
    }
  }
  const std::string target = "/" + plugin_name + "/mcp";
  // Without this return, a URL that already has "/alpha/mcp" would become "/alpha/alpha/mcp".
  if (working.find(target) != std::string::npos) return working;
  if (working == "/mcp" || working == "mcp") return plugin_mcp_url;
  boost::smatch match;
  if (!boost::regex_search(working, match, mcp_path)) return value;
  return working.replace(static_cast<std::size_t>(match.position(std::size_t{0})), 4, target);
}

}  // namespace kivo::handler::mcp
