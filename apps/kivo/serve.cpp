#include "apps/kivo/serve.h"

#include <spdlog/spdlog.h>

#include "apps/kivo/host.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/taskq/queue.h"
#include "platform/web/server.h"

namespace kivo::app {
namespace {

std::shared_ptr<web::App> build_app() {
  auto app = std::make_shared<web::App>();
  app->set_error_handler([](std::exception_ptr error, const web::Request& request) {
    auto answer = kivo_core::map_exception(error, request.method + " " + request.path);
    auto response = web::json_response(answer.status, answer.body);
    for (auto& header : answer.headers) response.headers.push_back(header);
    return response;
  });
  return app;
}

web::ServerOptions server_options(const ServeOptions& options, const kivo_core::ConfigService& config) {
  web::ServerOptions server;
  server.host = options.host;
  server.port = options.port;
  server.max_body_bytes = static_cast<std::size_t>(config.get_int("KIVO_MAX_BODY_BYTES", 32 << 20));
  server.max_header_bytes = static_cast<std::size_t>(config.get_int("KIVO_MAX_HEADER_BYTES", 16 << 10));
  server.worker_threads = static_cast<unsigned>(config.get_int("KIVO_WORKER_THREADS", 16));
  return server;
}

}  // namespace

int serve(const ServeOptions& options) {
  auto settings = load_settings();
  configure_logging(*settings.config);
  Host host = open_host(std::move(settings));
  const auto& config = *host.settings.config;

  auto queue = taskq::make_task_queue(config, {host.cache, host.settings.config, host.encryption},
                                     background_task::task_defaults());
  taskq::set_current_queue(queue);

  auto app = build_app();
  web::Server server(app, server_options(options, config));
  server.start();
  spdlog::info("kivo serve listening on http://{}:{}", options.host, server.port());
  server.run_until_signal();
  spdlog::info("kivo serve stopped");
  return 0;
}

}  // namespace kivo::app
