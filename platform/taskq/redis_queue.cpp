#include "platform/taskq/redis_queue.h"

#include <algorithm>
#include <cstdio>

#include "platform/kivo_core/config.h"
#include "platform/taskq/broker.h"
#include "platform/taskq/executor.h"

namespace kivo::taskq {

using detail::Message;
using detail::RedisReply;

RedisQueueOptions redis_queue_options(const kivo_core::ConfigService& config) {
  RedisQueueOptions options;
  options.url = config.get_string(BROKER_URL.name, "");
  options.prefix = config.get_string(PREFIX.name, options.prefix);
  options.result_ttl_seconds = config.get_int(RESULT_TTL.name, options.result_ttl_seconds);
  if (options.result_ttl_seconds <= 0)
    throw std::invalid_argument("KIVO_TASKQ_RESULT_TTL must be positive");
  return options;
}

struct RedisTaskQueue::Impl : ResultSource {
  explicit Impl(const RedisQueueOptions& queue_options)
      : options(queue_options),
        keys(queue_options.prefix),
        pool({kivo::redis::parse_url(queue_options.url), queue_options.connect_timeout,
              queue_options.command_timeout}) {}

  // Queues the messages, after `first` when it is not empty: one round trip, and several
  // commands in one transaction, so a group or chord is queued whole or not at all.
  void enqueue(const std::vector<Message>& messages, std::vector<std::string> first = {}) {
    std::vector<std::vector<std::string>> commands;
    commands.reserve(messages.size() + 3);
    if (!first.empty()) commands.push_back(std::move(first));
    for (const auto& message : messages)
      commands.push_back({"XADD", keys.stream(message.queue), "*", "m", message.encode()});
    auto connection = pool.acquire();
    if (commands.size() == 1) {
      connection->checked(commands.front());
      return;
    }
    commands.insert(commands.begin(), {"MULTI"});
    commands.push_back({"EXEC"});
    auto replies = connection->pipeline(commands);
    const auto refused = [](const RedisReply& reply) {
      throw detail::RedisError("Redis refused the task messages: " + reply.str);
    };
    for (const auto& reply : replies)
      if (reply.type == RedisReply::Type::error) refused(reply);
    if (replies.back().type != RedisReply::Type::array) refused(replies.back());
    for (const auto& reply : replies.back().elements)
      if (reply.type == RedisReply::Type::error) refused(reply);
  }

  std::optional<TaskOutcome> fetch(const std::string& task_id) override {
    auto connection = pool.acquire();
    return detail::read_outcome(*connection, keys, task_id);
  }

  // The worker leaves a token in the task's done list; BLMOVE onto the same list wakes every
  // waiter without taking the token away, and Redis runs the GET sent behind it once it wakes:
  // one round trip.
  std::optional<TaskOutcome> wait_for(const std::string& task_id,
                                      std::chrono::milliseconds wait) override {
    auto connection = pool.acquire();
    wait = std::min(wait,
                    options.command_timeout / 2);  // the blocked read must not outlast the time-out
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(wait.count()) / 1000.0);
    const std::string done = keys.done(task_id);
    auto replies = connection->pipeline(
        {{"BLMOVE", done, done, "LEFT", "RIGHT", seconds}, {"GET", keys.result(task_id)}});
    for (const auto& reply : replies)
      if (reply.type == RedisReply::Type::error)
        throw detail::RedisError("Redis refused a result read: " + reply.str);
    return detail::parse_outcome(replies[1]);
  }

  RedisQueueOptions options;
  detail::Keys keys;
  detail::RedisPool pool;
};

RedisTaskQueue::RedisTaskQueue(RedisQueueOptions options, TaskServices services,
                               TaskDefaults defaults, TaskRegistry& registry)
    : TaskQueue(std::move(services), defaults, registry), impl_(std::make_shared<Impl>(options)) {}

namespace {

Message message_of(const TaskRegistry& registry, const Signature& signature) {
  Message message;
  message.id = detail::new_task_id();
  message.task = signature.task;
  try {
    message.queue = registry.lookup(signature.task)->options.queue;
  } catch (const NotRegistered&) {
    // Left "default": the worker decides; it may know the task.
  }
  message.args = signature.args;
  message.kwargs = signature.kwargs;
  return message;
}

}  // namespace

AsyncResult RedisTaskQueue::send(const Signature& signature) {
  std::vector<Message> messages{message_of(registry(), signature)};
  impl_->enqueue(messages);
  return AsyncResult(messages.front().id, impl_);
}

GroupResult RedisTaskQueue::group(const std::vector<Signature>& signatures) {
  std::vector<Message> messages;
  std::vector<AsyncResult> results;
  for (const auto& signature : signatures) {
    messages.push_back(message_of(registry(), signature));
    results.emplace_back(messages.back().id, impl_);
  }
  if (!messages.empty()) impl_->enqueue(messages);
  return GroupResult(std::move(results));
}

AsyncResult RedisTaskQueue::chord(const std::vector<Signature>& header, const Signature& body) {
  if (header.empty()) {
    Signature joined = body;
    joined.args.insert(joined.args.begin(), Json(boost::json::array()));
    return send(joined);
  }
  const std::string chord_id = detail::new_task_id();
  Message body_message = message_of(registry(), body);
  std::vector<Message> headers;
  headers.reserve(header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    Message m = message_of(registry(), header[i]);
    m.chord_id = chord_id;
    m.chord_index = static_cast<int>(i);
    m.chord_size = static_cast<int>(header.size());
    m.chord_body_id = body_message.id;
    m.chord_body_queue = body_message.queue;
    body_message.header.push_back(m.id);
    headers.push_back(std::move(m));
  }
  // The body is stored before any header task can finish and look for it.
  impl_->enqueue(headers, {"SET", impl_->keys.chord(chord_id, "body"), body_message.encode(), "EX",
                           std::to_string(impl_->options.result_ttl_seconds)});
  return AsyncResult(body_message.id, impl_);
}

std::vector<Json> RedisTaskQueue::ping(std::chrono::milliseconds timeout) {
  auto connection = impl_->pool.acquire();
  // The answer never waits longer than the ping's own time-out (the pool restores the usual one).
  connection->set_timeout(std::min(timeout, impl_->options.command_timeout));
  const auto names = detail::live_workers(*connection, impl_->keys, timeout.count());
  std::vector<Json> replies;
  for (auto& name : names) replies.push_back(boost::json::object{{"worker", name}, {"ok", "pong"}});
  return replies;
}

AsyncResult RedisTaskQueue::result(const std::string& task_id) {
  return AsyncResult(task_id, impl_);
}

}  // namespace kivo::taskq
