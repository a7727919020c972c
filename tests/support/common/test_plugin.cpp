/*
 * Builds a throwaway host and the plugins that run against it. TestHost opens a store in its own
 * folder and registers callers; its bundle gives plugins those services. The integration plugin
 * finds the caller from the request headers and keeps its records in the host store, except that
 * the OAuth completion takes the caller from the state made when authorization began. The remote
 * plugin fetches and runs its tools over HTTP, normally against FakeToolServer, which counts
 * fetches and records calls under one mutex so that tests can read them while the server runs.
 */
#include "tests/support/common/test_plugin.h"

#include <random>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/exception.h"
#include "platform/fiber/fiber.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo::test_support {

namespace json = boost::json;
using kivo::common::ExposedDefaultHeaders;

// ---- host -----------------------------------------------------------------------------

TestHost::TestHost(bool can_get_integrations) {
  // Two random numbers in the folder name keep hosts of parallel test processes from sharing a
  // database file.
  std::random_device rd;
  dir = std::filesystem::temp_directory_path() /
        ("kivo-common-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  kivo_core::ConfigService config(std::map<std::string, std::string>{
      {"KIVO_DATABASE_URL", "sqlite://" + (dir / "kivo.db").string()},
      {"KIVO_TOKEN_SECRET", std::string(32, 't')}});
  // The key is fixed and 32 characters long; records written through this store are read back with
  // the same manager.
  auto encryption = std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'));
  store = kivo_core::open_host_store(config, dir.string(), encryption);
  cache = kivo_core::make_memory_cache_service();
  // Comes last because add_caller works through the services of the opened store.
  caller = add_caller("client-a", can_get_integrations);
}

