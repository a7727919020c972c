// The MCP authorization server's handling of caller input: registration bodies, authorization
// requests (query or form), the consent page and its form, the upstream callback's state and
// the token endpoint's form and Basic credentials. Input: requests as in http_input.h,
// separated by lines "==="; "$CLIENT", "$SECRET", "$PUBLIC" (a client without secret), "$TXN"
// and "$CSRF" (of the last authorization started) are replaced before each is sent.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/mcp/oauth/provider.h"
#include "tests/fuzz/http_input.h"

namespace json = boost::json;
namespace web = kivo::web;

namespace {

class NoUpstreamTokens : public kivo::mcp::TokenVerifier {
 public:
  std::optional<kivo::mcp::AccessToken> verify_token(const std::string&,
                                                     const web::Request&) override {
    return std::nullopt;
  }
};

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string between(std::string_view text, std::string_view start, std::string_view end) {
  std::size_t at = text.find(start);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + start.size());
  return std::string(text.substr(0, text.find_first_of(end)));
}

const std::vector<std::string> REDIRECTS = {"http://127.0.0.1:8765/cb",
                                            "https://app.example/cb?x=1", "com.example.app:/done"};

// One server for every input (records of earlier inputs stay in its cache until they expire).
std::shared_ptr<kivo::mcp::oauth::OAuthProxy> proxy;
std::shared_ptr<web::App> app;
std::string client_id, secret, public_id;

web::Response send(web::Request request) {
  web::Response response = app->dispatch(request);
  // 500 is what an exception escaping a handler becomes.
  if (response.status == 500) std::abort();
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  kivo::mcp::oauth::OAuthProxyOptions options;
  options.upstream_authorization_endpoint = "https://idp.example/authorize";
  options.upstream_token_endpoint = "http://127.0.0.1:9/token";  // refused at once
  options.upstream_client_id = "up";
  options.upstream_client_secret = "up-secret";
  options.token_verifier = std::make_shared<NoUpstreamTokens>();
  options.base_url = "https://mcp.example/base";
  options.valid_scopes = std::vector<std::string>{"read", "write"};
  options.cache = kivo_core::make_memory_cache_service();
  options.encryption =
      std::make_shared<kivo_core::EncryptionManager>(kivo_core::EncryptionManager::from_setting(
          kivo_core::EncryptionManager::generate_key_setting()));
  options.upstream_connect_timeout = std::chrono::milliseconds(200);
  options.upstream_timeout = std::chrono::milliseconds(200);
  proxy = std::make_shared<kivo::mcp::oauth::OAuthProxy>(std::move(options));
  app = std::make_shared<web::App>();
  proxy->install_routes(*app, "/mcp");
  json::array uris;
  for (const std::string& uri : REDIRECTS) uris.emplace_back(uri);
  auto registered = [&](json::object body) {
    web::Response r = send(web::make_request(
        "POST", "/register", {{"Content-Type", "application/json"}}, json::serialize(body)));
    return json::parse(r.body).as_object();
  };
  json::object client =
      registered({{"redirect_uris", uris}, {"scope", "read write"}, {"client_name", "<c>"}});
  json::object open = registered({{"redirect_uris", uris}, {"token_endpoint_auth_method", "none"}});
  client_id = std::string(client.at("client_id").as_string());
  secret = std::string(client.at("client_secret").as_string());
  public_id = std::string(open.at("client_id").as_string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string txn, csrf;

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    std::size_t sep = rest.find("\n===\n");
    std::string text(rest.substr(0, sep));
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 5);
    replace_all(text, "$CLIENT", client_id);
    replace_all(text, "$SECRET", secret);
    replace_all(text, "$PUBLIC", public_id);
    replace_all(text, "$TXN", txn);
    replace_all(text, "$CSRF", csrf);
    web::Response response = send(kivo::fuzz::read_request(text));
    std::string location = response.header("location").value_or("");
    if (response.status >= 300 && response.status < 400) {
      // Redirects go to the consent page, the upstream, or a URI the client registered.
      bool known = location.starts_with("/consent?") ||
                   location.starts_with("https://idp.example/authorize?");
      for (const std::string& uri : REDIRECTS) known = known || location.starts_with(uri);
      if (!known) std::abort();
    }
    if (location.starts_with("/consent?")) {
      txn = between(location, "txn_id=", "&");
      for (const auto& [name, value] : response.headers) {
        if (web::iequals(name, "set-cookie") && value.starts_with("mcp_consent_" + txn + "="))
          csrf = between(value, "=", ";");
      }
    }
  }
  return 0;
}
