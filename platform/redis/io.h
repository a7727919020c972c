#pragma once
// Connections to Redis and commands on them without blocking the thread: the request is written
// and the replies read with non-blocking calls, waiting for the socket with kivo::fiber::wait_fd.
// Used by the Redis clients of the cache and the task queue, which map these errors to their own.
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fiber/fiber.h"
#include "platform/redis/url.h"

namespace kivo::redis {

struct ContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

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
// One command and its reply (an error reply included) within `timeout`; throws as exchange().
ReplyPtr command(redisContext* context, const std::vector<std::string_view>& words,
                 std::chrono::milliseconds timeout);

// Whether the server ended an idle connection: with no command sent there is nothing to read,
// so a byte or a hang-up waiting on it (a restart, a shutdown, an idle time-out) means it is done.
// Checks without waiting.
bool ended_by_server(const redisContext* context);

// No connection could be made (refused, unreachable, timed out).
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Redis refused the credentials or the database of the endpoint.
class RefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Connects to `endpoint` within `connect_timeout`, then sends AUTH (when it has a password) and
// SELECT (when its database is not 0), each within `command_timeout`. hiredis connects blocking:
// in a fiber that runs on the thread for blocking calls. Throws ConnectError, IoError or
// RefusedError; no message holds the password.
ContextPtr connect(const Endpoint& endpoint, std::chrono::milliseconds connect_timeout,
                   std::chrono::milliseconds command_timeout);

}  // namespace kivo::redis
