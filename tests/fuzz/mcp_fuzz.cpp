// MCP JSON-RPC messages over the streamable-HTTP endpoint, both protocol eras, single, batch and
// notification shapes, with and without bearer authentication ("/secure/mcp" checks the token
// "good"), and the `key:token` completion of the headers a tool call carries.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/handler/mcp/header_manager.h"
#include "platform/mcp/streamable_http.h"
#include "tests/fuzz/http_input.h"

namespace json = boost::json;
namespace mcp = kivo::mcp;
namespace hm = kivo::handler::mcp;

namespace {

// Stands in for a real token check with fixed answers, so an input reaches each outcome by the
// token it sends: "bad" throws, "good" and "expired" give an access token with the scope "read",
// and any other text gives nullopt.
class Verifier : public mcp::TokenVerifier {
 public:
  Verifier() : TokenVerifier(std::vector<std::string>{"read"}) {}
  std::optional<mcp::AccessToken> verify_token(const std::string& token,
                                               const kivo::web::Request&) override {
    if (token == "bad") throw std::invalid_argument("refused \"bad\"");
    if (token != "good" && token != "expired") return std::nullopt;
    mcp::AccessToken t;
    t.token = token;
    t.client_id = "c";
    t.scopes = {"read"};
    // An expired token is still returned, not refused here; it differs from "good" in its text and
    // this field, which leaves the judgement of expiry to the caller.
    if (token == "expired") t.expires_at = 1;
    return t;
  }
};

// Mints headers for "good" alone and throws for the rest, so the header completion meets both a
// success and a failure.
class Mapper : public hm::TokenMapper {
 public:
  hm::HeaderMap mint_headers(const mcp::AccessToken& token) override {
    if (token.token != "good") throw std::invalid_argument("unknown identity");
    return {{"X-Api-Key", "minted"}, {"Authorization", "Bearer minted"}};
  }
};

// Each call builds its own server, header manager and mapper, so the open and the secure mount
// share none of them. A null `auth` gives a server without bearer checks.
std::shared_ptr<mcp::Server> make_server(std::shared_ptr<mcp::AuthProvider> auth) {
  auto server = std::make_shared<mcp::Server>("fuzz", mcp::ServerOptions{.auth = std::move(auth)});
  // "text" is not listed as required, so empty arguments fit the schema too.
  json::value schema =
      json::parse(R"({"type": "object", "properties": {"text": {"type": "string"}}})");
  server->add_tool({"echo", "Answers its arguments", schema, std::nullopt,
                    [](const json::object& args, mcp::CallContext&) {
                      return mcp::ToolResult::from_json(args);
                    }});
  server->add_tool({"fail", "Always fails", schema, std::nullopt,
                    [](const json::object&, mcp::CallContext&) -> mcp::ToolResult {
                      // If this escaped the endpoint it would become a 500, on which the entry
                      // point aborts; the server has to turn it into an ordinary answer.
                      throw std::runtime_error("handler failure");
                    }});
  auto manager = std::make_shared<hm::KivoHeaderManager>(std::make_shared<Mapper>());
  server->add_tool({"headers", "The completed headers", schema, std::nullopt,
                    [manager](const json::object&, mcp::CallContext& ctx) {
                      // Points into `ctx`, so it holds only during this call; null when the call
                      // carries no access token.
                      mcp::AccessToken* token = ctx.access_token ? &*ctx.access_token : nullptr;
                      hm::HeaderMap done =
                          manager->ensure_headers(ctx.request.headers, token, &ctx);
                      // A second completion of the same call is served from what the first kept.
                      if (hm::has_api_key(done) && manager->ensure_headers({}, token, &ctx) != done)
                        std::abort();
                      json::object out;
                      // A JSON object keeps one value per name, so repeated headers are reduced
                      // before they are copied.
                      for (auto& [name, value] : hm::last_value_per_name(done)) out[name] = value;
                      return mcp::ToolResult::from_json(out);
                    }});
  return server;
}

// Built once and used for every input, so whatever the servers keep can carry over to later
// inputs.
std::shared_ptr<kivo::web::App> app;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  app = std::make_shared<kivo::web::App>();
  app->mount("/open", mcp::make_streamable_http_app(make_server(nullptr)));
  auto bearer =
      std::make_shared<mcp::BearerAuthProvider>(std::make_shared<Verifier>(), "https://h/meta");
  // Only this mount names an allowed origin; the open one runs with the default options.
  app->mount("/secure",
             mcp::make_streamable_http_app(make_server(bearer),
                                           {.origin_policy = {.allowed_origins = {"https://ok"}}}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kivo::web::Request request = kivo::fuzz::read_request(
      text,
      {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}});
  kivo::web::Response response = app->dispatch(request);
  // 500 is what an exception escaping the endpoint becomes.
  if (response.status < 200 || response.status > 599 || response.status == 500) std::abort();
  // The key split alone, on the headers as sent.
  hm::HeaderMap split = hm::process_colon_separated_api_key(request.headers);
  // The split may add one header but never lower the count: from the two default headers alone, 2
  // or 3 pass, while 1 or 4 abort.
  if (split.size() < request.headers.size() || split.size() > request.headers.size() + 1)
    std::abort();
  return 0;
}
