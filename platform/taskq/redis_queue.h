#pragma once
// Redis Streams backend. One stream per queue read through the consumer group "workers";
// messages are acknowledged (and deleted) after the run, so a dead worker's message stays pending
// and is claimed by a live worker. Results live in Redis with a lifetime; retries wait in a
// sorted set until due; chords count finished header tasks in a set and queue the body once.
// Workers announce themselves with a heartbeat every second: a worker "answers" a ping when its
// last heartbeat is no older than the ping's time-out.
#include <chrono>
#include <memory>
#include <string>

#include "platform/taskq/queue.h"

namespace kivo::taskq {

struct RedisQueueOptions {
  std::string url;                       // redis://[user:password@]host:port[/db]
  std::string prefix = "kivo:taskq";     // every key starts with it
  long long result_ttl_seconds = 86400;  // lifetime of stored results
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds command_timeout{5000};
};

// Settings: KIVO_BROKER_URL, KIVO_TASKQ_PREFIX, KIVO_TASKQ_RESULT_TTL.
RedisQueueOptions redis_queue_options(const kivo_core::ConfigService& config);

class RedisTaskQueue : public TaskQueue {
 public:
  RedisTaskQueue(RedisQueueOptions options, TaskServices services, TaskDefaults defaults = {},
                 TaskRegistry& registry = TaskRegistry::global());

  AsyncResult send(const Signature& signature) override;
  // Every message in one round trip.
  GroupResult group(const std::vector<Signature>& signatures) override;
  AsyncResult chord(const std::vector<Signature>& header, const Signature& body) override;
  // One Redis round trip, bounded by `timeout`; raises when Redis cannot be reached.
  std::vector<Json> ping(std::chrono::milliseconds timeout) override;

  // A handle for a task id sent earlier (by this or another process).
  AsyncResult result(const std::string& task_id);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::taskq
