// Counts every heap allocation of the process it is linked into: malloc and its relatives are
// defined here and forward to glibc's own entry points, so the C++ runtime, Boost and
// OpenSSL are counted alike. SIGUSR1 writes one line to stderr:
//   "allocations: <calls> frees: <calls> live: <bytes>"
// (calls since the start; live bytes as malloc_usable_size counts them). SIGUSR2 writes
// malloc_info(3) to stderr: glibc's heaps one by one, with their free blocks by size.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> frees{0};
std::atomic<std::int64_t> live{0};

void* counted(void* p) {
  if (p != nullptr) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}

void uncount(void* p) {
  if (p == nullptr) return;
  frees.fetch_add(1, std::memory_order_relaxed);
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

// Async-signal-safe: digits by hand, one write.
char* put(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}
char* put(char* at, std::int64_t n) {
  if (n < 0) {
    *at++ = '-';
    n = -n;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}

void report(int) {
  const int saved = errno;
  char line[128];
  char* at = put(line, "allocations: ");
  at = put(at, static_cast<std::int64_t>(allocations.load(std::memory_order_relaxed)));
  at = put(at, " frees: ");
  at = put(at, static_cast<std::int64_t>(frees.load(std::memory_order_relaxed)));
  at = put(at, " live: ");
  at = put(at, live.load(std::memory_order_relaxed));
  *at++ = '\n';
  [[maybe_unused]] const auto written = ::write(2, line, static_cast<std::size_t>(at - line));
  errno = saved;
}

// malloc_info takes the heaps' locks, which a signal handler may not: SIGUSR2 is blocked in
// every thread (they inherit the mask of the first) and taken by a thread of its own.
void* report_heaps(void*) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR2);
  for (int signal = 0;;)
    if (sigwait(&wanted, &signal) == 0) malloc_info(0, stderr);
  return nullptr;
}

[[gnu::constructor]] void install() {
  struct sigaction action {};
  action.sa_handler = report;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigset_t heaps;
  sigemptyset(&heaps);
  sigaddset(&heaps, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &heaps, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, report_heaps, nullptr) == 0) pthread_detach(thread);
}

}  // namespace

extern "C" {

// For a benchmark linked with this file: calls so far.
std::uint64_t bench_allocations() { return allocations.load(std::memory_order_relaxed); }

void* malloc(std::size_t size) noexcept { return counted(__libc_malloc(size)); }

void* calloc(std::size_t n, std::size_t size) noexcept { return counted(__libc_calloc(n, size)); }

void* realloc(void* p, std::size_t size) noexcept {
  if (p == nullptr) return malloc(size);
  if (size == 0) {  // glibc frees and answers null
    free(p);
    return nullptr;
  }
  const auto before = static_cast<std::int64_t>(malloc_usable_size(p));
  void* q = __libc_realloc(p, size);
  if (q == nullptr) return nullptr;
  allocations.fetch_add(1, std::memory_order_relaxed);
  frees.fetch_add(1, std::memory_order_relaxed);
  live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(q)) - before,
                 std::memory_order_relaxed);
  return q;
}

void free(void* p) noexcept {
  uncount(p);
  __libc_free(p);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  void* p = counted(__libc_memalign(alignment, size));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  return counted(__libc_memalign(sysconf(_SC_PAGESIZE), size));
}

}  // extern "C"
