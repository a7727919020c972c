// Fiber stacks: mapped with a guard page, kept per thread for reuse, their deep pages given back
// to the system when a fiber went deep.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/fiber/runtime.h"

namespace kivo::fiber::detail {

namespace ctx = boost::context;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t STACK_FACTOR = 4;  // instrumented frames are several times larger
constexpr bool TRACK_DEPTH = false;      // a finished fiber's frames may still be poisoned
#else
constexpr std::size_t STACK_FACTOR = 1;
constexpr bool TRACK_DEPTH = true;
#endif
// A returned stack keeps this much of its top mapped; deeper pages go back to the system.
constexpr std::size_t KEPT_STACK_BYTES = 128 * 1024;
// Giving pages back costs a TLB flush on every core running the process, and most fibers never
// reach the deeper pages: a mark at the lowest word of the kept top tells whether one did. A
// stack whose mark stands is still trimmed every TRIM_EVERY returns, in case a frame passed over
// the mark without writing it.
constexpr std::uint64_t DEPTH_MARK = 0x6b69766f66696265;
constexpr std::uint64_t TRIM_EVERY = 32;
constexpr std::size_t POOLED_STACKS_PER_THREAD = 1024;
std::atomic<std::size_t> mapped_stacks{0};

// Mappings left to everything but fiber stacks: libraries, heaps, threads' stacks.
constexpr std::size_t OTHER_MAPPINGS = 8192;
constexpr std::size_t MIN_STACKS = 256;

std::size_t stacks_under_map_count() {
  std::size_t maps = 65530;  // the kernel's default
  if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long long read = 0;
    if (std::fscanf(f, "%llu", &read) == 1 && read > 0) maps = static_cast<std::size_t>(read);
    std::fclose(f);
  }
  return std::max(MIN_STACKS, maps > OTHER_MAPPINGS ? (maps - OTHER_MAPPINGS) / 2 : 0);
}

void unmap(void* base, std::size_t bytes) noexcept {
  ::munmap(base, bytes);
  mapped_stacks.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// A fiber ends on the thread it ran on, so its stack goes back to that thread's cache. Trivially
// destructible, so that fibers made or ended during the thread's exit (a wait at exit runs in
// a fiber of its own) still find it: closed, it keeps nothing.
struct Stack {
  void* base;
  std::size_t bytes;  // usable, above the guard page
};
struct StackCache {
  std::vector<Stack>* free = nullptr;
  bool closed = false;
};
constinit thread_local StackCache stack_cache;
struct StackCacheCloser {
  ~StackCacheCloser() {
    if (stack_cache.free == nullptr) return;
    for (const Stack& s : *stack_cache.free) unmap(s.base, s.bytes + page_size());
    delete std::exchange(stack_cache.free, nullptr);
    stack_cache.closed = true;
  }
};
thread_local StackCacheCloser stack_cache_closer;

// The calling thread's cache; null once the thread is exiting.
std::vector<Stack>* thread_stacks() {
  if (stack_cache.free == nullptr && !stack_cache.closed) {
    (void)&stack_cache_closer;  // made with the cache, destroyed before the thread ends
    stack_cache.free = new std::vector<Stack>;
  }
  return stack_cache.free;
}

// At a returned stack's mark: true when the deeper pages need no trim this time. The word
// above the mark counts the returns since the last trim.
bool shallow(char* mark) {
  if (!TRACK_DEPTH) return false;
  std::uint64_t words[2];
  std::memcpy(words, mark, sizeof words);
  const bool keep = words[0] == DEPTH_MARK && words[1] + 1 < TRIM_EVERY;
  words[1] = keep ? words[1] + 1 : 0;
  std::memcpy(mark + sizeof(std::uint64_t), &words[1], sizeof words[1]);
  return keep;
}

}  // namespace

std::size_t stack_budget() noexcept {
  static const std::size_t budget = stacks_under_map_count();
  return budget;
}

PooledStack::PooledStack(std::size_t bytes) {
  const std::size_t page = page_size();
  bytes_ = (std::max(bytes, std::size_t(64 * 1024)) * STACK_FACTOR + page - 1) / page * page;
}

