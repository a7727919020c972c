#pragma once
// Commands on a connected hiredis context without blocking the thread: the request is written
// and the replies read with non-blocking calls, waiting for the socket with kivo::fiber::wait_fd
// (a fiber suspends on its own loop; elsewhere the thread waits in poll). Internal to the Redis
// clients of the cache and the task queue.
#include <hiredis/hiredis.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fiber/fiber.h"

namespace kivo_core::redis_io {

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Bounds on what one reply may declare, above anything the system stores: a reply beyond them
// comes from a broken or hostile server and fails as IoError before it is read.
inline constexpr std::size_t MAX_BULK_BYTES = 64 * 1024 * 1024;
inline constexpr int MAX_ELEMENTS = 1'000'000;

// The connection failed or timed out and must not be used again. `stale()` when the server
// had closed it: a command sent first on it never ran.
class IoError : public std::runtime_error {
 public:
  IoError(const std::string& what, bool stale) : std::runtime_error(what), stale_(stale) {}
  bool stale() const noexcept { return stale_; }

 private:
  bool stale_;
};

// Appends one command (its words) to `request` in the wire form.
template <class Words>
void append_command(std::string& request, const Words& words) {
  request += '*';
  request += std::to_string(std::size(words));
  request += "\r\n";
  for (const auto& word : words) {
    const std::string_view text(word);
    request += '$';
    request += std::to_string(text.size());
    request += "\r\n";
    request += text;
    request += "\r\n";
  }
}

// Writes `request` and reads `count` replies (error replies included), all before `deadline`.
// Throws IoError, also for a reply beyond the bounds above.
std::vector<ReplyPtr> exchange(redisContext* context, std::string_view request, std::size_t count,
                               kivo::fiber::Clock::time_point deadline);

}  // namespace kivo_core::redis_io
