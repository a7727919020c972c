#include "tests/support/common/plugin_server.h"

#include <boost/json/serialize.hpp>

#include "platform/web/server.h"
#include "tests/support/common/serve_routes.h"

namespace kivo::test_support {

namespace json = boost::json;

std::string Answer::detail() const {
  const json::value* d = body.is_object() ? body.as_object().if_contains("detail") : nullptr;
  return d && d->is_string() ? std::string(d->get_string()) : json::serialize(body);
}

PluginServer::PluginServer(std::string prefix, const std::vector<kivo::handler::RouteEntry>& routes,
                           std::chrono::seconds timeout)
    : prefix_(std::move(prefix)), timeout_(timeout) {
  auto app = std::make_shared<kivo::web::App>();
  mount_routes(*app, prefix_, routes);
  server_ = std::make_unique<kivo::web::Server>(app, kivo::web::ServerOptions{});
  server_->start();
}

PluginServer::~PluginServer() = default;

std::uint16_t PluginServer::port() const { return server_->port(); }

Answer PluginServer::call(const std::string& method, const std::string& path, const json::value* body,
                          const TestHost::Caller& caller, kivo::http::Headers headers) const {
  kivo::http::Request request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + prefix_ + path;
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = timeout_;
  request.headers = std::move(headers);
  request.headers.emplace_back("X-Api-Key", caller.api_key);
  if (!caller.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + caller.token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::serialize(*body);
  }
  const auto response = kivo::http::default_client().send(request);
  return {response.status, response.body.empty() ? json::value() : response.json()};
}

}  // namespace kivo::test_support
