#include "platform/taskq/redis_connection.h"

#include "platform/fiber/fiber.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/redis_io.h"

namespace kivo::taskq::detail {

namespace {

// A connection that failed, as opposed to a refusal by Redis.
using Unreachable = kivo_core::TaskBrokerUnavailableException;

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

RedisReply convert(const redisReply* reply) {
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::string;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::status;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::error;
      out.str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::integer;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::array;
      out.elements.reserve(reply->elements);
      for (size_t i = 0; i < reply->elements; ++i)
        out.elements.push_back(convert(reply->element[i]));
      break;
    default:
      out.type = RedisReply::Type::nil;
  }
  return out;
}

}  // namespace

const RedisReply& expect(const RedisReply& reply, std::initializer_list<RedisReply::Type> types) {
  for (const auto type : types)
    if (reply.type == type) return reply;
  throw Unreachable("Unexpected Redis reply type");
}

RedisEndpoint parse_redis_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("Malformed Redis URL");
  const auto& u = *parsed;
  if (u.scheme() != "redis")
    throw std::invalid_argument("Unsupported Redis URL scheme: " + std::string(u.scheme()));
  RedisEndpoint endpoint;
  if (!u.host().empty()) endpoint.host = u.host_address();
  if (u.has_port()) endpoint.port = u.port_number();
  if (u.has_userinfo()) {
    endpoint.user = u.user();
    endpoint.password = u.password();
  }
  std::string path = u.path();
  if (!path.empty() && path != "/") {
    try {
      endpoint.db = std::stoi(path.substr(1));
    } catch (const std::exception&) {
      throw std::invalid_argument("Malformed Redis database number");
    }
  }
  return endpoint;
}

Script::Script(std::string script_text) : text(std::move(script_text)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char byte : digest) {
    sha.push_back(hex[byte >> 4]);
    sha.push_back(hex[byte & 0x0f]);
  }
}

RedisConnection::RedisConnection(const RedisEndpoint& endpoint)
    : timeout_(endpoint.command_timeout),
      where_(endpoint.host + ":" + std::to_string(endpoint.port)) {
  // hiredis connects blocking: in a fiber that runs on a thread for blocking calls.
  redisContext* c = kivo::fiber::run_blocking([&] {
    return redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port,
                                   to_timeval(endpoint.connect_timeout));
  });
  if (!c) throw Unreachable("Cannot allocate a Redis connection");
  if (c->err) {
    std::string message = "Cannot connect to Redis at " + where_ + ": " + c->errstr;
    redisFree(c);
    throw Unreachable(message);
  }
  context_ = c;
  try {
    if (!endpoint.password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      if (!endpoint.user.empty()) auth.push_back(endpoint.user);
      auth.push_back(endpoint.password);
      if (command(auth).type == RedisReply::Type::error)
        throw RedisError("Redis refused the credentials at " + where_);
    }
    if (endpoint.db != 0) {
      auto reply = command({"SELECT", std::to_string(endpoint.db)});
      if (reply.type == RedisReply::Type::error)
        throw RedisError("Redis refused SELECT: " + reply.str);
    }
  } catch (...) {
    // No destructor runs for a constructor that throws: the connection is closed here.
    redisFree(c);
    context_ = nullptr;
    throw;
  }
}

RedisConnection::~RedisConnection() {
  if (context_) redisFree(static_cast<redisContext*>(context_));
}

RedisReply RedisConnection::command(const std::vector<std::string>& args) {
  return std::move(pipeline({args}).front());
}

void RedisConnection::set_timeout(std::chrono::milliseconds timeout) {
  if (broken_ || !context_) throw Unreachable("Redis connection to " + where_ + " is broken");
  timeout_ = timeout;
}

RedisReply RedisConnection::checked(const std::vector<std::string>& args) {
  auto reply = command(args);
  if (reply.type == RedisReply::Type::error)
    throw RedisError("Redis " + args.front() + " failed: " + reply.str);
  return reply;
}

namespace {

std::vector<std::string> evalsha_argv(const Script& script, const std::vector<std::string>& keys,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{"EVALSHA", script.sha, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

std::vector<std::string> ScriptCall::evalsha() const { return evalsha_argv(*script, keys, args); }

std::vector<RedisReply> RedisConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  if (broken_ || !context_) throw Unreachable("Redis connection to " + where_ + " is broken");
  std::string request;
  for (const auto& args : commands) kivo_core::redis_io::append_command(request, args);
  std::vector<kivo_core::redis_io::ReplyPtr> raw;
  try {
    raw = kivo_core::redis_io::exchange(static_cast<redisContext*>(context_), request,
                                        commands.size(),
                                        kivo::fiber::CondVar::deadline_after(timeout_));
  } catch (const kivo_core::redis_io::IoError& error) {
    broken_ = true;
    throw Unreachable("Redis I/O error at " + where_ + ": " + error.what());
  }
  std::vector<RedisReply> replies;
  replies.reserve(raw.size());
  for (const auto& reply : raw) replies.push_back(convert(reply.get()));
  return replies;
}

RedisReply RedisConnection::eval_reply(const ScriptCall& call, RedisReply reply) {
  if (reply.type == RedisReply::Type::error && reply.str.rfind("NOSCRIPT", 0) == 0)
    return eval(call);
  if (reply.type == RedisReply::Type::error) throw RedisError("Redis script failed: " + reply.str);
  return reply;
}

RedisReply RedisConnection::eval(const Script& script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = evalsha_argv(script, keys, args);
  auto reply = command(argv);
  if (reply.type == RedisReply::Type::error && reply.str.rfind("NOSCRIPT", 0) == 0) {
    argv[0] = "EVAL";
    argv[1] = script.text;
    reply = command(argv);
  }
  if (reply.type == RedisReply::Type::error) throw RedisError("Redis script failed: " + reply.str);
  return reply;
}

RedisPool::RedisPool(RedisEndpoint endpoint, std::size_t max_idle)
    : endpoint_(std::move(endpoint)), max_idle_(max_idle) {}

RedisPool::Lease::~Lease() {
  if (connection_ && pool_) pool_->release(std::move(connection_));
}

RedisPool::Lease RedisPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
  }
  return Lease(*this, std::make_unique<RedisConnection>(endpoint_));
}

void RedisPool::release(std::unique_ptr<RedisConnection> connection) {
  if (connection->broken()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(connection));
}

}  // namespace kivo::taskq::detail
