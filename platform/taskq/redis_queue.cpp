#include "platform/taskq/redis_queue.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "platform/kivo_core/config.h"
#include "platform/taskq/broker.h"
#include "platform/taskq/executor.h"

namespace kivo::taskq {

using detail::Message;
using detail::RedisReply;

RedisQueueOptions redis_queue_options(const kivo_core::ConfigService& config) {
  RedisQueueOptions options;
  options.url = config.get_string("KIVO_BROKER_URL", "");
  options.prefix = config.get_string("KIVO_TASKQ_PREFIX", options.prefix);
  options.result_ttl_seconds = config.get_int("KIVO_TASKQ_RESULT_TTL", options.result_ttl_seconds);
  if (options.result_ttl_seconds <= 0) throw std::invalid_argument("KIVO_TASKQ_RESULT_TTL must be positive");
  return options;
}

namespace {

detail::RedisEndpoint endpoint_of(const RedisQueueOptions& options) {
  auto endpoint = detail::parse_redis_url(options.url);
  endpoint.connect_timeout = options.connect_timeout;
  endpoint.command_timeout = options.command_timeout;
  return endpoint;
}

}  // namespace

struct RedisTaskQueue::Impl : ResultSource {
  explicit Impl(const RedisQueueOptions& queue_options)
      : options(queue_options), keys(queue_options.prefix), pool(endpoint_of(queue_options)) {}

  void ensure_stream(detail::RedisConnection& connection, const std::string& queue) {
    {
      std::lock_guard lock(mutex);
      if (ready_queues.count(queue)) return;
    }
    detail::ensure_group(connection, keys.stream(queue));
    std::lock_guard lock(mutex);
    ready_queues.insert(queue);
  }

  void enqueue(detail::RedisConnection& connection, const Message& message) {
    ensure_stream(connection, message.queue);
    connection.checked({"XADD", keys.stream(message.queue), "*", "m", message.encode()});
  }

  std::optional<TaskOutcome> fetch(const std::string& task_id) override {
    auto connection = pool.acquire();
    return detail::read_outcome(*connection, keys, task_id);
  }

  std::optional<TaskOutcome> wait_for(const std::string& task_id, std::chrono::milliseconds wait) override {
    auto connection = pool.acquire();
    if (auto outcome = detail::read_outcome(*connection, keys, task_id)) return outcome;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(wait.count()) / 1000.0);
    auto reply = connection->checked({"BLPOP", keys.done(task_id), seconds});
    if (reply.type == RedisReply::Type::array) {
      // Put the signal back for other callers waiting on the same task.
      connection->checked({"LPUSH", keys.done(task_id), "1"});
      connection->checked({"EXPIRE", keys.done(task_id), "60"});
    }
    return detail::read_outcome(*connection, keys, task_id);
  }

  RedisQueueOptions options;
  detail::Keys keys;
  detail::RedisPool pool;
  std::mutex mutex;                  // guards ready_queues
  std::set<std::string> ready_queues;  // streams whose group exists
};

RedisTaskQueue::RedisTaskQueue(RedisQueueOptions options, TaskServices services, TaskDefaults defaults,
                               TaskRegistry& registry)
    : TaskQueue(std::move(services), defaults, registry), impl_(std::make_shared<Impl>(options)) {}

RedisTaskQueue::~RedisTaskQueue() = default;

namespace {

std::string queue_of(const TaskRegistry& registry, const std::string& name) {
  try {
    return registry.lookup(name)->options.queue;
  } catch (const NotRegistered&) {
    return "default";  // the worker decides; it may know the task
  }
}

}  // namespace

AsyncResult RedisTaskQueue::send(const Signature& signature) {
  Message message;
  message.id = detail::new_task_id();
  message.task = signature.task;
  message.queue = queue_of(registry(), signature.task);
  message.args = signature.args;
  message.kwargs = signature.kwargs;
  auto connection = impl_->pool.acquire();
  impl_->enqueue(*connection, message);
  return AsyncResult(message.id, impl_);
}

GroupResult RedisTaskQueue::group(const std::vector<Signature>& signatures) {
  std::vector<AsyncResult> results;
  results.reserve(signatures.size());
  for (const auto& signature : signatures) results.push_back(send(signature));
  return GroupResult(std::move(results));
}

AsyncResult RedisTaskQueue::chord(const std::vector<Signature>& header, const Signature& body) {
  if (header.empty()) {
    Signature joined = body;
    joined.args.insert(joined.args.begin(), Json(boost::json::array()));
    return send(joined);
  }
  const std::string chord_id = detail::new_task_id();
  Message body_message;
  body_message.id = detail::new_task_id();
  body_message.task = body.task;
  body_message.queue = queue_of(registry(), body.task);
  body_message.args = body.args;
  body_message.kwargs = body.kwargs;
  std::vector<Message> headers;
  headers.reserve(header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    Message m;
    m.id = detail::new_task_id();
    m.task = header[i].task;
    m.queue = queue_of(registry(), header[i].task);
    m.args = header[i].args;
    m.kwargs = header[i].kwargs;
    m.chord_id = chord_id;
    m.chord_index = static_cast<int>(i);
    m.chord_size = static_cast<int>(header.size());
    m.chord_body_id = body_message.id;
    m.chord_body_queue = body_message.queue;
    body_message.header.push_back(m.id);
    headers.push_back(std::move(m));
  }
  auto connection = impl_->pool.acquire();
  impl_->ensure_stream(*connection, body_message.queue);
  connection->checked({"SET", impl_->keys.chord_body(chord_id), body_message.encode(), "EX",
                       std::to_string(impl_->options.result_ttl_seconds)});
  for (const auto& m : headers) impl_->enqueue(*connection, m);
  return AsyncResult(body_message.id, impl_);
}

std::vector<Json> RedisTaskQueue::ping(std::chrono::milliseconds timeout) {
  auto connection = impl_->pool.acquire();
  std::vector<Json> replies;
  for (auto& name : detail::live_workers(*connection, impl_->keys, timeout.count()))
    replies.push_back(boost::json::object{{"worker", name}, {"ok", "pong"}});
  return replies;
}

AsyncResult RedisTaskQueue::result(const std::string& task_id) { return AsyncResult(task_id, impl_); }

}  // namespace kivo::taskq
