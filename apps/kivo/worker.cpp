#include "apps/kivo/worker.h"

#include <spdlog/spdlog.h>

#include "apps/kivo/host.h"
#include "apps/kivo/plugins.h"
#include "apps/kivo/startup.h"
#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/callback.h"
#include "platform/fiber/run.h"
#include "platform/taskq/worker.h"

namespace kivo::app {

int worker(int concurrency, const std::function<void()>& register_more_tasks) {
  auto settings = load_settings();
  configure_logging(*settings.config);
  for (const auto& line : unknown_settings(*settings.config)) spdlog::warn("{}", line);
  auto config = settings.config;
  // Tasks read what the web process parked in the cache: an in-memory cache of its own would
  // never hold it.
  const std::string cache_url = config->get_string("KIVO_CACHE_URL", "memory");
  if (!cache_url.starts_with("redis://"))
    throw StartupError(EXIT_BAD_SETTING,
                       "KIVO_CACHE_URL=\"" + cache_url +
                           "\" is not accepted by kivo worker: expected the redis:// URL of the "
                           "cache it shares with kivo serve");
  const std::string broker_url = config->get_string("KIVO_BROKER_URL", "");
  if (broker_url.empty())
    throw StartupError(EXIT_BAD_SETTING,
                       "KIVO_BROKER_URL is not set: kivo worker needs the redis:// URL of the task "
                       "queue broker");
  // In a fiber that ends before the fork: the worker processes inherit no loop of it.
  kivo::fiber::run([&] {
    check_redis("KIVO_CACHE_URL", cache_url);
    check_redis("KIVO_BROKER_URL", broker_url);
  });
  // Loaded once, before the fork, so every worker process decrypts with the same key.
  auto encryption = load_encryption_key(settings);
  register_shipped_plugins();
  if (register_more_tasks) register_more_tasks();
  std::string names;
  for (const auto& name : taskq::TaskRegistry::global().names())
    names += (names.empty() ? "" : ", ") + name;
  spdlog::info("Tasks: {}", names.empty() ? "none" : names);

  taskq::WorkerOptions options;
  options.concurrency = concurrency;
  options.defaults = background_task::task_defaults();
  // Callback deliveries wait on peers that callers name: they get processes of their own, one
  // per four task processes, so they never hold the ones that run the other tasks; each of
  // those runs many deliveries at once.
  options.lanes = {{std::string(common::callback::CALLBACK_QUEUE), (concurrency + 3) / 4}};
  // Deliveries run on a loop of their own in each process; its wait at the end is bounded.
  options.on_stop = [] { common::callback::finish_background_deliveries(); };
  // Each worker process opens its own cache connections after the fork.
  return taskq::run_worker(taskq::redis_queue_options(*config), options,
                           [config, encryption, cache_url] {
                             taskq::TaskServices services;
                             services.config_service = config;
                             services.encryption_manager = encryption;
                             services.cache_service = kivo_core::make_cache_service(cache_url);
                             return services;
                           });
}

}  // namespace kivo::app
