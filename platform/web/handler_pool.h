#pragma once
// Threads that run request handlers. Handlers block on their drivers (databases, outbound
// HTTP), so a waiting request holds a thread: threads start on demand up to a cap, with
// small explicit stacks; a warm minimum stays, the others retire after an idle while. Threads
// are started by a starter thread of the pool, so submit() never waits for one to start.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace kivo::web {

struct HandlerPoolOptions {
  unsigned min_threads = 16;    // started at once and kept while idle (at least 1)
  unsigned max_threads = 4096;  // beyond it, tasks wait for a free thread
  std::size_t stack_bytes = std::size_t(1) << 20;
  std::chrono::milliseconds idle_retire{60'000};
};

class HandlerPool {
 public:
  explicit HandlerPool(HandlerPoolOptions options);
  ~HandlerPool();  // shutdown()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `task` on a pool thread: an idle one, else a new one while under the cap. Returns
  // at once. An exception escaping `task` is logged and dropped.
  void submit(std::function<void()> task);
  // Runs what is queued, then ends and joins every thread. Idempotent.
  void shutdown();

  unsigned threads() const;  // live threads
  unsigned peak_threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread starter_;
};

}  // namespace kivo::web
