/*
 * Sends commands to Redis, copies the replies into plain values and lends out pooled connections.
 * Failures are of two kinds: Unreachable for a connection that failed or a reply of an unexpected
 * type, RedisError for a refusal by Redis. A connection that failed during an exchange is not
 * pooled again; its return tells the pool, which may then declare Redis silent. During a silence
 * acquire throws at once, except for a caller admitted as a probe, and a connection returned in
 * working order ends the silence.
 */
#include "platform/taskq/redis_connection.h"

#include "platform/fiber/fiber.h"
#include "platform/log/logger.h"

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "platform/codec/codec.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::taskq::detail {

namespace {

// A connection that failed, as opposed to a refusal by Redis.
using Unreachable = kivo_core::TaskBrokerUnavailableException;

constexpr std::size_t MAX_IDLE = 16;  // connections a pool keeps

std::shared_ptr<spdlog::logger> pool_logger() {
  static const auto instance = kivo::log::named("kivo.taskq");
  return instance;
}

// Makes a deep copy, so the result does not depend on the life of the hiredis reply. The cast
// needs RedisReply::Type to have the numbers of hiredis's reply types. Text is copied by length
// because Redis strings may hold zero bytes.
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

// Returns the reference it was given, so the reply must outlive the use of the result. An error
// reply also throws unless the caller lists that type.
const RedisReply& expect(const RedisReply& reply, std::initializer_list<RedisReply::Type> types) {
  for (const auto type : types)
    if (reply.type == type) return reply;
  throw Unreachable("Unexpected Redis reply type");
}

// Redis caches scripts under the hex SHA-1 of their exact text, so the text must not change once
// the digest is taken.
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
    // A refusal keeps its own type so that RedisPool::acquire does not take it for a Redis that
    // fails to answer.
    throw RedisError(error.what());
  }
}

// `args` must not be empty: the command's name is taken from its front for the error text.
RedisReply RedisConnection::checked(const std::vector<std::string>& args) {
  auto reply = command(args);
  if (reply.type == RedisReply::Type::error)
    throw RedisError("Redis " + args.front() + " failed: " + reply.str);
  return reply;
}

// The key count tells Redis where the keys end and the arguments begin: keys a, b and argument x
// give EVALSHA, the digest, 2, a, b, x.
std::vector<std::string> ScriptCall::evalsha() const {
  std::vector<std::string> argv{"EVALSHA", script->sha, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Sends all commands in one request under a single deadline and returns the replies in the same
// order. An error reply to one command is returned as a value, not thrown, so the caller must
// check each.
std::vector<RedisReply> RedisConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  if (broken()) throw Unreachable("Redis connection to " + where_ + " is broken");
  std::string request;
  for (const auto& args : commands) kivo::redis::append_command(request, args);
  std::vector<kivo::redis::ReplyPtr> raw;
  try {
    raw = kivo::redis::exchange(context_.get(), request, commands.size(),
                                kivo::fiber::CondVar::deadline_after(timeout_));
  } catch (const kivo::redis::IoError& error) {
    // After a failed exchange, replies may still be on their way and would be taken for answers to
    // later commands. The failure is kept so that GiveBack can report it and drop the connection.
    failure_ = "Redis I/O error at " + where_ + ": " + error.what();
    throw Unreachable(failure_);
  }
  std::vector<RedisReply> replies;
  replies.reserve(raw.size());
  for (const auto& reply : raw) replies.push_back(convert(reply.get()));
  return replies;
}

// NOSCRIPT means that Redis does not have the script, for example after a restart, and that
// nothing ran, so sending it again cannot apply it twice. EVAL takes the same arguments with the
// text in place of the digest, and also caches the script for later calls.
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

// The lock covers the idle list and the silence state, not the connecting, which can take as long
// as the connect timeout and would hold up other callers. The start time travels with the lease so
// that a later failure can be judged by how long it took.
RedisPool::Lease RedisPool::acquire() {
  const auto started = kivo::redis::Silence::Clock::now();
  bool probe = false;
  {
    std::lock_guard lock(mutex_);
    if (silence_.silent()) {
      if (!silence_.try_probe(started))
        throw Unreachable("Redis did not answer lately: " + silence_.cause());
      probe = true;
    }
    // A restart of Redis ends every pooled connection: those are given up here, not tried.
    while (!idle_.empty()) {
      // The connection returned last is tried first. One that has ended is closed when this
      // pointer leaves scope, and the loop goes on to the next.
      std::unique_ptr<RedisConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (!connection->ended()) return Lease(connection.release(), GiveBack{this, started, probe});
    }
  }
  try {
    return Lease(new RedisConnection(endpoint_), GiveBack{this, started, probe});
  } catch (const Unreachable& error) {
    failed(started, probe, error.what());
    throw;
  } catch (...) {
    if (probe) end_probe();  // refused by Redis (credentials, database)
    throw;
  }
}

// Runs when a lease ends. The pool is held by plain pointer, so it must outlive its leases. The
// unique_ptr closes the connection on each path that does not move it into the idle list.
void RedisPool::GiveBack::operator()(RedisConnection* leased) const {
  std::unique_ptr<RedisConnection> connection(leased);
  if (connection->broken()) {
    pool->failed(started, probe, connection->failure());
    return;
  }
  // The holder may have changed the timeout, so the next one gets the configured value.
  connection->set_timeout(pool->endpoint_.command_timeout);
  bool answers_again = false;
  {
    std::lock_guard lock(pool->mutex_);
    if (probe) pool->silence_.end_probe();
    answers_again = pool->silence_.answered();
    // With 16 already idle, this connection stays in the local pointer and is closed after the
    // lock is released.
    if (pool->idle_.size() < MAX_IDLE) pool->idle_.push_back(std::move(connection));
  }
  if (answers_again)
    pool_logger()->info("The task broker's Redis at {} answers again", pool->endpoint_.address());
}

void RedisPool::end_probe() {
  std::lock_guard lock(mutex_);
  silence_.end_probe();
}

void RedisPool::failed(kivo::redis::Silence::Clock::time_point started, bool probe,
                       const std::string& failure) {
  const auto now = kivo::redis::Silence::Clock::now();
  bool newly = false;
  {
    std::lock_guard lock(mutex_);
    // Comes before the early return below, so a probe is ended whichever way the failure is
    // judged.
    if (probe) silence_.end_probe();
    if (!silence_.waited_out(started, now)) return;  // refused at once: callers lose nothing
    newly = silence_.timed_out(failure, now);
    // The idle connections lead to the same silent Redis, and each would cost its next holder a
    // full timeout.
    idle_.clear();
  }
  if (newly)
    pool_logger()->warn(
        "The task broker's Redis at {} does not answer ({}): broker commands fail at once, one a "
        "second trying it again",
        endpoint_.address(), failure);
}

}  // namespace kivo::taskq::detail
