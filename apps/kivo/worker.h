#pragma once

namespace kivo::app {

// Runs `concurrency` worker processes against KIVO_BROKER_URL until SIGTERM or SIGINT.
int worker(int concurrency);

}  // namespace kivo::app
