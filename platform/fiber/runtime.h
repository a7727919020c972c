#pragma once
// What the parts of the fiber runtime share: the record of a fiber, switching in and out of it,
// and the stacks fibers run on.
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <functional>

#include "platform/fiber/fiber.h"

namespace kivo::fiber {

// The C++ runtime's per-thread exception state: a fiber suspended inside a catch block keeps
// its caught exception to itself.
struct EhGlobals {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

struct Fiber {
  boost::context::fiber self;  // the fiber while it is suspended
  boost::context::fiber back;  // the loop that resumed it, while it runs
  boost::asio::io_context* context = nullptr;
  std::function<void()> fn;
  void (*call)(void*) = nullptr;  // instead of `fn`, with its argument
  void* arg = nullptr;
  void* locals[LOCAL_SLOTS] = {};
  EhGlobals eh;
};

namespace detail {

// Stacks mapped at once in the process, in use or kept for reuse, at most: each is two of the
// kernel's limited count of mappings (vm.max_map_count), beside every other mapping. A stack
// beyond it is not mapped: the fiber's start fails.
std::size_t stack_budget() noexcept;

extern constinit thread_local Fiber* current;
extern constinit thread_local void* thread_locals[LOCAL_SLOTS];

// On the fiber's own thread, from its loop (never from inside a fiber).
void switch_in(Fiber* f);
// From inside the running fiber: back to its loop until something switches it in again.
void suspend();
// From any thread: the fiber's loop switches it in.
void post_resume(Fiber* f);

// Storage of the loop operations a wait starts (its timer, its resumption): blocks kept per
// thread and reused, so that waits in a steady state allocate nothing.
void* op_allocate(std::size_t bytes);
void op_free(void* p, std::size_t bytes) noexcept;

template <class T>
struct OpAllocator {
  using value_type = T;
  OpAllocator() = default;
  template <class U>
  OpAllocator(const OpAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(op_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { op_free(p, n * sizeof(T)); }
  friend bool operator==(const OpAllocator&, const OpAllocator&) noexcept { return true; }
};

template <class Handler>
auto with_op_storage(Handler&& handler) {
  return boost::asio::bind_allocator(OpAllocator<void>(), std::forward<Handler>(handler));
}

// Stacks with a guard page below them, reused on the thread that returned them.
class PooledStack {
 public:
  explicit PooledStack(std::size_t bytes);
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sc) noexcept;

 private:
  std::size_t bytes_;
};

}  // namespace detail
}  // namespace kivo::fiber
