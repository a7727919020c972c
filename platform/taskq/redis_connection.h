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
  bool broken() const { return broken_; }
  // Changes the time-out of each later command (or pipeline).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  kivo::redis::ContextPtr context_;
  bool broken_ = false;
  std::chrono::milliseconds timeout_;
  std::string where_;  // host:port for messages
};

// Connections handed out one caller at a time; broken ones are dropped, the others go back with
// the endpoint's command time-out.
class RedisPool {
 public:
  explicit RedisPool(RedisEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  struct GiveBack {
    RedisPool* pool;
    void operator()(RedisConnection* connection) const;
  };
  using Lease = std::unique_ptr<RedisConnection, GiveBack>;

  Lease acquire();

 private:
  RedisEndpoint endpoint_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<RedisConnection>> idle_;
};

}  // namespace kivo::taskq::detail
