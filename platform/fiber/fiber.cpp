// Fibers: starting one on a loop, switching between a fiber and its loop, and what belongs to
// the running fiber (its local slots, its exception state).
#include "platform/fiber/fiber.h"

#include <cxxabi.h>

#include <utility>

#include <boost/asio/post.hpp>

#include "platform/fiber/runtime.h"

namespace kivo::fiber {

namespace ctx = boost::context;
namespace asio = boost::asio;

namespace detail {

constinit thread_local Fiber* current = nullptr;
constinit thread_local void* thread_locals[LOCAL_SLOTS] = {};

namespace {

constexpr std::size_t OP_BLOCK_BYTES = 256;
constexpr std::size_t OP_BLOCKS_PER_THREAD = 4096;

struct OpBlock {
  OpBlock* next;
};
// Trivially destructible, so that operations freed during the thread's exit still find it.
struct OpCache {
  OpBlock* head = nullptr;
  std::size_t count = 0;
  bool closed = false;
};
constinit thread_local OpCache op_cache;
struct OpCacheCloser {
  ~OpCacheCloser() {
    while (OpBlock* b = op_cache.head) {
      op_cache.head = b->next;
      ::operator delete(b);
    }
    op_cache.count = 0;
    op_cache.closed = true;
  }
};
thread_local OpCacheCloser op_cache_closer;

EhGlobals& eh_globals() { return *reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }
}  // namespace

void* op_allocate(std::size_t bytes) {
  if (bytes > OP_BLOCK_BYTES) return ::operator new(bytes);
  if (OpBlock* b = op_cache.head) {
    op_cache.head = b->next;
    --op_cache.count;
    return b;
  }
  (void)&op_cache_closer;  // makes the thread's closer
  return ::operator new(OP_BLOCK_BYTES);
}

void op_free(void* p, std::size_t bytes) noexcept {
  if (bytes > OP_BLOCK_BYTES || op_cache.closed || op_cache.count >= OP_BLOCKS_PER_THREAD) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<OpBlock*>(p);
  b->next = op_cache.head;
  op_cache.head = b;
  ++op_cache.count;
}

void switch_in(Fiber* f) {
  Fiber* const outer = current;  // a loop may itself run in a fiber
  current = f;
  std::swap(eh_globals(), f->eh);
  f->self = std::move(f->self).resume();
  std::swap(eh_globals(), f->eh);
  current = outer;
  if (!f->self) delete f;
}

void suspend() {
  Fiber* f = current;
  f->back = std::move(f->back).resume();
}

void post_resume(Fiber* f) {
  asio::post(*f->context, with_op_storage([f] { switch_in(f); }));
}

}  // namespace detail

void start(asio::io_context& context, std::function<void()> fn, std::size_t stack_bytes) {
  auto* f = new Fiber;
  f->context = &context;
  f->fn = std::move(fn);
  f->stack_bytes = stack_bytes;
  // Made on the fiber's thread, so its stack comes from and goes back to that thread's cache.
  asio::post(context, [f] {
    f->self = ctx::fiber(std::allocator_arg, detail::PooledStack(f->stack_bytes),
                         [f](ctx::fiber&& back) noexcept {
                           f->back = std::move(back);
                           f->fn();
                           f->fn = nullptr;
                           return std::move(f->back);
                         });
    detail::switch_in(f);
  });
}

bool in_fiber() noexcept { return detail::current != nullptr; }

asio::io_context* current_context() noexcept {
  return detail::current != nullptr ? detail::current->context : nullptr;
}

void*& local_slot(std::size_t index) noexcept {
  return detail::current != nullptr ? detail::current->locals[index] : detail::thread_locals[index];
}

}  // namespace kivo::fiber
