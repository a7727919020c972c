#include "platform/kivo_core/allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kivo_core/config.h"
#endif

namespace kivo_core {

namespace {
constexpr int MMAP_THRESHOLD = 16 << 20;
constexpr int TRIM_THRESHOLD = 32 << 20;
constexpr const char* TUNABLES = "GLIBC_TUNABLES";
constexpr const char* THREAD_CACHE_TUNABLE = "glibc.malloc.tcache_count";
constexpr int THREAD_CACHE_BLOCKS = 2;

std::string& pending_warning() {
  static std::string text;
  return text;
}

#if defined(__GLIBC__)
// The path this program was started by (AT_EXECFN) when it names /proc/self/exe: not so when
// a program such as the dynamic loader (`ld-linux-x86-64.so.2 kivo serve`) ran it, which glibc
// then names there instead. Nothing then.
const char* started_directly() {
  const auto* program = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  struct stat given {};
  struct stat running {};
  const bool same = program != nullptr && ::stat(program, &given) == 0 &&
                    ::stat("/proc/self/exe", &running) == 0 && given.st_dev == running.st_dev &&
                    given.st_ino == running.st_ino;
  return same ? program : nullptr;
}
#endif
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
  if (loaded != wanted) {
    const char* program = started_directly();
    if (program == nullptr) {
      pending_warning() =
          "Started through another program (such as the dynamic loader), kivo "
          "cannot start again with GLIBC_TUNABLES=" +
          wanted +
          ": it runs with what it was loaded with; set GLIBC_TUNABLES in the "
          "environment it starts with";
    } else if (setenv(TUNABLES, wanted.c_str(), 1) == 0) {
      // By the path it was started by: the process keeps its name (ps, top and systemd show
      // the last part of the path executed), where /proc/self/exe would make it `exe`.
      execv(program, argv);
      execv("/proc/self/exe", argv);
      // Neither could be executed: run on with what glibc loaded.
      if (loaded)
        setenv(TUNABLES, loaded->c_str(), 1);
      else
        unsetenv(TUNABLES);
    }
  }
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
}

std::string allocator_warning() { return pending_warning(); }

}  // namespace kivo_core
