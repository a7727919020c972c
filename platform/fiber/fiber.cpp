// Fibers: starting one on a loop, switching between a fiber and its loop, and what belongs to
// the running fiber (its local slots, its exception state).
#include "platform/fiber/fiber.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/fiber/runtime.h"

namespace kivo::fiber {

namespace ctx = boost::context;
namespace asio = boost::asio;

namespace {

// 0: as many as stacks may be mapped (detail::stack_budget()); a lower bound is for tests.
std::atomic<std::size_t> budget{0};
// Changed at each fiber's start and end on every loop: on a cache line of its own.
alignas(64) std::atomic<std::size_t> live{0};

}  // namespace

namespace detail {

constinit thread_local Fiber* current = nullptr;
constinit thread_local void* thread_locals[LOCAL_SLOTS] = {};

namespace {

constexpr std::size_t OP_BLOCK_BYTES = 256;
constexpr std::size_t OP_BLOCKS_PER_THREAD = 4096;

struct OpCache;
// A block starts with the cache of the thread that made it while in use, with the next block
// while cached. An operation posted from another thread is freed on the thread that runs it:
// kept there, blocks would pile up in the caches of threads that are mostly posted to (the loops
// a blocking call or a wake-up from elsewhere resumes), up to the bound each.
struct alignas(std::max_align_t) OpHeader {
  union {
    OpCache* owner;
    OpHeader* next;
  };
};
// Trivially destructible, so that operations freed during the thread's exit still find it.
struct OpCache {
  OpHeader* head = nullptr;
  std::size_t count = 0;
  bool closed = false;
};
constinit thread_local OpCache op_cache;
struct OpCacheCloser {
  ~OpCacheCloser() {
    while (OpHeader* b = op_cache.head) {
      op_cache.head = b->next;
      ::operator delete(b);
    }
    op_cache.count = 0;
    op_cache.closed = true;
  }
};
thread_local OpCacheCloser op_cache_closer;

EhGlobals& eh_globals() { return *reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

// Ends a fiber's record, made in the operations' storage (make_fiber).
void end_record(Fiber* f) noexcept {
  f->~Fiber();
  op_free(f, sizeof(Fiber));
}
}  // namespace

void* op_allocate(std::size_t bytes) {
  if (bytes > OP_BLOCK_BYTES) return ::operator new(bytes);
  OpHeader* block = op_cache.head;
  if (block != nullptr) {
    op_cache.head = block->next;
    --op_cache.count;
  } else {
    (void)&op_cache_closer;  // makes the thread's closer
    block = static_cast<OpHeader*>(::operator new(sizeof(OpHeader) + OP_BLOCK_BYTES));
  }
  block->owner = &op_cache;
  return block + 1;
}

void op_free(void* p, std::size_t bytes) noexcept {
  if (bytes > OP_BLOCK_BYTES) {
    ::operator delete(p);
    return;
  }
  OpHeader* block = static_cast<OpHeader*>(p) - 1;
  if (block->owner != &op_cache || op_cache.closed || op_cache.count >= OP_BLOCKS_PER_THREAD) {
    ::operator delete(block);
    return;
  }
  block->next = op_cache.head;
  op_cache.head = block;
  ++op_cache.count;
}

void switch_in(Fiber* f) {
  Fiber* const outer = current;  // a loop may itself run in a fiber
  current = f;
  std::swap(eh_globals(), f->eh);
  f->self = std::move(f->self).resume();
  std::swap(eh_globals(), f->eh);
  current = outer;
  if (!f->self) {
    end_record(f);
    live.fetch_sub(1, std::memory_order_relaxed);
  }
}

void suspend() {
  Fiber* f = current;
  f->back = std::move(f->back).resume();
}

void post_resume(Fiber* f) {
  asio::post(*f->context, with_op_storage([f] { switch_in(f); }));
}

}  // namespace detail

namespace {

// A fiber for `context`, not yet run; its work is set by the caller.
Fiber* make_fiber(asio::io_context& context, std::size_t stack_bytes) {
  if (live.fetch_add(1, std::memory_order_relaxed) >= fiber_budget()) {
    live.fetch_sub(1, std::memory_order_relaxed);
    throw NoRoom("No room for another fiber: " + std::to_string(fiber_budget()) +
                 " are running, the most this process keeps");
  }
  // The record is a block of the operations' storage: kept for reuse as theirs are.
  Fiber* f = new (detail::op_allocate(sizeof(Fiber))) Fiber();
  f->context = &context;
  try {
    f->self = ctx::fiber(std::allocator_arg, detail::PooledStack(stack_bytes),
                         [f](ctx::fiber&& back) noexcept {
                           f->back = std::move(back);
                           if (f->call != nullptr) {
                             f->call(f->arg);
                           } else {
                             f->fn();
                             f->fn = nullptr;
                           }
                           return std::move(f->back);
                         });
  } catch (const std::bad_alloc&) {
    detail::end_record(f);
    live.fetch_sub(1, std::memory_order_relaxed);
    throw NoRoom("No room for another fiber: no stack can be mapped (the process's maps are at " +
                 std::to_string(detail::stack_budget()) + " stacks, or memory is short)");
  }
  return f;
}

}  // namespace

void start(asio::io_context& context, std::function<void()> fn, std::size_t stack_bytes) {
  Fiber* started = make_fiber(context, stack_bytes);
  started->fn = std::move(fn);
  asio::post(context, [started] { detail::switch_in(started); });
}

void start_now(asio::io_context& context, void (*call)(void*), void* arg, std::size_t stack_bytes) {
  Fiber* started = make_fiber(context, stack_bytes);
  started->call = call;
  started->arg = arg;
  if (in_fiber() || !context.get_executor().running_in_this_thread()) {
    asio::post(context, [started] { detail::switch_in(started); });
    return;
  }
  detail::switch_in(started);
}

std::size_t fiber_budget() noexcept {
  const std::size_t set = budget.load(std::memory_order_relaxed);
  return set != 0 ? set : detail::stack_budget();
}
void set_fiber_budget(std::size_t fibers) noexcept {
  budget.store(fibers, std::memory_order_relaxed);
}
std::size_t live_fibers() noexcept { return live.load(std::memory_order_relaxed); }

bool in_fiber() noexcept { return detail::current != nullptr; }

asio::io_context* current_context() noexcept {
  return detail::current != nullptr ? detail::current->context : nullptr;
}

void*& local_slot(std::size_t index) noexcept {
  return detail::current != nullptr ? detail::current->locals[index] : detail::thread_locals[index];
}

}  // namespace kivo::fiber
