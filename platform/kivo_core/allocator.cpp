#include "platform/kivo_core/allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>

#include <string>
#endif

namespace kivo_core {

namespace {
constexpr int MMAP_THRESHOLD = 16 << 20;
constexpr int TRIM_THRESHOLD = 32 << 20;
constexpr const char* THREAD_CACHE_TUNABLE = "glibc.malloc.tcache_count";
constexpr int THREAD_CACHE_BLOCKS = 2;
}  // namespace

void tune_allocator([[maybe_unused]] char** argv) {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string before = tunables != nullptr ? tunables : "";
  if (before.find(THREAD_CACHE_TUNABLE) == std::string::npos) {
    const std::string after = before + (before.empty() ? "" : ":") + THREAD_CACHE_TUNABLE + "=" +
                              std::to_string(THREAD_CACHE_BLOCKS);
    if (setenv("GLIBC_TUNABLES", after.c_str(), 1) == 0) {
      execv("/proc/self/exe", argv);
      // No /proc here: run on with glibc's caches as they are.
      if (tunables != nullptr)
        setenv("GLIBC_TUNABLES", before.c_str(), 1);
      else
        unsetenv("GLIBC_TUNABLES");
    }
  }
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
}

}  // namespace kivo_core
