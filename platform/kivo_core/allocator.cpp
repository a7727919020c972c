#include "platform/kivo_core/allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivo_core {

namespace {
constexpr int MMAP_THRESHOLD = 16 << 20;
constexpr int TRIM_THRESHOLD = 32 << 20;
}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
}

}  // namespace kivo_core
