#pragma once
// Redis keys, message form and atomic steps shared by the Redis queue and its workers.
#include <optional>
#include <string>
#include <vector>

#include "platform/taskq/redis_connection.h"
#include "platform/taskq/result.h"
#include "platform/taskq/task.h"

namespace kivo::taskq::detail {

inline constexpr const char* GROUP = "workers";

// A queued run. `chord_*` mark a header task; `header` a chord body, whose first argument is the
// list of the results of those task ids.
struct Message {
  std::string id;
  std::string task;
  std::string queue = "default";
  boost::json::array args;
  boost::json::object kwargs;
  int retries = 0;
  std::string chord_id;
  int chord_index = 0;
  int chord_size = 0;
  std::string chord_body_id;
  std::string chord_body_queue;
  std::vector<std::string> header;

  std::string encode() const;
  static Message decode(std::string_view text);  // std::invalid_argument when malformed
};

class Keys {
 public:
  explicit Keys(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string stream(const std::string& queue) const { return prefix_ + ":queue:" + queue; }
  std::string delayed(const std::string& queue) const { return prefix_ + ":delayed:" + queue; }
  std::string result(const std::string& id) const { return prefix_ + ":result:" + id; }
  // A one-element list that lives as long as the result: waiters block on it.
  std::string done(const std::string& id) const { return prefix_ + ":done:" + id; }
  // `part`: "done" (the finished header tasks), "fired" (the body was queued or failed), "body".
  std::string chord(const std::string& id, const char* part) const {
    return prefix_ + ":chord:" + id + ":" + part;
  }
  std::string workers() const { return prefix_ + ":workers"; }

 private:
  std::string prefix_;
};

// Creates the stream and its consumer group when missing.
void ensure_group(RedisConnection& connection, const std::string& stream);

// Stores the outcome, wakes waiters, acks and deletes the stream entry (when `entry_id` is not
// empty) and, for a chord header, counts it and queues the body once (success) or fails the
// chord (failure). One atomic step.
ScriptCall finish_call(const Keys& keys, const Message& message, const std::string& entry_id,
                       const TaskOutcome& outcome, long long ttl_seconds);

// Acks the entry and schedules `next` (the same run with retries + 1) after `delay_ms`.
ScriptCall retry_call(const Keys& keys, const Message& next, const std::string& entry_id,
                      long long delay_ms);

// Acks and deletes an entry without storing anything.
void ack(RedisConnection& connection, const Keys& keys, const std::string& queue,
         const std::string& entry_id);

// Moves due retries of `queue` to its stream.
void move_due(RedisConnection& connection, const Keys& keys, const std::string& queue);

// Deletes the consumer from the group unless it still holds pending entries; whether it went.
bool drop_consumer(RedisConnection& connection, const std::string& stream,
                   const std::string& consumer);

void heartbeat(RedisConnection& connection, const Keys& keys, const std::string& worker);
// Workers whose last heartbeat is within `window_ms`.
std::vector<std::string> live_workers(RedisConnection& connection, const Keys& keys,
                                      long long window_ms);

std::optional<TaskOutcome> read_outcome(RedisConnection& connection, const Keys& keys,
                                        const std::string& id);
// The outcome in a GET reply of a result key.
std::optional<TaskOutcome> parse_outcome(const RedisReply& reply);

// Parses XREADGROUP/XCLAIM entries: (entry id, message text or nothing when deleted).
struct Entry {
  std::string stream;
  std::string entry_id;
  std::optional<std::string> body;
};
std::vector<Entry> parse_entries(const RedisReply& reply, const std::string& stream);
std::vector<Entry> parse_read_reply(const RedisReply& reply);

}  // namespace kivo::taskq::detail
