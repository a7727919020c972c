#pragma once
// Redis connections (kivo::redis) with time-outs, a small pool, and Lua scripts by digest.
// Internal to the task queue.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/redis/io.h"
#include "platform/redis/silence.h"

namespace kivo::taskq::detail {

class RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RedisReply {
  enum class Type {
    nil = REDIS_REPLY_NIL,
    status = REDIS_REPLY_STATUS,
    error = REDIS_REPLY_ERROR,
    integer = REDIS_REPLY_INTEGER,
    string = REDIS_REPLY_STRING,
    array = REDIS_REPLY_ARRAY
  };
  Type type = Type::nil;
  long long integer = 0;
  std::string str;
  std::vector<RedisReply> elements;

  bool is_nil() const { return type == Type::nil; }
};

// `reply` when it has one of `types`. A reply of a type the command never gives comes from a
// broken server: kivo_core::TaskBrokerUnavailableException.
const RedisReply& expect(const RedisReply& reply, std::initializer_list<RedisReply::Type> types);

struct RedisEndpoint : kivo::redis::Endpoint {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds command_timeout{5000};
};

struct Script {
  explicit Script(std::string text);
  std::string text;
  std::string sha;  // SHA-1 hex of text
};

// A script with its keys and arguments, to run now or as part of a pipeline.
struct ScriptCall {
  const Script* script = nullptr;
  std::vector<std::string> keys;
  std::vector<std::string> args;

  std::vector<std::string> evalsha() const;  // the EVALSHA command
};

class RedisConnection {
 public:
  explicit RedisConnection(const RedisEndpoint& endpoint);

  // An error reply is returned as Type::error; I/O failures throw
  // kivo_core::TaskBrokerUnavailableException and break the connection.
  RedisReply command(const std::vector<std::string>& args) {
    return std::move(pipeline({args}).front());
  }
  // Same, throwing RedisError for an error reply.
  RedisReply checked(const std::vector<std::string>& args);
  // Sends every command before reading any reply: one round trip. Replies in order, error
  // replies included.
  std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);
  // EVALSHA, loading the script when the server lacks it; RedisError for an error reply.
  RedisReply eval(const ScriptCall& call) { return eval_reply(call, command(call.evalsha())); }
  // The reply of `call` sent in a pipeline: a missing script is loaded with the call.
  RedisReply eval_reply(const ScriptCall& call, RedisReply reply);
  bool broken() const { return !failure_.empty(); }
  // What broke the connection, for messages; empty while it is not broken.
  const std::string& failure() const { return failure_; }
  // Whether Redis ended the connection while it was idle (a restart); checks without waiting.
  bool ended() const { return kivo::redis::ended_by_server(context_.get()); }
  // Changes the time-out of each later command (or pipeline).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  kivo::redis::ContextPtr context_;
  std::string failure_;
  std::chrono::milliseconds timeout_;
  std::string where_;  // host:port for messages
};

// Connections handed out one caller at a time; broken ones are dropped, the others go back with
// the endpoint's command time-out, and an idle one that Redis ended is given up before use. Once
// a lease waited a time-out out, Redis counts as silent (kivo::redis::Silence): acquire() fails at
// once for a while, then lets one caller at a time try it again.
class RedisPool {
 public:
  explicit RedisPool(RedisEndpoint endpoint)
      : endpoint_(std::move(endpoint)),
        silence_(endpoint_.connect_timeout, endpoint_.command_timeout) {}

  struct GiveBack {
    RedisPool* pool;
    kivo::redis::Silence::Clock::time_point started;
    bool probe;  // the one lease trying a Redis that did not answer
    void operator()(RedisConnection* connection) const;
  };
  using Lease = std::unique_ptr<RedisConnection, GiveBack>;

  // Throws kivo_core::TaskBrokerUnavailableException when no connection can be made, or at once
  // while Redis is silent.
  Lease acquire();

 private:
  void end_probe();
  // A lease that started at `started` failed, meeting `failure`; one that waited a time-out out
  // makes Redis silent and gives up the idle connections.
  void failed(kivo::redis::Silence::Clock::time_point started, bool probe,
              const std::string& failure);

  RedisEndpoint endpoint_;
  std::mutex mutex_;  // guards idle_ and silence_
  std::vector<std::unique_ptr<RedisConnection>> idle_;
  kivo::redis::Silence silence_;
};

}  // namespace kivo::taskq::detail