TestHost::~TestHost() {
  // The host lets go of the store before its folder is deleted. The error_code overload of
  // remove_all reports a failed delete without throwing, which a destructor must not do.
  store = {};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The steps depend on each other: the user is created with the new client's API key, and the token
// is issued for that user. For the name client-a the user is called client-a-user.
TestHost::Caller TestHost::add_caller(const std::string& name, bool can_get_integrations) {
  auto created = store.admin_service->create_client(name, can_get_integrations);
  auto user = store.create_user_service->create_user(created.api_key, name + "-user");
  Caller c;
  c.api_key = created.api_key;
  c.client_id = created.client.id;
  c.user_id = user.id;
  c.token = store.create_token_service->create_token(user).token;
  return c;
}

// Bundles of one host share its cache, so plugins built from separate bundles see the same
// entries, while the factory makes a new Router whenever it runs.
kivo_core::ServiceBundle TestHost::bundle() const {
  kivo_core::ServiceBundle b;
  store.put_into(b);
  b.put<kivo_core::CacheService>(cache);
  b.put_factory<kivo::handler::Router>([] { return std::make_shared<kivo::handler::Router>(); });
  return b;
}

// ---- integration plugin -----------------------------------------------------------------

void TestConfig::describe(kivo::record::Binder<TestConfig>& b) {
  // These rules are what validate applies in initialize_custom_configuration: an empty api_key is
  // refused, and org may be left out or hold up to 40 characters.
  b.name("TestConfig").description("Configuration of the test plugin.");
  b.field("api_key", &TestConfig::api_key).min_length(1).description("The key.");
  b.field("org", &TestConfig::org).max_length(40);
}

TestIntegrationPlugin::TestIntegrationPlugin(const kivo_core::ServiceBundle& services)
    : ThirdPartyIntegrationPlugin(services, {.store = true, .cache = true}) {
  name = "test_plugin";
  keep_oauth_state();
}

std::string TestIntegrationPlugin::initialize_authorization(const std::string& callback_url,
                                                            const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = context.header_helper.get_client_and_user_id_from_http_headers(headers);
  // The state carries the client and user ids because the provider's callback arrives without the
  // caller's headers; success_authorize_callback reads both ids back from it.
  const std::string state = integration_helper->create_state_hash(
      json::object{{"client_id", client->id}, {"user_id", user_id}}, callback_url);
  return "https://provider.invalid/authorize?state=" + state;
}

json::value TestIntegrationPlugin::initialize_custom_configuration(
    const json::object& configuration, const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = context.header_helper.get_client_and_user_id_from_http_headers(headers);
  // Validation throws before anything is stored, so a bad form leaves no record behind.
  const auto config = kivo::record::validate<TestConfig>(configuration);
  kivo_core::ThirdPartyIntegrationAuth record;
  record.client_id = client->id;
  record.user_id = user_id;
  record.connector = name;
  // Without an org, each configuration of a caller gets the same identifier, default-org; a test
  // that needs two records has to set org.
  record.user_identifier = config.org.value_or("default-org");
  record.auth_string = config.api_key;
  context.third_party_integration_service->create_integration(record);
  return json::object{};
}

// Expects state already resolved to the object given to create_state_hash, not the hash text. With
// code 42 it stores the identifier acct-42 with the secret secret-42 and returns acct-42. The
// parameters are saved first, so last_callback_params shows them even when the completion then
// fails.
std::string TestIntegrationPlugin::success_authorize_callback(const json::object& params) {
  {
    std::lock_guard lock(mutex_);
    last_params_ = params;
  }
  const auto& state = params.at("state").as_object();
  const std::string code(params.at("code").as_string());
  if (code == "boom") throw std::runtime_error("provider refused the code");
  kivo_core::ThirdPartyIntegrationAuth record;
  record.client_id = std::string(state.at("client_id").as_string());
  record.user_id = std::string(state.at("user_id").as_string());
  record.connector = name;
  record.user_identifier = "acct-" + code;
  record.auth_string = "secret-" + code;
  context.third_party_integration_service->create_integration(record);
  // The same record a second time, so that the host's duplicate error leaves this method after the
  // first copy was stored.
  if (code == "dup") context.third_party_integration_service->create_integration(record);
  // For the code empty, the record acct-empty is in the store although the caller is told an empty
  // identifier.
  return code == "empty" ? "" : record.user_identifier;
}

void TestIntegrationPlugin::remove_integration(const std::string& user_identifier,
                                               const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = context.header_helper.get_client_and_user_id_from_http_headers(headers);
  // The record itself is not used; an exception from this lookup leaves the method before the
  // delete.
  integration_helper->get_integration_by_name(user_identifier, client->id, user_id);
  context.third_party_integration_service->delete_integration(client->id, user_id, name,
                                                              user_identifier);
}

bool TestIntegrationPlugin::user_has_integration(const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = context.header_helper.get_client_and_user_id_from_http_headers(headers);
  return context.third_party_integration_service->has_integration(client->id, user_id, name);
}

void TestIntegrationPlugin::select_integration(const std::string& user_identifier,
                                               const ExposedDefaultHeaders& headers) {
  auto [client, user_id] = context.header_helper.get_client_and_user_id_from_http_headers(headers);
  // As in remove_integration, the lookup runs for its failure: if it throws, the selection stays
  // as it was.
  integration_helper->get_integration_by_name(user_identifier, client->id, user_id);
  context.third_party_integration_service->set_selected_integration(client->id, user_id, name,
                                                                    user_identifier);
}

json::value TestIntegrationPlugin::get_integration(const std::string& user_identifier,
                                                   const ExposedDefaultHeaders& headers) {
  // Tested before the headers are read, so the expired case needs neither a valid caller nor a
  // stored record.
  if (user_identifier == "expired")
    throw kivo::common::ExpiredTokenError("token has expired (exp claim)");
  auto [client, user_id] = context.header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto record =
      integration_helper->get_integration_by_name(user_identifier, client->id, user_id);
  return json::object{{"user_identifier", record.user_identifier},
                      {"connector", record.connector},
                      {"auth_string", record.auth_string}};
}

kivo::common::auth::PluginAuthenticationSchemeResponse
TestIntegrationPlugin::available_auth_schemes() const {
  return kivo::common::auth::PluginAuthenticationSchemeResponse(
      {kivo::common::auth::CustomAuthenticationScheme::of<TestConfig>(),
       kivo::common::auth::OAuth2AuthenticationScheme()});
}

json::object TestIntegrationPlugin::last_callback_params() const {
  // Returns a copy made under the lock, since a callback may replace the parameters on a server
  // thread.
  std::lock_guard lock(mutex_);
  return last_params_;
}

// ---- fake tool server -------------------------------------------------------------------

FakeToolServer::FakeToolServer(json::object tools) : tools_(std::move(tools)) {
  // Routes are in place before the server starts. The handlers capture this and run on the
  // server's side, which is why shared fields are touched only under mutex_.
  app_ = std::make_shared<kivo::web::App>();
  app_->route("GET", "/tools", [this](kivo::web::Request&) {
    std::lock_guard lock(mutex_);
    // Counted before the failure switch is looked at, so fetches() includes the ones answered with
    // 503.
    ++fetches_;
    if (fail_fetch_) return kivo::web::error_response(503, "down");
    return kivo::web::json_response(200, tools_);
  });
  app_->route("POST", "/execute/{name}", [this](kivo::web::Request& req) {
    // Parsed outside the lock; a body that is not JSON throws here and leaves no entry in calls_.
    json::value arguments = json::parse(req.body);
    const std::string tool = req.path_params.at("name");
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({tool, arguments, req.header("X-Caller-Key").value_or("")});
    }
    return kivo::web::json_response(200, json::object{{"tool", tool}, {"arguments", arguments}});
  });
  kivo::web::ServerOptions options;
  options.shutdown_grace = std::chrono::milliseconds(1000);
  server_ = std::make_unique<kivo::web::Server>(app_, options);
  server_->start();
}

