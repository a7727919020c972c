/*
 * Speaks the Redis wire protocol on a hiredis connection, waiting for the socket through
 * kivo::fiber. connect() opens the connection and logs in through command(), which encodes one
 * command and hands it to exchange(). That sends the request, then feeds received bytes to the
 * hiredis reader until enough replies are parsed. Before parsing it installs a bounded array hook
 * in the reader, and get_reply() turns refused or oversized replies into IoError.
 */
#include "platform/redis/io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace kivo::redis {

namespace {

constexpr std::size_t READ_BYTES = 16 * 1024;
constexpr std::size_t MAX_LINE_BYTES = 1024 * 1024;
constexpr std::size_t MAX_LENGTH_DIGITS = 20;

bool closed_by_peer(int error) { return error == ECONNRESET || error == EPIPE; }

// The reader's bounds (hiredis 0.14 has none of its own): an array is refused when it is created,
// a bulk string by its declared length while the reader waits for the rest of it.

// Set by the array hook while one redisReaderGetReply runs (which never suspends the fiber).
thread_local bool refused_array = false;
void* (*default_create_array)(const redisReadTask*, int) = nullptr;

// Called by the reader for each array header: 1,000,000 elements still pass, 1,000,001 do not. The
// flag lets get_reply() tell this null from a failed allocation.
void* create_bounded_array(const redisReadTask* task, int elements) {
  if (elements > MAX_ELEMENTS) {
    refused_array = true;
    return nullptr;  // the reader fails the reply
  }
  return default_create_array(task, elements);
}

// The patched table is static because readers keep a pointer to it, and it is built once, from the
// first reader seen. Building it again from a patched reader would save the hook as its own
// default, and the hook would then call itself without end.
void limit(redisReader* reader) {
  static redisReplyObjectFunctions bounded = [&] {
    redisReplyObjectFunctions functions = *reader->fn;
    default_create_array = functions.createArray;
    functions.createArray = &create_bounded_array;
    return functions;
  }();
  reader->fn = &bounded;
}

// Whether the item the reader waits to complete is already beyond the bounds: a bulk string
// whose header declares more, or a line (status, error, number, array header) longer than any
// Redis sends. The reader consumed the item's type byte, not its line, until the item is whole.
bool over_bound(const redisReader& reader) {
  // No item is in progress between replies.
  if (reader.ridx < 0) return false;
  const char* begin = reader.buf + reader.pos;
  const auto pending = reader.len - reader.pos;
  if (reader.rstack[reader.ridx].type != REDIS_REPLY_STRING) return pending > MAX_LINE_BYTES;
  // One byte more than the longest length allowed, so that the '\r' after 20 digits is still
  // found.
  const char* header_end = begin + std::min(pending, MAX_LENGTH_DIGITS + 1);
  const char* line_end = std::find(begin, header_end, '\r');
  // No '\r' yet: up to 20 bytes may be a header still arriving, 21 cannot be a valid one.
  if (line_end == header_end) return pending > MAX_LENGTH_DIGITS;
  std::size_t declared = 0;
  const auto parsed = std::from_chars(begin, line_end, declared);
  // "$70000000" is refused here, being above 67108864, before its body is buffered. The "-1" of a
  // null bulk string does not parse as unsigned, gives invalid_argument and passes.
  return parsed.ec == std::errc::result_out_of_range ||
         (parsed.ec == std::errc() && declared > MAX_BULK_BYTES);
}

void get_reply(redisReader* reader, void** reply) {
  refused_array = false;
  if (redisReaderGetReply(reader, reply) == REDIS_OK) {
    // REDIS_OK with a null reply means that more bytes are needed, the one case where an
    // unfinished item can grow past the bounds.
    if (*reply == nullptr && over_bound(*reader)) throw IoError("reply over the size bound", false);
    return;
  }
  if (refused_array)
    throw IoError("reply over the bound of " + std::to_string(MAX_ELEMENTS) + " elements", false);
  throw IoError(std::string("unreadable reply: ") + reader->errstr, false);
}

}  // namespace

std::vector<ReplyPtr> exchange(redisContext* context, std::string_view request, std::size_t count,
                               kivo::fiber::Clock::time_point deadline) {
  const int fd = context->fd;
  if (context->reader->fn != nullptr) limit(context->reader);
  // Any outcome but a time-out returns, and the caller's loop repeats the send or recv, which
  // reports the socket's real state.
  const auto wait = [&](kivo::fiber::FdEvent event) {
    if (kivo::fiber::wait_fd(fd, event, deadline) == kivo::fiber::FdWait::timed_out)
      throw IoError("no reply within the command time-out", false);
  };
  while (!request.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a signal that ends the process.
    // The send may be partial, so the loop goes on with the rest.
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
    // Parse before reading: one recv can bring several replies, and waiting for the socket while
    // one is already buffered could last until the deadline.
    get_reply(context->reader, &reply);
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

ReplyPtr command(redisContext* context, const std::vector<std::string_view>& words,
                 std::chrono::milliseconds timeout) {
  std::string request;
  append_command(request, words);
  // front() exists because exchange() returns exactly the one reply asked for or throws.
  return std::move(
      exchange(context, request, 1, kivo::fiber::CondVar::deadline_after(timeout)).front());
}

bool ended_by_server(const redisContext* context) {
  pollfd waiting{context->fd, POLLIN, 0};
  // poll() ignores a negative descriptor and would return 0 as for a quiet connection, hence the
  // separate test. A failed poll (-1) also counts as ended.
  return waiting.fd < 0 || ::poll(&waiting, 1, 0) != 0;
}

ContextPtr connect(const Endpoint& endpoint, std::chrono::milliseconds connect_timeout,
                   std::chrono::milliseconds command_timeout) {
  // 1500 ms becomes 1 s and 500000 µs.
  const timeval limit{static_cast<time_t>(connect_timeout.count() / 1000),
                      static_cast<suseconds_t>(connect_timeout.count() % 1000 * 1000)};
  ContextPtr context(kivo::fiber::run_blocking(
      [&] { return redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, limit); }));
  if (!context) throw ConnectError("Cannot allocate a Redis connection");
  if (context->err != 0)
    throw ConnectError("Cannot connect to Redis at " + endpoint.address() + ": " + context->errstr);
  // Each command gets the whole time-out anew, so AUTH and SELECT together may take twice
  // command_timeout.
  const auto run = [&](const std::vector<std::string_view>& words) {
    return command(context.get(), words, command_timeout);
  };
  if (!endpoint.password.empty()) {
    const auto reply = endpoint.user.empty() ? run({"AUTH", endpoint.password})
                                             : run({"AUTH", endpoint.user, endpoint.password});
    if (reply->type == REDIS_REPLY_ERROR)
      throw RefusedError("Redis refused the credentials at " + endpoint.address());
  }
  if (endpoint.db != 0) {
    const auto reply = run({"SELECT", std::to_string(endpoint.db)});
    if (reply->type == REDIS_REPLY_ERROR)
      throw RefusedError("Redis refused SELECT " + std::to_string(endpoint.db) + ": " +
                         std::string(reply->str, reply->len));
  }
  return context;
}

}  // namespace kivo::redis
