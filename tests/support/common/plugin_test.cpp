#include "tests/support/common/plugin_test.h"

#include <functional>
#include <map>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/fastapi.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/plugin.h"
#include "platform/web/response.h"
#include "platform/web/server.h"
#include "tests/support/common/serve_routes.h"

namespace kivo::test_support {

namespace json = boost::json;

std::string Answer::detail() const {
  const json::value* d = body.is_object() ? body.as_object().if_contains("detail") : nullptr;
  return d && d->is_string() ? std::string(d->get_string()) : json::serialize(body);
}

PluginTest::PluginTest(bool can_get_integrations, std::chrono::seconds timeout)
    : host_(can_get_integrations),
      config_(std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{})),
      app_(std::make_shared<kivo::web::App>()),
      timeout_(timeout) {
  app_->set_error_handler([](std::exception_ptr error, const kivo::web::Request& request) {
    auto answer = kivo_core::map_exception(error, request.method + " " + request.path);
    auto response = kivo::web::json_response(answer.status, answer.body);
    for (auto& header : answer.headers) response.headers.push_back(header);
    return response;
  });
  kivo::web::ServerOptions options;
  options.shutdown_grace = std::chrono::milliseconds(1000);
  server_ = std::make_unique<kivo::web::Server>(app_, options);
  server_->start();
  base_url_ = "http://127.0.0.1:" + std::to_string(server_->port());
}

PluginTest::~PluginTest() = default;

kivo_core::ServiceBundle PluginTest::bundle() const {
  auto b = host_.bundle();
  b.put<kivo_core::ConfigService>(config_);
  return b;
}

void PluginTest::serve(kivo_core::Plugin& plugin, Serving how) {
  prefix_ = "/api/" + plugin.name;
  const auto router = kivo::handler::router_of(plugin);
  if (how == Serving::ROUTES) {
    mount_routes(*app_, prefix_, router->get_routes());
    return;
  }
  serving_ = std::make_unique<kivo::handler::FastApiHttpHandler>(
      app_, "/api/",
      std::make_shared<const kivo::handler::auth::ApiKeyAuthenticationSchema>(
          host_.store.verify_client_service));
  serving_->set_user_check(
      std::bind_front(&kivo::common::helper::HeaderHelper::verify_user,
                      kivo::common::helper::HeaderHelper(host_.store.client_aware_service,
                                                         host_.store.verify_token_service)));
  kivo::handler::FastApiHttpHandler::initialize_plugin(serving_.get(), plugin);
  for (const auto& r : router->get_routes()) {
    if (r.path == "/success-authorize-callback")
      serving_->add_endpoint(r.method, "/connectors/" + plugin.name + "/success-authorize-callback",
                             r.handler);
  }
}

kivo::http::Response PluginTest::send(const std::string& method, const std::string& target,
                                      const std::string& body, const TestHost::Caller* caller,
                                      kivo::http::Headers headers) const {
  kivo::http::Request request;
  request.method = method;
  request.url = target.starts_with("http") ? target : base_url_ + target;
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = timeout_;
  if (caller) {
    request.headers.emplace_back("X-Api-Key", caller->api_key);
    if (!caller->token.empty())
      request.headers.emplace_back("Authorization", "Bearer " + caller->token);
  }
  bool typed = false;  // a caller's own Content-Type (a form) wins
  for (auto& h : headers) {
    typed = typed || boost::algorithm::iequals(h.first, "content-type");
    request.headers.push_back(std::move(h));
  }
  if (!body.empty()) {
    if (!typed) request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  return kivo::http::default_client().send(request);
}

Answer PluginTest::call(const std::string& method, const std::string& path, const json::value* body,
                        const TestHost::Caller& caller, kivo::http::Headers headers) const {
  const auto response = send(method, prefix_ + path, body ? json::serialize(*body) : std::string(),
                             &caller, std::move(headers));
  return {response.status, response.body.empty() ? json::value() : response.json()};
}

Answer PluginTest::post(const std::string& path, const json::value& body,
                        const TestHost::Caller& caller, kivo::http::Headers headers) const {
  return call("POST", path, &body, caller, std::move(headers));
}

Answer PluginTest::post(const std::string& path, const json::value& body,
                        kivo::http::Headers headers) const {
  return post(path, body, host_.caller, std::move(headers));
}

Answer PluginTest::get(const std::string& path, const TestHost::Caller& caller) const {
  return call("GET", path, nullptr, caller);
}

Answer PluginTest::store(const json::value& configuration, const TestHost::Caller& caller) const {
  return post("/integrations",
              json::object{{"auth_type", "custom"}, {"configuration", configuration}}, caller);
}

Answer PluginTest::store(const json::value& configuration) const {
  return store(configuration, host_.caller);
}

kivo_core::ThirdPartyIntegrationAuth PluginTest::store_record(
    const std::string& connector, const std::string& user_identifier,
    const std::string& auth_string, std::vector<std::string> scopes,
    const TestHost::Caller* caller) const {
  const TestHost::Caller& owner = caller != nullptr ? *caller : host_.caller;
  kivo_core::ThirdPartyIntegrationAuth r;
  r.client_id = owner.client_id;
  r.user_id = owner.user_id;
  r.connector = connector;
  r.user_identifier = user_identifier;
  r.auth_string = auth_string;
  r.auth_scopes = std::move(scopes);
  return host_.store.third_party_integration_service->create_integration(r);
}

std::optional<kivo_core::ThirdPartyIntegrationAuth> PluginTest::stored_record(
    const std::string& connector, const std::string& user_identifier) const {
  return host_.store.third_party_integration_service->get_integration(
      host_.caller.client_id, host_.caller.user_id, connector, user_identifier);
}

}  // namespace kivo::test_support
