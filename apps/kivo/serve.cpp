/*
 * Runs the HTTP and MCP server from start-up to shutdown. serve() checks settings and addresses,
 * opens the host services, sets up the task queue and fills the plugin registry; build_serving()
 * then constructs the plugins and attaches each to both handlers on one web app. The pages and the
 * not-found answer are added last, since they describe the plugins that were really built. After
 * that the server runs until a signal, and background deliveries are finished while the services
 * they may use are still alive. Destruction order matters throughout: whatever calls into the
 * plugins has to go before them.
 */
#include "apps/kivo/serve.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "apps/kivo/host.h"
#include "apps/kivo/plugins.h"
#include "apps/kivo/startup.h"
#include "kivo_server_plugins/acidev/plugin.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/common/remote/plugin.h"
#include "kivo_server_plugins/google/plugin.h"
#include "kivo_server_plugins/handler/api_pages.h"
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/fastapi.h"
#include "kivo_server_plugins/handler/mcp/google_sign_in.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/kivo_core/plugin.h"
#include "platform/kivo_core/users.h"
#include "platform/kivo_core/version.h"
#include "platform/log/logger.h"
#include "platform/taskq/queue.h"
#include "platform/web/server.h"

namespace kivo::app {
namespace {

using kivo::handler::FastApiHttpHandler;
using kivo::handler::HttpHandler;
using kivo::handler::mcp::McpFastApiHandler;
using kivo::handler::mcp::McpGenerator;

// Plugin routes are served at "/api/" + plugin name + route path.
constexpr const char* BASE_API_PREFIX = "/api/";
// Both the path looked for among a plugin's own routes and the end of its public address: a plugin
// named demo gets /connectors/demo/success-authorize-callback.
constexpr const char* CALLBACK_PATH = "/success-authorize-callback";

std::shared_ptr<web::App> build_app() {
  auto app = std::make_shared<web::App>();
  // An exception that reaches the app becomes a JSON answer here. The method and path, such as
  // "GET /api/demo/x", go along as the label of the failed request, and the mapped headers are
  // added to those json_response() has set.
  app->set_error_handler([](std::exception_ptr error, const web::Request& request) {
    auto answer = kivo_core::map_exception(error, request.method + " " + request.path);
    auto response = web::json_response(answer.status, answer.body);
    for (auto& header : answer.headers) response.headers.push_back(header);
    return response;
  });
  return app;
}

// A waiting request costs the touched pages of its fiber stack and its buffers, about 256 KiB
// at most: by default a quarter of the memory goes to requests in progress.
long long default_request_cap() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot tell. The fixed 4096 is what the formula below yields for 4
  // GiB.
  if (pages <= 0 || page <= 0) return 4096;
  const auto bytes = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
  // With 8 GiB, a quarter is 2 GiB, and at 256 KiB each that makes 8192 requests. The bounds take
  // over below 1 GiB (1024) and above 64 GiB (65536).
  return static_cast<long long>(
      std::clamp<unsigned long long>(bytes / 4 / (256 * 1024), 1024, 65536));
}

// Each request in progress holds descriptors (its connection, its outbound calls): the soft
// limit goes up to the hard one, before the store sizes its readers by it.
void raise_descriptor_limit() {
  rlimit limit{};
  // Nothing to do when the soft limit is already at the hard one. A limit that cannot be read or
  // raised is no error: the server goes on with what it has.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
    spdlog::info("Open-files limit raised from {} to {}", before, limit.rlim_cur);
}

web::ServerOptions server_options(const ServeOptions& options,
                                  const kivo_core::ConfigService& config) {
  web::ServerOptions server;
  server.host = options.host;
  server.port = options.port;
  // The defaults are written as shifts: 32 << 20 is 32 MiB for a body, and 16 << 10 below is 16
  // KiB for the headers.
  server.max_body_bytes = static_cast<std::size_t>(config.get_int(MAX_BODY_BYTES.name, 32 << 20));
  server.max_header_bytes =
      static_cast<std::size_t>(config.get_int(MAX_HEADER_BYTES.name, 16 << 10));
  server.io_threads = static_cast<unsigned>(config.get_int(IO_THREADS.name, 0));
  // The floor is applied after the setting is read, so 0 or a negative number would still let one
  // request run. Of the two byte budgets that follow, the one for bodies may go down to 0 and the
  // one for answers no lower than 1 MiB.
  server.max_concurrent_requests = static_cast<unsigned>(
      std::max(1LL, config.get_int(MAX_CONCURRENT_REQUESTS.name, default_request_cap())));
  server.max_body_bytes_in_flight = static_cast<std::size_t>(
      std::max(0LL, config.get_int(MAX_BODY_BYTES_IN_FLIGHT.name, 256LL << 20)));
  server.max_answer_bytes_in_flight = static_cast<std::size_t>(
      std::max(1LL << 20, config.get_int(MAX_ANSWER_BYTES_IN_FLIGHT.name, 256LL << 20)));
  server.max_unfinished_heads_per_peer =
      static_cast<unsigned>(config.get_int(MAX_UNFINISHED_HEADS_PER_PEER.name, 32));
  // Text that does not parse as a boolean leaves the access log on.
  server.access_log =
      kivo_core::parse_boolean_setting(config.get_string(ACCESS_LOG.name, ACCESS_LOG.default_value))
          .value_or(true);
  server.request_timeout = std::chrono::seconds(config.get_int(REQUEST_TIMEOUT.name, 0));
  return server;
}

// Everything that serves the plugins. Members are destroyed in reverse order: the handlers
// (which join their background work) before the plugins their endpoints call.
struct Serving {
  // Held by pointer so that a plugin keeps its address when the vector grows and when the whole
  // struct is returned; the handlers are given references to these objects.
  std::vector<std::unique_ptr<kivo_core::Plugin>> plugins;
  std::unique_ptr<McpGenerator> generator;
  std::unique_ptr<FastApiHttpHandler> http;
  std::unique_ptr<McpFastApiHandler> mcp;
};

// A remote server plugin is asked for its routes directly, before the router lookup. A plugin with
// neither yields an empty list, so callers can loop without a check.
std::vector<kivo::handler::RouteEntry> routes_of(kivo_core::Plugin& plugin) {
  if (auto* remote = dynamic_cast<kivo::common::remote::RemoteServerPlugin*>(&plugin))
    return remote->get_routes();
  if (auto router = kivo::handler::router_of(plugin)) return router->get_routes();
  return {};
}

// Start-up order: every plugin exists, then the MCP servers are generated, then both handlers
// are made and each plugin is initialised on each.
Serving build_serving(const Host& host, const std::shared_ptr<web::App>& app) {
  Serving s;
  // A copy, so that what the handler injects for plugins does not end up in the host's own bundle.
  kivo_core::ServiceBundle bundle = host.services;
  // No handler exists yet at this point, hence the typed null pointer.
  bundle.merge(HttpHandler::create_injections(static_cast<const HttpHandler*>(nullptr)));
  for (const auto& descriptor :
       kivo_core::PluginRegistry::instance().for_handler(kivo_core::handler_key<HttpHandler>())) {
    // One plugin that fails to build is logged and left out, and the others are still served.
    // Everything later works from `s.plugins`, so the failed one appears neither in the routes nor
    // on the pages.
    try {
      s.plugins.push_back(kivo_core::construct_plugin(descriptor, bundle));
    } catch (const std::exception& e) {
      spdlog::error("Plugin {} could not be built and is not served: {}", descriptor.class_name,
                    e.what());
    }
  }
  std::vector<kivo_core::Plugin*> plugins;
  for (const auto& p : s.plugins) {
    plugins.push_back(p.get());
    // Master keys act through the server's service account, when one is configured.
    if (auto* google = dynamic_cast<kivo::google::GoogleApiPlugin*>(p.get());
        google && google->use_service_account_defaults())
      spdlog::info("Plugin {} uses the Google service account for master keys", google->name);
  }

  s.generator = std::make_unique<McpGenerator>(host.cache);
  auto generated = s.generator->generate_fastmcp(plugins);

  // One schema object serves both handlers, so an API key is checked the same way over HTTP and
  // over MCP.
  auto schema = std::make_shared<const kivo::handler::auth::ApiKeyAuthenticationSchema>(
      host.store.verify_client_service);
  s.http = std::make_unique<FastApiHttpHandler>(app, BASE_API_PREFIX, schema);
  // The temporary HeaderHelper is moved into the bound function, which therefore owns it and can
  // be called long after this function has returned.
  s.http->set_user_check(
      std::bind_front(&kivo::common::helper::HeaderHelper::verify_user,
                      kivo::common::helper::HeaderHelper(host.store.client_aware_service,
                                                         host.store.verify_token_service)));
  s.mcp = std::make_unique<McpFastApiHandler>(app, generated.mcps, generated.mcp_apps,
                                              generated.oauth_app, BASE_API_PREFIX, schema,
                                              host.cache, "kivo", host.store.verify_token_service);
  for (kivo_core::Plugin* plugin : plugins) {
    FastApiHttpHandler::initialize_plugin(s.http.get(), *plugin);
    McpFastApiHandler::initialize_plugin(s.mcp.get(), *plugin);
    // The OAuth redirect URI of every integration plugin.
    for (const auto& route : routes_of(*plugin)) {
      // Only a GET route at exactly this path is published a second time, with the same handler; a
      // plugin without one gets no connector address.
      if (route.method == kivo::handler::HttpMethod::GET && route.path == CALLBACK_PATH)
        s.http->add_endpoint(route.method, "/connectors/" + plugin->name + CALLBACK_PATH,
                             route.handler, plugin->name);
    }
  }
  return s;
}

// GET /openapi.json, /docs and /: what the server serves.
void publish_pages(web::App& app, const Serving& s, const kivo_core::ConfigService& config) {
  kivo::handler::ServerSummary summary{"kivo", kivo_core::server_version(), {}};
  for (const auto& plugin : s.plugins) {
    // The cast gives null for a plugin that is no third-party integration, and such a plugin is
    // listed with no missing settings.
    const auto* integration =
        dynamic_cast<const kivo::common::ThirdPartyIntegrationPlugin*>(plugin.get());
    // For a plugin named demo the two addresses are /api/demo and /demo/mcp.
    summary.plugins.push_back(
        {plugin->name, plugin->description, plugin->version, BASE_API_PREFIX + plugin->name,
         "/" + plugin->name + "/mcp",
         integration ? integration->missing_settings() : std::vector<std::string>{}});
  }
  s.http->api_description()->set_info("kivo", kivo_core::server_version());
  // The address callers reach the server at, as the OAuth redirect URIs name it.
  s.http->api_description()->set_server(
      kivo::common::read_setting(&config, kivo::common::KIVO_API_URL));
  kivo::handler::publish_api_pages(app, s.http->api_description(), std::move(summary));
}

// While ACI.dev is off its apps are no plugins: a call to one says why instead of a bare 404.
void explain_missing_plugins(web::App& app, const Serving& s,
                             const kivo_core::ConfigService& config) {
  // With a key set, the app keeps its ordinary not-found answer.
  if (!kivo::common::read_setting(&config, kivo::acidev::AcidevServerPlugin::API_KEY).empty())
    return;
  // std::less<> lets the handler look up a string_view without building a string for each
  // unmatched request. The set is copied into the handler, which outlives this function.
  std::set<std::string, std::less<>> served;
  for (const auto& plugin : s.plugins) served.insert(plugin->name);
  app.set_not_found_handler([served](const web::Request& head) -> std::optional<web::Response> {
    std::string_view path = head.path;
    if (!path.starts_with(BASE_API_PREFIX)) return std::nullopt;
    path.remove_prefix(std::string_view(BASE_API_PREFIX).size());
    // "/api/weather/now" gives "weather", and so does "/api/weather", where find() returns npos
    // and substr() takes the rest. An empty name, or a served plugin with an unknown route, gets
    // the ordinary answer.
    const std::string_view name = path.substr(0, path.find('/'));
    if (name.empty() || served.contains(name)) return std::nullopt;
    return web::error_response(404, "Not Found: no plugin \"" + web::quoted_input(name) +
                                        "\" is served here; ACI.dev apps are served only while "
                                        "ACIDEV_API_KEY is set");
  });
}

}  // namespace

