// Redis cache on kivo::redis: a small pool of connections with connect and command time-outs. A
// connection that failed or was left inside WATCH/MULTI is closed, never reused, and an idle one
// that Redis ended is given up before use. Once an operation waited a time-out out, Redis counts
// as silent (kivo::redis::Silence): for a while every operation fails at once, then one at a time
// tries it again.
#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>
#include "platform/log/logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fiber/fiber.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/redis/io.h"
#include "platform/redis/silence.h"

namespace kivo_core {
namespace {

constexpr int MAX_UPDATE_ATTEMPTS = 1000;
// Deletes KEYS[1] only while it holds ARGV[1].
constexpr std::string_view DELETE_IF_SCRIPT =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) "
    "else return 0 end";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo_core.cache");
  return instance;
}

using kivo::redis::ContextPtr;
using kivo::redis::ReplyPtr;
using Args = std::vector<std::string_view>;

ReplyPtr checked(ReplyPtr reply) {
  if (reply->type == REDIS_REPLY_ERROR) {
    throw std::runtime_error("Redis error: " + std::string(reply->str, reply->len));
  }
  return reply;
}

// A reply of a type the command never gives comes from a broken server: the cache's outage.
[[noreturn]] void unexpected_reply() {
  throw CacheUnavailableException("Unexpected Redis reply type");
}

std::optional<std::string> value_of(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_NIL) return std::nullopt;
  if (reply.type != REDIS_REPLY_STRING) unexpected_reply();
  return std::string(reply.str, reply.len);
}

Args set_args(std::string_view key, std::string_view value, const std::string& ttl_text) {
  if (ttl_text.empty()) return {"SET", key, value};
  return {"SET", key, value, "EX", ttl_text};
}

class RedisCache final : public CacheService {
 public:
  RedisCache(kivo::redis::Endpoint endpoint, const RedisCacheOptions& options)
      : endpoint_(std::move(endpoint)),
        options_(options),
        silence_(options.connect_timeout, options.command_timeout) {
    if (options_.pool_size == 0) throw std::invalid_argument("Redis pool size must be at least 1");
  }

  std::optional<std::string> get(const std::string& key) override {
    return run([&](Connection& conn) { return value_of(*conn.checked({"GET", key})); });
  }

  void set(const std::string& key, std::string_view value,
           std::optional<long long> ttl_seconds) override {
    check_ttl(ttl_seconds);
    const auto ttl_text = ttl_seconds ? std::to_string(*ttl_seconds) : std::string();
    run([&](Connection& conn) { conn.checked(set_args(key, value, ttl_text)); });
  }

  void delete_(const std::string& key) override {
    run([&](Connection& conn) { conn.checked({"DEL", key}); });
  }

  std::optional<std::string> take(const std::string& key) override {
    return run([&](Connection& conn) {
      if (getdel_supported_) {
        auto reply = conn.call({"GETDEL", key});
        if (reply->type != REDIS_REPLY_ERROR ||
            !std::string_view(reply->str, reply->len).starts_with("ERR unknown command"))
          return value_of(*checked(std::move(reply)));
        getdel_supported_ = false;
        logger()->info("Redis has no GETDEL; taking values with GET and DEL in a transaction");
      }
      conn.checked({"MULTI"});
      conn.checked({"GET", key});
      conn.checked({"DEL", key});
      const auto exec = conn.checked({"EXEC"});
      if (exec->type != REDIS_REPLY_ARRAY || exec->elements != 2) unexpected_reply();
      return value_of(*exec->element[0]);
    });
  }

  void update(const std::string& key, const Updater& fn,
              std::optional<long long> ttl_seconds) override {
    check_ttl(ttl_seconds);
    const auto ttl_text = ttl_seconds ? std::to_string(*ttl_seconds) : std::string();
    run([&](Connection& conn) {
      for (int attempt = 0; attempt < MAX_UPDATE_ATTEMPTS; ++attempt) {
        conn.checked({"WATCH", key});
        const auto next = fn(value_of(*conn.checked({"GET", key})));
        conn.checked({"MULTI"});
        conn.checked(next ? set_args(key, *next, ttl_text) : Args{"DEL", key});
        // A nil EXEC means another client changed the key after WATCH.
        const auto exec = conn.checked({"EXEC"});
        if (exec->type == REDIS_REPLY_ARRAY) return;
        if (exec->type != REDIS_REPLY_NIL) unexpected_reply();
      }
      throw std::runtime_error("Cache update gave up after repeated conflicts");
    });
  }

  bool add(const std::string& key, std::string_view value, std::chrono::milliseconds ttl) override {
    check_ttl(ttl);
    const auto ttl_text = std::to_string(ttl.count());
    return run([&](Connection& conn) {
      const auto reply = conn.checked({"SET", key, value, "NX", "PX", ttl_text});
      if (reply->type != REDIS_REPLY_STATUS && reply->type != REDIS_REPLY_NIL) unexpected_reply();
      return reply->type == REDIS_REPLY_STATUS;
    });
  }

  bool delete_if(const std::string& key, std::string_view expected) override {
    return run([&](Connection& conn) {
      const auto reply = conn.checked({"EVAL", DELETE_IF_SCRIPT, "1", key, expected});
      if (reply->type != REDIS_REPLY_INTEGER) unexpected_reply();
      return reply->integer == 1;
    });
  }

