#include "platform/taskq/redis_connection.h"

#include "platform/fiber/fiber.h"

#include <openssl/sha.h>

#include "platform/codec/codec.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::taskq::detail {

namespace {

// A connection that failed, as opposed to a refusal by Redis.
using Unreachable = kivo_core::TaskBrokerUnavailableException;

constexpr std::size_t MAX_IDLE = 16;  // connections a pool keeps

RedisReply convert(const redisReply* reply) {
  RedisReply out;
  out.type = static_cast<RedisReply::Type>(reply->type);
  out.integer = reply->integer;
  if (reply->str != nullptr) out.str.assign(reply->str, reply->len);
  out.elements.reserve(reply->elements);
  for (size_t i = 0; i < reply->elements; ++i) out.elements.push_back(convert(reply->element[i]));
  return out;
}

}  // namespace

const RedisReply& expect(const RedisReply& reply, std::initializer_list<RedisReply::Type> types) {
  for (const auto type : types)
    if (reply.type == type) return reply;
  throw Unreachable("Unexpected Redis reply type");
}

Script::Script(std::string script_text) : text(std::move(script_text)) {
  std::string digest(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       reinterpret_cast<unsigned char*>(digest.data()));
  sha = kivo::codec::hex_encode(digest);
}

RedisConnection::RedisConnection(const RedisEndpoint& endpoint)
    : timeout_(endpoint.command_timeout), where_(endpoint.address()) {
  try {
    context_ = kivo::redis::connect(endpoint, endpoint.connect_timeout, endpoint.command_timeout);
  } catch (const kivo::redis::ConnectError& error) {
    throw Unreachable(error.what());
  } catch (const kivo::redis::IoError& error) {
    throw Unreachable("Redis I/O error at " + where_ + ": " + error.what());
  } catch (const kivo::redis::RefusedError& error) {
    throw RedisError(error.what());
  }
}

RedisReply RedisConnection::checked(const std::vector<std::string>& args) {
  auto reply = command(args);
  if (reply.type == RedisReply::Type::error)
    throw RedisError("Redis " + args.front() + " failed: " + reply.str);
  return reply;
}

std::vector<std::string> ScriptCall::evalsha() const {
  std::vector<std::string> argv{"EVALSHA", script->sha, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<RedisReply> RedisConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  if (broken_) throw Unreachable("Redis connection to " + where_ + " is broken");
  std::string request;
  for (const auto& args : commands) kivo::redis::append_command(request, args);
  std::vector<kivo::redis::ReplyPtr> raw;
  try {
    raw = kivo::redis::exchange(context_.get(), request, commands.size(),
                                kivo::fiber::CondVar::deadline_after(timeout_));
  } catch (const kivo::redis::IoError& error) {
    broken_ = true;
    throw Unreachable("Redis I/O error at " + where_ + ": " + error.what());
  }
  std::vector<RedisReply> replies;
  replies.reserve(raw.size());
  for (const auto& reply : raw) replies.push_back(convert(reply.get()));
  return replies;
}

RedisReply RedisConnection::eval_reply(const ScriptCall& call, RedisReply reply) {
  if (reply.type == RedisReply::Type::error && reply.str.rfind("NOSCRIPT", 0) == 0) {
    std::vector<std::string> argv = call.evalsha();
    argv[0] = "EVAL";
    argv[1] = call.script->text;
    reply = command(argv);
  }
  if (reply.type == RedisReply::Type::error) throw RedisError("Redis script failed: " + reply.str);
  return reply;
}

RedisPool::Lease RedisPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Lease connection(idle_.back().release(), GiveBack{this});
      idle_.pop_back();
      return connection;
    }
  }
  return Lease(new RedisConnection(endpoint_), GiveBack{this});
}

void RedisPool::GiveBack::operator()(RedisConnection* leased) const {
  std::unique_ptr<RedisConnection> connection(leased);
  if (connection->broken()) return;
  connection->set_timeout(pool->endpoint_.command_timeout);
  std::lock_guard lock(pool->mutex_);
  if (pool->idle_.size() < MAX_IDLE) pool->idle_.push_back(std::move(connection));
}

}  // namespace kivo::taskq::detail
