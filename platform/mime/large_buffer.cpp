#include "platform/mime/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace kivo::mime {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(2) << 20;
  if (size < LARGE_BUFFER_BYTES) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
  if (last <= first) return;
  // Without transparent huge pages the kernel refuses; the buffer then works as before.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kivo::mime
