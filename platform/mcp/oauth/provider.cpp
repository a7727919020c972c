#include "platform/mcp/oauth/provider.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/url/parse.hpp>

#include "platform/codec/codec.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/encryption.h"
#include "platform/mcp/logger.h"
#include "platform/mcp/oauth/consent.h"
#include "platform/mcp/oauth/crypto.h"
#include "platform/web/response.h"

namespace kivo::mcp::oauth {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

constexpr std::size_t MAX_REGISTRATION_BYTES = 64 * 1024;
constexpr std::size_t MAX_CLIENT_NAME_CHARS = 200;
constexpr std::string_view CONSENT_COOKIE_PREFIX = "mcp_consent_";
constexpr std::string_view EXPIRED_TITLE = "Authorization expired";
constexpr std::string_view EXPIRED_TEXT =
    "This authorization request has expired or is unknown. Start the sign-in again from your "
    "application.";

std::optional<std::string> param(const web::Params& params, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [key, value] : params) {
    if (key == name) out = value;
  }
  return out;
}

std::string text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::vector<std::string> split_scopes(std::string_view scope) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < scope.size()) {
    std::size_t end = scope.find(' ', i);
    if (end == std::string_view::npos) end = scope.size();
    if (end > i) out.emplace_back(scope.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

std::vector<std::string> from_array(const json::object& object, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = object.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const json::value& item : v->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

web::Response no_store(web::Response response) {
  response.set_header("Cache-Control", "no-store");
  response.set_header("Pragma", "no-cache");
  return response;
}

// An RFC 6749 error answer of the registration or token endpoint.
web::Response oauth_error(int status, std::string_view error, std::string_view description) {
  return no_store(web::json_response(
      status, json::object{{"error", error}, {"error_description", description}}));
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Why a registered redirect URI is refused, or empty when it is acceptable: absolute, no
// fragment; https, http on a loopback host, or a private-use scheme of a native app.
std::string redirect_uri_problem(std::string_view uri) {
  auto parsed = urls::parse_absolute_uri(uri);
  if (!parsed) return "is not an absolute URI";
  if (parsed->has_fragment()) return "must not have a fragment";
  std::string scheme = codec::ascii_lower(parsed->scheme());
  if (scheme == "https") return parsed->encoded_host().empty() ? "has no host" : "";
  if (scheme == "http")
    return is_loopback_host(parsed->encoded_host())
               ? ""
               : "must use https unless it is on a loopback host";
  static const std::vector<std::string> REFUSED = {"javascript", "data",  "vbscript",
                                                   "file",       "about", "blob"};
  return contains(REFUSED, scheme) ? "uses a scheme that is not allowed" : "";
}

// scheme "://" host[:port] of an absolute URL, lower-cased; empty when it has none.
std::string origin_of(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return {};
  return codec::ascii_lower(parsed->scheme()) + "://" +
         codec::ascii_lower(parsed->encoded_authority());
}

// `base` with `params` form-encoded into its query (redirect URIs carry no fragment).
std::string with_query(std::string_view base, const web::Params& params) {
  std::string out(base);
  if (out.find('?') == std::string::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  return out + web::encode_urlencoded(params);
}

std::string cookie(std::string_view name, std::string_view value, long long max_age) {
  return std::string(name) + "=" + std::string(value) +
         "; Path=/; Max-Age=" + std::to_string(max_age) + "; Secure; HttpOnly; SameSite=Lax";
}

web::Response redirect_found(std::string url) {
  return no_store(web::redirect(std::move(url), 302));
}

// Standard Base64 of the Basic scheme; none when malformed.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

bool valid_pkce_text(std::string_view value) {
  if (value.size() < 43 || value.size() > 128) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}

// Forwards the library's bearer check to the provider's own (overridable) verify_token.
class ForwardingVerifier : public TokenVerifier {
 public:
  ForwardingVerifier(OAuthProxy& proxy, std::optional<std::vector<std::string>> scopes)
      : TokenVerifier(std::move(scopes)), proxy_(proxy) {}
  std::optional<AccessToken> verify_token(const std::string& token,
                                          const web::Request& request) override {
    return proxy_.verify_token(token, request);
  }

 private:
  OAuthProxy& proxy_;  // owns this verifier
};

}  // namespace

OAuthProxy::OAuthProxy(OAuthProxyOptions options)
    : BearerAuthProvider(options.token_verifier),
      options_(std::move(options)),
      store_(options_.cache),
      encryption_(options_.encryption) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/')
    options_.base_url.pop_back();
  if (origin_of(options_.base_url).empty())
    throw std::invalid_argument("The OAuth proxy's base URL must be an absolute URL");
  if (!encryption_) {
    encryption_ =
        std::make_shared<kivo_core::EncryptionManager>(kivo_core::EncryptionManager::from_setting(
            kivo_core::EncryptionManager::generate_key_setting()));
  }
  ClientRegistrationOptions registration;
  if (options_.valid_scopes) registration.valid_scopes = options_.valid_scopes;
  client_registration_options = std::move(registration);
  bearer_verifier_ =
      std::make_shared<ForwardingVerifier>(*this, options_.token_verifier->required_scopes());
}

std::string OAuthProxy::resource_url(const web::Request& request) const {
  return options_.base_url + request.root_path + (request.path == "/" ? "" : request.path);
}

json::object OAuthProxy::authorization_server_metadata() const {
  const std::string& base = options_.base_url;
  json::object out{{"issuer", base},
                   {"authorization_endpoint", base + "/authorize"},
                   {"token_endpoint", base + "/token"},
                   {"registration_endpoint", base + "/register"}};
  if (options_.valid_scopes) out["scopes_supported"] = json::value_from(*options_.valid_scopes);
  out["response_types_supported"] = json::array{"code"};
  out["grant_types_supported"] = json::array{"authorization_code", "refresh_token"};
  out["token_endpoint_auth_methods_supported"] =
      json::array{"client_secret_basic", "client_secret_post", "none"};
  out["code_challenge_methods_supported"] = json::array{"S256"};
  return out;
}

json::object OAuthProxy::protected_resource_metadata(const std::string& mcp_path) const {
  json::object out{{"resource", options_.base_url + (mcp_path == "/" ? "" : mcp_path)},
                   {"authorization_servers", json::array{json::value(options_.base_url)}}};
  if (const auto& scopes = options_.token_verifier->required_scopes())
    out["scopes_supported"] = json::value_from(*scopes);
  out["bearer_methods_supported"] = json::array{"header"};
  return out;
}

std::optional<web::Response> OAuthProxy::authenticate(web::Request& request, CallContext& ctx) {
  std::string metadata_url = options_.base_url + "/.well-known/oauth-protected-resource" +
                             (request.path == "/" ? "" : request.path) + "?" +
                             web::encode_urlencoded({{"resource", resource_url(request)}});
  return BearerAuthProvider(bearer_verifier_, std::move(metadata_url)).authenticate(request, ctx);
}

std::optional<AccessToken> OAuthProxy::verify_token(const std::string& token,
                                                    const web::Request& request) {
  std::optional<json::object> record = store_.get("access", token);
  if (!record) return std::nullopt;
  std::string resource = text(*record, "resource");
  if (!resource.empty() && resource != resource_url(request)) {
    mcp_logger()->info("Refused an access token issued for another resource");
    return std::nullopt;
  }
  AccessToken out;
  out.token = token;
  out.client_id = text(*record, "client_id");
  out.scopes = from_array(*record, "scopes");
  if (const json::value* claims = record->if_contains("claims"); claims && claims->is_object())
    out.claims = claims->get_object();
  out.expires_at = record->at("expires_at").get_int64();
  return out;
}

std::vector<web::Middleware> OAuthProxy::get_middleware() { return {}; }

std::vector<std::pair<OAuthProxy::Route, web::Handler>> OAuthProxy::bound_routes(
    const std::string& mcp_path) {
  std::shared_ptr<OAuthProxy> self = shared_from_this();
  std::string suffix = mcp_path == "/" ? "" : mcp_path;
  return {
      {{{"GET"}, "/.well-known/oauth-authorization-server"},
       [self](web::Request&) {
         return web::json_response(200, self->authorization_server_metadata());
       }},
      {{{"GET"}, "/.well-known/oauth-protected-resource" + suffix},
       [self, suffix](web::Request&) {
         return web::json_response(200, self->protected_resource_metadata(suffix));
       }},
      {{{"POST"}, "/register"}, [self](web::Request& r) { return self->handle_register(r); }},
      {{{"GET", "POST"}, "/authorize"},
       [self](web::Request& r) { return self->handle_authorize(r); }},
      {{{"GET"}, "/consent"}, [self](web::Request& r) { return self->handle_consent(r); }},
      {{{"POST"}, "/consent/submit"},
       [self](web::Request& r) { return self->handle_consent_submit(r); }},
      {{{"GET"}, options_.redirect_path},
       [self](web::Request& r) { return self->handle_callback(r); }},
      {{{"POST"}, "/token"}, [self](web::Request& r) { return self->handle_token(r); }},
  };
}

std::vector<OAuthProxy::Route> OAuthProxy::routes(const std::string& mcp_path) {
  std::vector<Route> out;
  for (auto& [route, handler] : bound_routes(mcp_path)) out.push_back(std::move(route));
  return out;
}

void OAuthProxy::install_routes(web::App& app, const std::string& mcp_path) {
  for (web::Middleware& middleware : get_middleware()) app.before(std::move(middleware));
  for (auto& [route, handler] : bound_routes(mcp_path)) {
    for (const std::string& method : route.methods) app.route(method, route.path, handler);
  }
}

// ---- registration

void OAuthProxy::register_client(json::object& client_info) {
  json::object stored = client_info;
  if (const json::value* secret = stored.if_contains("client_secret");
      secret && secret->is_string()) {
    stored["client_secret_sha256"] = sha256_hex(secret->get_string());
    stored.erase("client_secret");
  }
  store_.put("client", text(client_info, "client_id"), std::move(stored), CLIENT_TTL);
}

web::Response OAuthProxy::handle_register(const web::Request& request) {
  auto refuse = [](std::string_view error, std::string description) {
    return oauth_error(400, error, description);
  };
  if (request.body.size() > MAX_REGISTRATION_BYTES)
    return refuse("invalid_client_metadata", "The registration request is too large");
  json::error_code ec;
  json::value body = json::parse(request.body, ec);
  if (ec || !body.is_object())
    return refuse("invalid_client_metadata", "The body must be a JSON object");
  const json::object& given = body.get_object();

  const json::value* uris = given.if_contains("redirect_uris");
  if (!uris || !uris->is_array() || uris->get_array().empty())
    return refuse("invalid_redirect_uri", "redirect_uris must be a non-empty list");
  json::array redirect_uris;
  for (const json::value& uri : uris->get_array()) {
    if (!uri.is_string())
      return refuse("invalid_redirect_uri", "Every redirect URI must be a string");
    std::string problem = redirect_uri_problem(uri.get_string());
    if (!problem.empty())
      return refuse("invalid_redirect_uri",
                    "The redirect URI " + web::quoted_input(uri.get_string()) + " " + problem);
    redirect_uris.push_back(uri);
  }

  auto string_field = [&](std::string_view name) -> std::optional<std::string> {
    const json::value* v = given.if_contains(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw std::invalid_argument(std::string(name) + " must be a string");
    return std::string(v->get_string());
  };
  auto list_field = [&](std::string_view name, std::vector<std::string> fallback,
                        const std::vector<std::string>& allowed) {
    const json::value* v = given.if_contains(name);
    if (!v || v->is_null()) return fallback;
    if (!v->is_array()) throw std::invalid_argument(std::string(name) + " must be a list");
    std::vector<std::string> out;
    for (const json::value& item : v->get_array()) {
      if (!item.is_string() || !contains(allowed, item.get_string()))
        throw std::invalid_argument(std::string(name) + " holds an unsupported value");
      out.emplace_back(item.get_string());
    }
    return out;
  };

  json::object record;
  try {
    std::string method = string_field("token_endpoint_auth_method").value_or("client_secret_basic");
    if (method != "none" && method != "client_secret_post" && method != "client_secret_basic")
      return refuse("invalid_client_metadata",
                    "Unsupported token_endpoint_auth_method: " + web::quoted_input(method));
    std::vector<std::string> grants =
        list_field("grant_types", {"authorization_code", "refresh_token"},
                   {"authorization_code", "refresh_token"});
    if (!contains(grants, "authorization_code"))
      return refuse("invalid_client_metadata", "grant_types must include authorization_code");
    std::vector<std::string> responses = list_field("response_types", {"code"}, {"code"});
    std::optional<std::string> name = string_field("client_name");
    if (name && name->size() > MAX_CLIENT_NAME_CHARS)
      return refuse("invalid_client_metadata", "client_name is too long");
    std::optional<std::string> scope = string_field("scope");
    if (scope && split_scopes(*scope).empty()) scope.reset();
    const auto& registration = client_registration_options;
    if (scope && registration && registration->valid_scopes) {
      for (const std::string& s : split_scopes(*scope)) {
        if (!contains(*registration->valid_scopes, s))
          return refuse("invalid_client_metadata", "Scope not allowed: " + web::quoted_input(s));
      }
    }
    if (!scope && registration && !registration->default_scopes.empty())
      scope = join(registration->default_scopes);

    record["client_id"] = random_token(16);
    record["client_id_issued_at"] = now_seconds();
    if (method != "none") {
      record["client_secret"] = random_token(32);
      record["client_secret_expires_at"] = 0;
    }
    record["redirect_uris"] = std::move(redirect_uris);
    record["token_endpoint_auth_method"] = method;
    record["grant_types"] = json::value_from(grants);
    record["response_types"] = json::value_from(responses);
    if (name) record["client_name"] = *name;
    if (scope) record["scope"] = *scope;
  } catch (const std::invalid_argument& e) {
    return refuse("invalid_client_metadata", e.what());
  }
  register_client(record);
  mcp_logger()->info("Registered OAuth client {}", text(record, "client_id"));
  return no_store(web::json_response(201, record));
}

// ---- authorization

web::Response OAuthProxy::handle_authorize(const web::Request& request) {
  web::Params params = request.method == "POST" ? request.form() : request.query();
  std::string client_id = param(params, "client_id").value_or("");
  std::optional<json::object> client =
      client_id.empty() ? std::nullopt : store_.get("client", client_id);
  if (!client)
    return error_page(400, "Unknown client",
                      "The client_id is not registered or its registration has expired.");

  std::vector<std::string> registered = from_array(*client, "redirect_uris");
  std::optional<std::string> given_redirect = param(params, "redirect_uri");
  std::string redirect_uri;
  if (given_redirect) {
    if (!contains(registered, *given_redirect))
      return error_page(400, "Invalid redirect URI",
                        "The redirect_uri is not registered for this client.");
    redirect_uri = *given_redirect;
  } else if (registered.size() == 1) {
    redirect_uri = registered.front();
  } else {
    return error_page(400, "Invalid redirect URI",
                      "The request must name one of the client's redirect URIs.");
  }

  std::optional<std::string> state = param(params, "state");
  auto fail = [&](std::string_view error, std::string_view description) {
    web::Params out{{"error", std::string(error)}, {"error_description", std::string(description)}};
    if (state) out.emplace_back("state", *state);
    return redirect_found(with_query(redirect_uri, out));
  };
  if (param(params, "response_type").value_or("") != "code")
    return fail("unsupported_response_type", "Only the code response type is supported");
  std::string challenge = param(params, "code_challenge").value_or("");
  if (challenge.empty())
    return fail("invalid_request", "code_challenge is required (PKCE with S256)");
  if (param(params, "code_challenge_method").value_or("") != "S256")
    return fail("invalid_request", "code_challenge_method must be S256");
  if (!valid_pkce_text(challenge)) return fail("invalid_request", "code_challenge is malformed");

  std::optional<std::string> scope_param = param(params, "scope");
  std::vector<std::string> client_scopes = split_scopes(text(*client, "scope"));
  std::vector<std::string> scopes = scope_param ? split_scopes(*scope_param) : client_scopes;
  if (!client_scopes.empty()) {
    for (const std::string& s : scopes) {
      if (!contains(client_scopes, s))
        return fail("invalid_scope",
                    "Scope not registered for this client: " + web::quoted_input(s));
    }
  }
  std::optional<std::string> resource = param(params, "resource");
  if (resource && (origin_of(*resource) != origin_of(options_.base_url) ||
                   urls::parse_absolute_uri(*resource)->has_fragment()))
    return fail("invalid_target", "The resource is not served by this server");

  std::string txn_id = random_token(32);
  std::string csrf = random_token(32);
  json::object txn{{"client_id", client_id},
                   {"redirect_uri", redirect_uri},
                   {"redirect_uri_provided", given_redirect.has_value()},
                   {"code_challenge", challenge},
                   {"scopes", json::value_from(scopes)},
                   {"csrf", csrf},
                   {"upstream_verifier", random_token(48)},
                   {"approved", false}};
  if (state) txn["state"] = *state;
  if (resource) txn["resource"] = *resource;
  store_.put("txn", txn_id, std::move(txn), TRANSACTION_TTL);

  web::Response response = redirect_found(request.root_path + "/consent?" +
                                          web::encode_urlencoded({{"txn_id", txn_id}}));
  response.add_header("Set-Cookie",
                      cookie(std::string(CONSENT_COOKIE_PREFIX) + txn_id, csrf, TRANSACTION_TTL));
  return response;
}

web::Response OAuthProxy::handle_consent(const web::Request& request) {
  std::string txn_id = request.query_param("txn_id").value_or("");
  std::optional<json::object> txn = txn_id.empty() ? std::nullopt : store_.get("txn", txn_id);
  if (!txn) return error_page(400, EXPIRED_TITLE, EXPIRED_TEXT);
  std::optional<json::object> client = store_.get("client", text(*txn, "client_id"));
  if (!client) return error_page(400, EXPIRED_TITLE, EXPIRED_TEXT);
  ConsentPage page;
  page.server_name = options_.server_name;
  page.client_id = text(*client, "client_id");
  page.client_name = text(*client, "client_name");
  if (page.client_name.empty()) page.client_name = page.client_id;
  page.redirect_uri = text(*txn, "redirect_uri");
  page.scopes = from_array(*txn, "scopes");
  page.action_url = request.root_path + "/consent/submit";
  page.txn_id = txn_id;
  page.csrf_token = text(*txn, "csrf");
  return consent_page(page);
}

namespace {

// The client redirect that ends an authorization with an error.
web::Response client_error(const json::object& txn, std::string_view error,
                           std::string_view description) {
  web::Params out{{"error", std::string(error)}, {"error_description", std::string(description)}};
  if (txn.contains("state")) out.emplace_back("state", text(txn, "state"));
  return redirect_found(with_query(text(txn, "redirect_uri"), out));
}

// Whether the browser holds the consent cookie of this authorization.
bool consent_cookie_matches(const web::Request& request, const std::string& txn_id,
                            const json::object& txn) {
  auto cookies = request.cookies();
  auto it = cookies.find(std::string(CONSENT_COOKIE_PREFIX) + txn_id);
  return it != cookies.end() && constant_time_equals(it->second, text(txn, "csrf"));
}

web::Response clearing_cookie(web::Response response, const std::string& txn_id) {
  response.add_header("Set-Cookie", cookie(std::string(CONSENT_COOKIE_PREFIX) + txn_id, "", 0));
  return response;
}

}  // namespace

web::Response OAuthProxy::handle_consent_submit(const web::Request& request) {
  web::Params form = request.form();
  std::string txn_id = param(form, "txn_id").value_or("");
  std::optional<json::object> txn = txn_id.empty() ? std::nullopt : store_.get("txn", txn_id);
  if (!txn) return error_page(400, EXPIRED_TITLE, EXPIRED_TEXT);
  if (!consent_cookie_matches(request, txn_id, *txn) ||
      !constant_time_equals(param(form, "csrf_token").value_or(""), text(*txn, "csrf"))) {
    mcp_logger()->info("Refused a consent submission that failed the CSRF check");
    return error_page(
        403, "Consent not verified",
        "The consent form could not be verified. Start the sign-in again from your application.");
  }
  std::string action = param(form, "action").value_or("");
  if (action == "deny") {
    if (!store_.take("txn", txn_id)) return error_page(400, EXPIRED_TITLE, EXPIRED_TEXT);
    return clearing_cookie(client_error(*txn, "access_denied", "The user denied the authorization"),
                           txn_id);
  }
  if (action != "approve")
    return error_page(400, "Invalid consent", "The consent form sent no decision.");
  (*txn)["approved"] = true;
  long long remaining = txn->at("expires_at").get_int64() - now_seconds();
  if (remaining < 1) return error_page(400, EXPIRED_TITLE, EXPIRED_TEXT);
  txn->erase("expires_at");
  store_.put("txn", txn_id, *txn, remaining);
  return redirect_found(_build_upstream_authorize_url(txn_id, *txn));
}

std::string OAuthProxy::_build_upstream_authorize_url(const std::string& txn_id,
                                                      const json::object& transaction) {
  web::Params query{{"response_type", "code"},
                    {"client_id", options_.upstream_client_id},
                    {"redirect_uri", redirect_uri()},
                    {"scope", join(from_array(transaction, "scopes"))},
                    {"state", txn_id},
                    {"code_challenge", s256_challenge(text(transaction, "upstream_verifier"))},
                    {"code_challenge_method", "S256"}};
  for (const auto& extra : options_.extra_authorize_params) query.push_back(extra);
  return with_query(options_.upstream_authorization_endpoint, query);
}

namespace {

// POSTs a form to the upstream token endpoint; the answer when it holds an access token.
std::optional<json::object> upstream_token(const OAuthProxyOptions& options,
                                           const web::Params& fields) {
  http::Request call;
  call.method = "POST";
  call.url = options.upstream_token_endpoint;
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}};
  call.body = web::encode_urlencoded(fields);
  call.connect_timeout = options.upstream_connect_timeout;
  call.timeout = options.upstream_timeout;
  call.max_body_bytes = 1 << 20;
  try {
    http::Response answer = http::default_client().send(call);
    if (answer.status != 200) {
      mcp_logger()->warn("The upstream token endpoint answered {}", answer.status);
      return std::nullopt;
    }
    json::value body = answer.json();
    if (!body.is_object() || text(body.get_object(), "access_token").empty()) {
      mcp_logger()->warn("The upstream token endpoint answered without an access token");
      return std::nullopt;
    }
    return std::move(body.get_object());
  } catch (const std::exception& e) {
    mcp_logger()->warn("The upstream token endpoint could not be reached: {}", e.what());
    return std::nullopt;
  }
}

std::optional<long long> expires_in(const json::object& answer) {
  const json::value* v = answer.if_contains("expires_in");
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_string()) {
    try {
      return std::stoll(std::string(v->get_string()));
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

web::Response OAuthProxy::handle_callback(const web::Request& request) {
  std::string txn_id = request.query_param("state").value_or("");
  std::optional<json::object> txn = txn_id.empty() ? std::nullopt : store_.take("txn", txn_id);
  if (!txn) return error_page(400, EXPIRED_TITLE, EXPIRED_TEXT);
  auto done = [&](web::Response response) { return clearing_cookie(std::move(response), txn_id); };
  const json::value* approved = txn->if_contains("approved");
  if (!approved || !approved->is_bool() || !approved->get_bool() ||
      !consent_cookie_matches(request, txn_id, *txn)) {
    mcp_logger()->info("Refused an upstream callback from a browser that did not give consent");
    return done(error_page(403, "Consent not verified",
                           "This sign-in was not approved in this browser. Start the sign-in again "
                           "from your application."));
  }
  if (std::optional<std::string> error = request.query_param("error")) {
    mcp_logger()->info("The identity provider refused the sign-in: {}", *error);
    return done(client_error(*txn, *error == "access_denied" ? "access_denied" : "server_error",
                             "The identity provider refused the sign-in"));
  }
  std::string code = request.query_param("code").value_or("");
  if (code.empty())
    return done(client_error(*txn, "server_error", "The identity provider sent no code"));

  std::optional<json::object> answer =
      upstream_token(options_, {{"grant_type", "authorization_code"},
                                {"code", code},
                                {"redirect_uri", redirect_uri()},
                                {"client_id", options_.upstream_client_id},
                                {"client_secret", options_.upstream_client_secret},
                                {"code_verifier", text(*txn, "upstream_verifier")}});
  if (!answer)
    return done(client_error(*txn, "server_error",
                             "The sign-in could not be completed with the identity provider"));

  std::optional<AccessToken> identity;
  try {
    identity = options_.token_verifier->verify_token(text(*answer, "access_token"), request);
  } catch (const std::invalid_argument& e) {
    return done(client_error(*txn, "access_denied", e.what()));
  } catch (const std::exception& e) {
    mcp_logger()->warn("The upstream identity could not be verified: {}", e.what());
    return done(client_error(*txn, "server_error", "The identity could not be verified"));
  }
  if (!identity)
    return done(
        client_error(*txn, "access_denied", "The identity provider's token was not accepted"));

  json::object grant{{"client_id", text(*txn, "client_id")},
                     {"redirect_uri", text(*txn, "redirect_uri")},
                     {"redirect_uri_provided", txn->at("redirect_uri_provided")},
                     {"code_challenge", text(*txn, "code_challenge")},
                     {"scopes", json::value_from(identity->scopes)},
                     {"claims", identity->claims}};
  if (txn->contains("resource")) grant["resource"] = txn->at("resource");
  if (std::string refresh = text(*answer, "refresh_token"); !refresh.empty())
    grant["upstream_refresh"] = encryption_->encrypt(refresh);
  if (auto lifetime = expires_in(*answer)) grant["upstream_expires_in"] = *lifetime;
  std::string our_code = random_token(32);
  store_.put("code", our_code, std::move(grant), CODE_TTL);

  web::Params out{{"code", our_code}};
  if (txn->contains("state")) out.emplace_back("state", text(*txn, "state"));
  return done(redirect_found(with_query(text(*txn, "redirect_uri"), out)));
}

// ---- token endpoint

std::variant<json::object, web::Response> OAuthProxy::authenticate_client(
    const web::Request& request, const web::Params& form) {
  auto invalid = [](std::string_view description) {
    web::Response r = oauth_error(401, "invalid_client", description);
    r.set_header("WWW-Authenticate", "Basic realm=\"token\"");
    return r;
  };
  std::optional<std::string> client_id = param(form, "client_id");
  std::optional<std::string> secret = param(form, "client_secret");
  if (std::optional<std::string> header = request.header("authorization")) {
    std::string_view value = *header;
    if (value.size() > 6 && web::iequals(value.substr(0, 6), "basic ")) {
      std::optional<std::string> decoded = base64_decode(value.substr(6));
      std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
      if (colon == std::string::npos) return invalid("Malformed Basic credentials");
      std::string basic_id = web::percent_decode(decoded->substr(0, colon), true);
      if (client_id && *client_id != basic_id)
        return invalid("The client_id does not match the credentials");
      client_id = basic_id;
      secret = web::percent_decode(decoded->substr(colon + 1), true);
    }
  }
  if (!client_id || client_id->empty()) return invalid("The client is not identified");
  std::optional<json::object> client = store_.get("client", *client_id);
  if (!client) return invalid("Unknown client");
  if (text(*client, "token_endpoint_auth_method") != "none") {
    if (!secret ||
        !constant_time_equals(sha256_hex(*secret), text(*client, "client_secret_sha256")))
      return invalid("Invalid client credentials");
  }
  return std::move(*client);
}

web::Response OAuthProxy::handle_token(const web::Request& request) {
  web::Params form = request.form();
  auto client = authenticate_client(request, form);
  if (auto* refused = std::get_if<web::Response>(&client)) return std::move(*refused);
  const json::object& registered = std::get<json::object>(client);
  std::string grant_type = param(form, "grant_type").value_or("");
  if (!contains(from_array(registered, "grant_types"), grant_type) &&
      (grant_type == "authorization_code" || grant_type == "refresh_token"))
    return oauth_error(400, "unauthorized_client", "The client may not use this grant type");
  if (grant_type == "authorization_code") return authorization_code_grant(form, registered);
  if (grant_type == "refresh_token") return refresh_token_grant(form, registered);
  return oauth_error(400, "unsupported_grant_type", "Unsupported grant_type");
}

web::Response OAuthProxy::authorization_code_grant(const web::Params& form,
                                                   const json::object& client) {
  std::string code = param(form, "code").value_or("");
  std::optional<json::object> grant = code.empty() ? std::nullopt : store_.take("code", code);
  if (!grant)
    return oauth_error(400, "invalid_grant",
                       "The authorization code is invalid, expired or already used");
  if (text(*grant, "client_id") != text(client, "client_id"))
    return oauth_error(400, "invalid_grant", "The authorization code was issued to another client");
  std::optional<std::string> redirect_uri = param(form, "redirect_uri");
  bool was_provided = grant->at("redirect_uri_provided").as_bool();
  if ((was_provided && !redirect_uri) ||
      (redirect_uri && *redirect_uri != text(*grant, "redirect_uri")))
    return oauth_error(400, "invalid_grant",
                       "redirect_uri does not match the authorization request");
  std::string verifier = param(form, "code_verifier").value_or("");
  if (!valid_pkce_text(verifier) ||
      !constant_time_equals(s256_challenge(verifier), text(*grant, "code_challenge")))
    return oauth_error(400, "invalid_grant", "PKCE verification failed");
  if (std::optional<std::string> resource = param(form, "resource")) {
    std::string bound = text(*grant, "resource");
    if (bound.empty() ? origin_of(*resource) != origin_of(options_.base_url) : *resource != bound)
      return oauth_error(400, "invalid_target",
                         "The resource does not match the authorization request");
    (*grant)["resource"] = *resource;
  }
  std::optional<long long> lifetime;
  if (const json::value* v = grant->if_contains("upstream_expires_in"); v && v->is_int64())
    lifetime = v->get_int64();
  return issue_tokens(*grant, lifetime);
}

web::Response OAuthProxy::refresh_token_grant(const web::Params& form, const json::object& client) {
  std::string token = param(form, "refresh_token").value_or("");
  std::optional<json::object> grant = token.empty() ? std::nullopt : store_.take("refresh", token);
  if (!grant)
    return oauth_error(400, "invalid_grant",
                       "The refresh token is invalid, expired or already used");
  if (text(*grant, "client_id") != text(client, "client_id"))
    return oauth_error(400, "invalid_grant", "The refresh token was issued to another client");
  std::vector<std::string> granted = from_array(*grant, "scopes");
  if (std::optional<std::string> scope = param(form, "scope")) {
    std::vector<std::string> asked = split_scopes(*scope);
    for (const std::string& s : asked) {
      if (!contains(granted, s))
        return oauth_error(400, "invalid_scope", "Scope not granted: " + web::quoted_input(s));
    }
  }
  if (std::optional<std::string> resource = param(form, "resource");
      resource && !text(*grant, "resource").empty() && *resource != text(*grant, "resource"))
    return oauth_error(400, "invalid_target", "The resource does not match the grant");

  std::string upstream_refresh;
  try {
    upstream_refresh = encryption_->decrypt(text(*grant, "upstream_refresh"));
  } catch (const std::invalid_argument&) {
    return oauth_error(400, "invalid_grant",
                       "The sign-in can no longer be refreshed; sign in again");
  }
  std::optional<json::object> answer =
      upstream_token(options_, {{"grant_type", "refresh_token"},
                                {"refresh_token", upstream_refresh},
                                {"client_id", options_.upstream_client_id},
                                {"client_secret", options_.upstream_client_secret}});
  if (!answer)
    return oauth_error(400, "invalid_grant",
                       "The identity provider refused to refresh the sign-in");
  std::optional<AccessToken> identity;
  try {
    identity = options_.token_verifier->verify_token(text(*answer, "access_token"), web::Request{});
  } catch (const std::invalid_argument& e) {
    return oauth_error(400, "invalid_grant", e.what());
  }
  if (!identity)
    return oauth_error(400, "invalid_grant", "The identity provider's token was not accepted");
  (*grant)["scopes"] = json::value_from(identity->scopes);
  (*grant)["claims"] = identity->claims;
  if (std::string rotated = text(*answer, "refresh_token"); !rotated.empty())
    (*grant)["upstream_refresh"] = encryption_->encrypt(rotated);
  return issue_tokens(*grant, expires_in(*answer));
}

web::Response OAuthProxy::issue_tokens(const json::object& grant,
                                       std::optional<long long> upstream_expires_in) {
  long long lifetime = ACCESS_TOKEN_TTL;
  if (upstream_expires_in && *upstream_expires_in > 0)
    lifetime = std::min(lifetime, *upstream_expires_in);
  std::vector<std::string> scopes = from_array(grant, "scopes");
  json::object access{{"client_id", grant.at("client_id")}, {"scopes", json::value_from(scopes)}};
  if (const json::value* claims = grant.if_contains("claims")) access["claims"] = *claims;
  if (grant.contains("resource")) access["resource"] = grant.at("resource");
  std::string access_token = random_token(32);
  store_.put("access", access_token, std::move(access), lifetime);

  json::object out{
      {"access_token", access_token}, {"token_type", "Bearer"}, {"expires_in", lifetime}};
  if (grant.contains("upstream_refresh")) {
    json::object refresh{{"client_id", grant.at("client_id")},
                         {"scopes", json::value_from(scopes)},
                         {"upstream_refresh", grant.at("upstream_refresh")}};
    if (grant.contains("resource")) refresh["resource"] = grant.at("resource");
    std::string refresh_token = random_token(32);
    store_.put("refresh", refresh_token, std::move(refresh), REFRESH_TOKEN_TTL);
    out["refresh_token"] = refresh_token;
  }
  out["scope"] = join(scopes);
  return no_store(web::json_response(200, out));
}

}  // namespace kivo::mcp::oauth