// The steps depend on each other: settings before logging, host services before the queue, and the
// complete registry before build_serving(). Start-up errors are not caught here but passed to the
// caller.
int serve(const ServeOptions& options, const std::function<void()>& register_more_plugins) {
  auto settings = load_settings();
  // The address and the broker are checked before open_host(), so a bad value stops the command
  // before the data folder or the store is touched.
  check_listen_address(options.host, options.port);
  if (const auto broker = settings.config->get_string("KIVO_BROKER_URL", ""); !broker.empty())
    check_redis("KIVO_BROKER_URL", broker);
  configure_logging(*settings.config);
  for (const auto& line : unknown_settings(*settings.config)) spdlog::warn("{}", line);
  raise_descriptor_limit();
  Host host = open_host(std::move(settings));
  const auto& config = *host.settings.config;
  host.store.db->open_readers();
  kivo::fiber::start_blocking_threads();

  // The queue takes the cache, settings and encryption manager of the host, so it can be made only
  // after open_host().
  auto queue = taskq::make_task_queue(config, {host.cache, host.settings.config, host.encryption},
                                      background_task::task_defaults());
  taskq::set_current_queue(queue);
  // rfind() with position 0 tests the prefix. An unset KIVO_CACHE_URL reads as "memory" and so
  // gives the warning too; the server starts all the same.
  if (!config.get_string("KIVO_BROKER_URL", "").empty() &&
      config.get_string("KIVO_CACHE_URL", "memory").rfind("redis://", 0) != 0)
    spdlog::warn(
        "KIVO_BROKER_URL is set but KIVO_CACHE_URL is not a redis:// URL: workers refuse to start, "
        "so background work runs inline");

  register_shipped_plugins();
  register_generated_plugins();
  // The caller's own plugins have to be declared by now, because build_serving() goes through the
  // registry once. An empty function is simply skipped.
  if (register_more_plugins) register_more_plugins();

  // Used when GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET are set.
  kivo::handler::mcp::install_google_sign_in(
      {host.cache,
       host.encryption,
       {host.store.get_user_service, host.store.create_user_service,
        host.store.create_token_service, host.encryption}});

  auto app = build_app();
  kivo::handler::mcp::set_listen_address(options.host);
  Serving serving = build_serving(host, app);
  publish_pages(*app, serving, config);
  explain_missing_plugins(*app, serving, config);
  spdlog::info("Serving {} plugins", serving.plugins.size());

  // Declared after `serving` and `app`, so it is destroyed before the handlers and plugins its
  // requests run through.
  web::Server server(app, server_options(options, config));
  server.start();
  // The port comes from the server, not from the options: with --port 0 the system picks one, and
  // it is known only after start().
  spdlog::info("kivo serve listening on http://{}:{}", options.host, server.port());
  kivo::log::buffer_lines(true);  // access lines: logging threads never wait on the file
  server.run_until_signal();
  kivo::log::buffer_lines(false);
  // Called before the locals are destroyed, while the queue, the handlers and the host services
  // still exist.
  kivo::common::callback::finish_background_deliveries();
  spdlog::info("kivo serve stopped");
  return 0;
}

}  // namespace kivo::app
