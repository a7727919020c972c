// Worker executable for the GitHub task tests:
//   github_search_worker <redis url> <key prefix> <GitHub base url> <dead-after ms>
#include <cstdlib>
#include <string>

#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/tasks/register.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/encryption.h"
#include "platform/taskq/worker.h"

// Runs one task-queue worker and returns what run_worker returns; a wrong argument count exits
// with 2. The tasks are registered and the GitHub URLs redirected before the worker starts, since
// it may pick up a task at once. The services are built in a callback that holds its own copies of
// the Redis URL and the config.
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  kivo::github::register_github_tasks();
  const std::string github = argv[3];
  kivo::github::set_github_urls(github, github + "/graphql");
  kivo_core::ConfigService config(std::map<std::string, std::string>{});
  kivo::taskq::RedisQueueOptions broker;
  broker.url = argv[1];
  broker.prefix = argv[2];
  kivo::taskq::WorkerOptions options;
  options.concurrency = 1;
  options.dead_after = std::chrono::milliseconds(std::atoll(argv[4]));
  options.heartbeat_interval = std::chrono::milliseconds(200);
  options.defaults.default_retry_delay = 0;
  const std::string url = argv[1];
  return kivo::taskq::run_worker(broker, options, [url, config] {
    kivo::taskq::TaskServices services;
    services.cache_service = kivo_core::make_cache_service(url);
    services.config_service = std::make_shared<kivo_core::ConfigService>(config);
    // The test encrypts the cached token with these same 32 bytes; with another key this process
    // could not decrypt it.
    services.encryption_manager =
        std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'));
    return services;
  });
}
