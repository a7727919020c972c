#pragma once
// Starts and stops the test worker executable.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/taskq/executor.h"
#include "tests/support/process.h"

namespace kivo::taskq::testing {

using kivo::test_support::eventually;
using kivo::test_support::spawn;
using kivo::test_support::wait_exit;

inline std::string test_redis_url() {
  const char* url = std::getenv("KIVO_TEST_REDIS_URL");
  return url ? url : "";
}

inline std::string fresh_prefix() { return "kivo:test:" + detail::new_task_id(); }

inline pid_t start_worker(const std::string& url, const std::string& prefix, int concurrency,
                          int dead_after_ms = 10000, const std::string& log_path = "") {
  return spawn(
      {TASKQ_TEST_WORKER, url, prefix, std::to_string(concurrency), std::to_string(dead_after_ms)},
      {}, log_path);
}

inline int stop_worker(pid_t pid) {
  kill(pid, SIGTERM);
  int code = wait_exit(pid);
  if (code == -1) {
    kill(pid, SIGKILL);
    wait_exit(pid);
  }
  return code;
}

}  // namespace kivo::taskq::testing
