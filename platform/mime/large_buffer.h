#pragma once
// Large buffers written once from start to end (an encoded message, a file's bytes): the kernel
// is asked for huge pages first, so that the first touch of a buffer of many MiB costs one page
// fault per 2 MiB instead of one per 4 KiB.
#include <cstddef>

namespace kivo::mime {

// Buffers below this size are left as they are.
inline constexpr std::size_t LARGE_BUFFER_BYTES = std::size_t(2) << 20;

// Advice only: the whole 2 MiB pages inside [data, data + size) may be backed by huge pages.
void advise_huge_pages(void* data, std::size_t size);

// Sizes `out` (std::string, boost::json::string) to `size` characters: reserved, advised, then
// written with zeros by resize().
template <class String>
void size_large_buffer(String& out, std::size_t size) {
  if (size >= LARGE_BUFFER_BYTES && out.capacity() < size) {
    out.reserve(size);
    advise_huge_pages(out.data(), out.capacity());
  }
  out.resize(size);
}

}  // namespace kivo::mime