 private:
  // A leased connection; goes back to the pool when destroyed unless it was discarded.
  struct Connection {
    ~Connection() { owner.release(std::move(context), discarded, probe); }

    ReplyPtr call(const Args& args) {
      ++commands;
      return kivo::redis::command(context.get(), args, owner.options_.command_timeout);
    }
    ReplyPtr checked(const Args& args) { return kivo_core::checked(call(args)); }

    RedisCache& owner;
    bool probe = false;  // the one operation trying a Redis that did not answer
    ContextPtr context;
    int commands = 0;
    bool discarded = false;
  };

  // Runs `fn` on a leased connection; a failed connection is the cache's outage. A pooled
  // connection that the server had closed fails on its first command without running it: that
  // case is retried once on a new connection.
  template <class Fn>
  std::invoke_result_t<Fn&, Connection&> run(Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
      bool probe = false;
      ContextPtr idle = take_idle(probe);
      Connection conn{*this, probe, std::move(idle)};
      const bool reused = conn.context != nullptr;
      const auto started = std::chrono::steady_clock::now();
      try {
        if (!conn.context) conn.context = connect();
        return fn(conn);
      } catch (const kivo::redis::ConnectError& error) {
        conn.discarded = true;
        failed(started, error.what());
        throw CacheUnavailableException(error.what());
      } catch (const kivo::redis::IoError& error) {
        conn.discarded = true;
        if (attempt > 0 || !error.stale() || !reused || conn.commands != 1) {
          const std::string cause = std::string("Redis connection failed: ") + error.what();
          failed(started, cause);
          throw CacheUnavailableException(cause);
        }
        logger()->debug("Redis connection was closed by the server; reconnecting");
      } catch (...) {
        conn.discarded = true;  // may be inside WATCH or MULTI
        throw;
      }
    }
  }

  // An idle connection, or nothing after reserving a slot for a new one. While Redis is silent,
  // an operation fails at once, but for one at a time once the interval is over (`probe`).
  ContextPtr take_idle(bool& probe) {
    std::unique_lock lock(mutex_);
    const bool ready =
        available_.wait_for(lock, options_.connect_timeout + options_.command_timeout,
                            [this] { return leased_ < options_.pool_size || silence_.silent(); });
    if (!ready) throw CacheUnavailableException("No Redis connection became free in time");
    if (silence_.silent()) {
      if (leased_ >= options_.pool_size || !silence_.try_probe(std::chrono::steady_clock::now()))
        throw CacheUnavailableException("Redis did not answer lately: " + silence_.cause());
      probe = true;
    }
    ++leased_;
    // A restart of Redis ends every pooled connection: those are given up here, not tried.
    while (!idle_.empty()) {
      auto context = std::move(idle_.back());
      idle_.pop_back();
      if (!kivo::redis::ended_by_server(context.get())) return context;
    }
    return nullptr;
  }

  // A connection given back whole has had its answers: Redis answers again.
  void release(ContextPtr context, bool discard, bool probe) {
    bool answers_again = false;
    {
      std::lock_guard lock(mutex_);
      --leased_;
      if (probe) silence_.end_probe();
      if (context && !discard) {
        idle_.push_back(std::move(context));
        answers_again = silence_.answered();
      }
    }
    if (answers_again) logger()->info("Redis at {} answers again", endpoint_.address());
    if (probe) {
      available_.notify_all();
    } else {
      available_.notify_one();
    }
  }

  // An operation started at `started` failed. One that waited a time-out out makes Redis silent:
  // the idle connections are given up, and waiting callers fail at once. A quick failure (a
  // refused connection) costs its callers nothing and changes nothing.
  void failed(std::chrono::steady_clock::time_point started, const std::string& cause) {
    const auto now = std::chrono::steady_clock::now();
    if (!silence_.waited_out(started, now)) return;
    bool newly = false;
    {
      std::lock_guard lock(mutex_);
      newly = silence_.timed_out(cause, now);
      idle_.clear();
    }
    if (newly)
      logger()->warn(
          "Redis at {} does not answer ({}): cache operations fail at once, one a "
          "second trying it again",
          endpoint_.address(), cause);
    available_.notify_all();
  }

  // Credentials or a database that Redis refuses stay a plain error (a mistake in the URL).
  ContextPtr connect() const {
    return kivo::redis::connect(endpoint_, options_.connect_timeout, options_.command_timeout);
  }

  const kivo::redis::Endpoint endpoint_;
  const RedisCacheOptions options_;
  std::atomic<bool> getdel_supported_ = true;
  std::mutex mutex_;
  kivo::fiber::CondVar available_;  // a waiting fiber is suspended
  std::vector<ContextPtr> idle_;    // guarded by mutex_
  std::size_t leased_ = 0;          // guarded by mutex_
  kivo::redis::Silence silence_;    // guarded by mutex_
};

}  // namespace

std::shared_ptr<CacheService> make_redis_cache_service(const std::string& url,
                                                       const RedisCacheOptions& options) {
  return std::make_shared<RedisCache>(kivo::redis::parse_url(url), options);
}

}  // namespace kivo_core
