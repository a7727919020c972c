/*
 * Sends a whole batch of commands first and then collects as many replies as the caller announced,
 * passing received bytes to the context's hiredis reader until it yields them. Both loops try the
 * socket call first and wait on the descriptor when it would block, and the same deadline bounds
 * the waits of both. An IoError leaves from either loop and frees the replies gathered so far.
 */
#include "platform/kivo_core/redis_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kivo_core::redis_io {

namespace {

constexpr std::size_t READ_BYTES = 16 * 1024;

// These two errors mark an IoError as stale, as does an orderly close seen by recv; a time-out or
// an unreadable reply does not.
bool closed_by_peer(int error) { return error == ECONNRESET || error == EPIPE; }

}  // namespace

std::vector<ReplyPtr> exchange(redisContext* context, std::string_view request, std::size_t count,
                               kivo::fiber::Clock::time_point deadline) {
  const int fd = context->fd;
  const auto wait = [&](kivo::fiber::FdEvent event) {
    if (kivo::fiber::wait_fd(fd, event, deadline) == kivo::fiber::FdWait::timed_out)
      throw IoError("no reply within the command time-out", false);
  };
  while (!request.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE instead of
    // returning EPIPE.
    const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      request.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(kivo::fiber::FdEvent::writable);
    } else if (errno != EINTR) {
      throw IoError(std::strerror(errno), closed_by_peer(errno));
    }
  }
  std::vector<ReplyPtr> replies;
  replies.reserve(count);
  char buffer[READ_BYTES];
  bool just_sent = true;  // a reply takes a round trip: wait before the first read
  while (replies.size() < count) {
    void* reply = nullptr;
    // One recv may bring several replies, so the reader is drained before the socket is read
    // again. REDIS_OK with a null reply means that it needs more bytes.
    if (redisReaderGetReply(context->reader, &reply) != REDIS_OK)
      throw IoError(std::string("unreadable reply: ") + context->reader->errstr, false);
    if (reply != nullptr) {
      replies.emplace_back(static_cast<redisReply*>(reply));
      continue;
    }
    if (std::exchange(just_sent, false)) wait(kivo::fiber::FdEvent::readable);
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      if (redisReaderFeed(context->reader, buffer, static_cast<std::size_t>(got)) != REDIS_OK)
        throw IoError(std::string("unreadable reply: ") + context->reader->errstr, false);
    } else if (got == 0) {
      throw IoError("Server closed the connection", true);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(kivo::fiber::FdEvent::readable);
    } else if (errno != EINTR) {
      throw IoError(std::strerror(errno), closed_by_peer(errno));
    }
  }
  return replies;
}

}  // namespace kivo_core::redis_io
