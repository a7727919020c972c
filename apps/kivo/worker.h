#pragma once
#include <functional>

namespace kivo::app {

// Runs `concurrency` worker processes against KIVO_BROKER_URL until SIGTERM or SIGINT; returns the
// process exit status. Runs the tasks of the shipped plugins and whatever `register_more_tasks`
// registers (test hosts).
int worker(int concurrency, const std::function<void()>& register_more_tasks = {});

}  // namespace kivo::app