// Stops the server while the other members still exist, because its handlers use the mutex, the
// tools and the call list.
FakeToolServer::~FakeToolServer() { server_->stop(); }

std::string FakeToolServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::vector<FakeToolServer::Call> FakeToolServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeToolServer::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

void FakeToolServer::set_tools(json::object tools) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
}

void FakeToolServer::set_fail_fetch(bool fail) {
  std::lock_guard lock(mutex_);
  fail_fetch_ = fail;
}

// ---- remote plugin ----------------------------------------------------------------------

TestRemotePlugin::TestRemotePlugin(const kivo_core::ServiceBundle& services,
                                   std::string tool_server_url)
    : RemoteServerPlugin(services) {
  name = "test_remote";
  base_url = std::move(tool_server_url);
}

// A load still in progress may call _fetch_tools, and this class's override is gone once its
// destructor has finished, so the wait belongs here and not in a base class.
TestRemotePlugin::~TestRemotePlugin() { wait_for_background_load(); }

namespace {
// One request with short limits, 2 seconds to connect and 5 as the timeout, so a stuck server
// fails a test soon. Content-Type is added only when there is a body.
kivo::http::Response call(const std::string& method, const std::string& url, std::string body = {},
                          kivo::http::Headers headers = {}) {
  kivo::http::Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.headers = std::move(headers);
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.connect_timeout = std::chrono::milliseconds(2000);
  r.timeout = std::chrono::milliseconds(5000);
  return kivo::http::default_client().send(r);
}
}  // namespace

json::object TestRemotePlugin::_fetch_tools() {
  // The flag is only ever raised, so one fetch on a plain thread stays visible after later fetches
  // on fibers.
  if (!kivo::fiber::in_fiber()) fetched_outside_fibers = true;
  auto response = call("GET", base_url + "/tools");
  if (response.status != 200)
    throw std::runtime_error("tool server answered " + std::to_string(response.status));
  // Deeper than the parser's default, so that a too-deep schema fails its own tool only.
  json::parse_options options;
  options.max_depth = 1024;
  // as_object throws when the answer is valid JSON but not an object, so the load fails as it does
  // for a bad status.
  return json::parse(response.body, {}, options).as_object();
}

json::value TestRemotePlugin::execute_tool(const std::string& tool_name,
                                           const json::object& arguments,
                                           const std::optional<ExposedDefaultHeaders>& headers) {
  kivo::http::Headers forwarded;
  // Without headers the field is not sent at all, and the fake server then records an empty caller
  // key.
  if (headers) forwarded.emplace_back("X-Caller-Key", headers->x_api_key);
  // Empty arguments serialize to {}, which is not an empty body, so a tool call carries the JSON
  // content type in that case too.
  return call("POST", base_url + "/execute/" + tool_name, json::serialize(arguments),
              std::move(forwarded))
      .json();
}

json::value TestRemotePlugin::get_integration(const std::string& user_identifier,
                                              const ExposedDefaultHeaders&) {
  // This plugin keeps no records, so any identifier counts as missing.
  throw kivo::common::IntegrationDoesNotExistException(name, user_identifier);
}

}  // namespace kivo::test_support
