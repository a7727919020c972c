// Worker executable for the multi-process tests:
//   taskq_test_worker <redis url> <key prefix> <concurrency> <dead-after ms>
#include <cstdlib>
#include <string>

#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/taskq/worker.h"
#include "tests/platform/taskq/test_tasks.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  kivo::taskq::testing::register_test_tasks(kivo::taskq::TaskRegistry::global());
  kivo_core::ConfigService config(std::map<std::string, std::string>{});
  kivo::taskq::RedisQueueOptions broker;
  broker.url = argv[1];
  broker.prefix = argv[2];
  kivo::taskq::WorkerOptions options;
  options.concurrency = std::atoi(argv[3]);
  options.dead_after = std::chrono::milliseconds(std::atoll(argv[4]));
  options.heartbeat_interval = std::chrono::milliseconds(200);
  const std::string url = argv[1];
  return kivo::taskq::run_worker(broker, options, [url, config] {
    kivo::taskq::TaskServices services;
    services.cache_service = kivo_core::make_cache_service(url);
    services.config_service = std::make_shared<kivo_core::ConfigService>(config);
    return services;
  });
}
