#include "apps/kivo/worker.h"

#include "apps/kivo/host.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "platform/taskq/worker.h"

namespace kivo::app {

int worker(int concurrency) {
  auto settings = load_settings();
  configure_logging(*settings.config);
  taskq::WorkerOptions options;
  options.concurrency = concurrency;
  options.defaults = background_task::task_defaults();
  const std::string data_dir = settings.data_dir;
  auto config = settings.config;
  // Each worker process builds its own connections after the fork.
  return taskq::run_worker(*config, options, [config, data_dir](const kivo_core::ConfigService&) {
    taskq::TaskServices services;
    services.config_service = config;
    services.encryption_manager = kivo_core::load_or_create_encryption_key(*config, data_dir);
    services.cache_service = kivo_core::make_cache_service(config->get_string("KIVO_CACHE_URL", "memory"));
    return services;
  });
}

}  // namespace kivo::app
