#include "platform/mime/sniff.h"

#include <magic.h>

#include <algorithm>
#include <mutex>

namespace kivo::mime {

std::optional<std::string> sniff_media_type(std::string_view data, std::size_t max_bytes) {
  // The database is loaded once; a cookie is not thread-safe, so it is used under a lock.
  static std::mutex mutex;
  static magic_t cookie = [] {
    magic_t c = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (c && magic_load(c, nullptr) != 0) {
      magic_close(c);
      c = nullptr;
    }
    return c;
  }();
  if (!cookie) return std::nullopt;
  std::lock_guard lock(mutex);
  const char* found = magic_buffer(cookie, data.data(), std::min(data.size(), max_bytes));
  if (found == nullptr) return std::nullopt;
  return std::string(found);
}

}  // namespace kivo::mime