ctx::stack_context PooledStack::allocate() {
  void* base = nullptr;
  if (std::vector<Stack>* cache = thread_stacks()) {
    for (std::size_t i = cache->size(); i-- > 0;) {
      if ((*cache)[i].bytes != bytes_) continue;
      base = (*cache)[i].base;
      (*cache)[i] = cache->back();
      cache->pop_back();
      break;
    }
  }
  if (base == nullptr) {
    if (mapped_stacks.fetch_add(1, std::memory_order_relaxed) >= stack_budget()) {
      mapped_stacks.fetch_sub(1, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
    base = ::mmap(nullptr, bytes_ + page_size(), PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
      mapped_stacks.fetch_sub(1, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
    if (::mprotect(base, page_size(), PROT_NONE) != 0) {
      unmap(base, bytes_ + page_size());
      throw std::bad_alloc();
    }
  }
  ctx::stack_context sc;
  sc.size = bytes_;
  sc.sp = static_cast<char*>(base) + page_size() + bytes_;
  if (TRACK_DEPTH && bytes_ > KEPT_STACK_BYTES)
    std::memcpy(static_cast<char*>(sc.sp) - KEPT_STACK_BYTES, &DEPTH_MARK, sizeof DEPTH_MARK);
  return sc;
}

void PooledStack::deallocate(ctx::stack_context& sc) noexcept {
  char* top = static_cast<char*>(sc.sp);
  char* base = top - sc.size - page_size();
  std::vector<Stack>* cache = thread_stacks();
  if (cache == nullptr || cache->size() >= POOLED_STACKS_PER_THREAD) {
    unmap(base, sc.size + page_size());
    return;
  }
  if (sc.size > KEPT_STACK_BYTES && !shallow(top - KEPT_STACK_BYTES))
    ::madvise(base + page_size(), sc.size - KEPT_STACK_BYTES, MADV_DONTNEED);
  cache->push_back({base, sc.size});
}

}  // namespace kivo::fiber::detail

namespace kivo::fiber {

namespace {
// The heap of a loop's thread is grown to this much at its start, in blocks small enough to come
// from the heap rather than a mapping of their own (the process's allocator settings).
constexpr std::size_t PREPARED_HEAP_BYTES = 32 << 20;
constexpr std::size_t PREPARED_BLOCK_BYTES = 8 << 20;
// Stacks mapped in advance over the process's life: each is two mappings of the process's
// limited count (vm.max_map_count), and a process may start several servers.
constexpr std::size_t PREPARED_STACKS_PER_PROCESS = 8192;
std::atomic<std::size_t> prepared_stacks{0};
}  // namespace

void prepare_thread(std::size_t stacks, std::size_t stack_bytes) noexcept {
  if (detail::TRACK_DEPTH) {  // not in sanitizer builds, whose stacks are several times larger
    const std::vector<detail::Stack>* cache = detail::thread_stacks();
    stacks =
        cache == nullptr ? 0 : std::min(stacks, detail::POOLED_STACKS_PER_THREAD - cache->size());
    std::size_t taken = prepared_stacks.load();
    std::size_t granted = 0;
    do {
      granted = std::min(stacks, PREPARED_STACKS_PER_PROCESS - taken);
    } while (granted > 0 && !prepared_stacks.compare_exchange_weak(taken, taken + granted));
    detail::PooledStack maker(stack_bytes);
    std::vector<boost::context::stack_context> made;
    try {
      made.reserve(granted);
      while (made.size() < granted) made.push_back(maker.allocate());
    } catch (const std::bad_alloc&) {
      // Out of address space or mappings: the rest are mapped when needed, or not at all.
    }
    for (auto& sc : made) maker.deallocate(sc);
  }
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  // Freed, the blocks stay in the heap as its free top. Trimmed, the top's pages are given
  // back with MADV_DONTNEED, which keeps them accessible: growing into them again changes no
  // mapping.
  void* blocks[PREPARED_HEAP_BYTES / PREPARED_BLOCK_BYTES];
  for (void*& b : blocks) {
    b = std::malloc(PREPARED_BLOCK_BYTES);
    asm volatile("" : : "r"(b) : "memory");  // kept: an unused malloc/free pair may be dropped
  }
  for (void* b : blocks) std::free(b);
#endif
}

}  // namespace kivo::fiber
