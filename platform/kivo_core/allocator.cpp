#include "platform/kivo_core/allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>

#include <string>

#include "platform/kivo_core/config.h"
#endif

namespace kivo_core {

namespace {
constexpr int MMAP_THRESHOLD = 16 << 20;
constexpr int TRIM_THRESHOLD = 32 << 20;
constexpr const char* TUNABLES = "GLIBC_TUNABLES";
constexpr const char* THREAD_CACHE_TUNABLE = "glibc.malloc.tcache_count";
constexpr int THREAD_CACHE_BLOCKS = 2;
}  // namespace

void tune_allocator([[maybe_unused]] char** argv) {
#if defined(__GLIBC__)
  // The setting (environment, else .env) with the bound unless it names one, against what glibc
  // read from the environment when this program was loaded.
  std::string wanted = process_settings()->get_string(TUNABLES, "");
  if (wanted.find(THREAD_CACHE_TUNABLE) == std::string::npos)
    wanted += (wanted.empty() ? "" : ":") + std::string(THREAD_CACHE_TUNABLE) + "=" +
              std::to_string(THREAD_CACHE_BLOCKS);
  const auto loaded = ConfigService("").get_string(TUNABLES);
  if (loaded != wanted && setenv(TUNABLES, wanted.c_str(), 1) == 0) {
    execv("/proc/self/exe", argv);
    // No /proc here: run on with what glibc loaded.
    if (loaded)
      setenv(TUNABLES, loaded->c_str(), 1);
    else
      unsetenv(TUNABLES);
  }
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
}

}  // namespace kivo_core
