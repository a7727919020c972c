#pragma once
// The process's way into fibers: commands, worker processes and tests run their work through
// run(), so every wait below them is made in a fiber. Also the count of the process's forks.
#include <atomic>
#include <cstddef>
#include <functional>
#include <type_traits>

#include "platform/fiber/fiber.h"

namespace kivo::fiber {

namespace detail {
void run(const std::function<void()>& fn, std::size_t stack_bytes);
}  // namespace detail

// For work written for a process's main thread (commands, worker processes, tests): only the
// pages used cost memory.
inline constexpr std::size_t MAIN_STACK_BYTES = std::size_t(8) << 20;

// Runs `fn` as a fiber on an io_context of its own, run by the calling thread until `fn` ends
// (with the fibers it started there that still have work); returns its result or rethrows its
// exception. The fiber starts with the thread's local slots. In a fiber, `fn` just runs there.
template <class F>
std::invoke_result_t<F&> run(F&& fn, std::size_t stack_bytes = DEFAULT_STACK_BYTES) {
  if (in_fiber()) return fn();
  return detail::keeping_result(
      fn, [stack_bytes](const std::function<void()>& call) { detail::run(call, stack_bytes); });
}

// Bumped in the child after each fork(): what belongs to the parent's threads and loops (which
// the child does not have) is told apart by the generation it was made in.
unsigned fork_generation() noexcept;

// The process's one `T`, made at the first call as `T(generation)`. A forked child has none of
// the parent's threads and may have inherited its locks held: it makes one of its own and leaves
// the parent's. `T` keeps the generation it was made in as `generation`, and its constructor
// starts no thread, so one made in a race and dropped costs nothing.
template <class T>
T& process_own() {
  struct Holder {
    std::atomic<T*> made{nullptr};
    ~Holder() {
      T* t = made.load();
      if (t != nullptr && t->generation == fork_generation()) delete t;
    }
  };
  static Holder holder;
  const unsigned generation = fork_generation();
  T* t = holder.made.load(std::memory_order_acquire);
  while (t == nullptr || t->generation != generation) {
    auto* fresh = new T(generation);
    if (holder.made.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
  return *t;
}

}  // namespace kivo::fiber
