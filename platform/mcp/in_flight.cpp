#include "platform/mcp/in_flight.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/codec/codec.h"
#include "platform/mcp/logger.h"
#include "platform/redis/io.h"

namespace kivo::mcp {

namespace json = boost::json;

namespace {

std::string key_text(const CallKey& key) { return key.caller + '\n' + key.server + '\n' + key.id; }

}  // namespace

std::string caller_identity(const web::Request& request) {
  const std::optional<std::string> authorization = request.header("authorization");
  const std::optional<std::string> api_key = request.header("x-api-key");
  if (!authorization && !api_key) return "";
  std::string credentials;
  credentials += authorization ? "1" + *authorization : "0";
  credentials += '\0';
  credentials += api_key ? "1" + *api_key : "0";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(credentials.data(), credentials.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    return "";
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Two threads, each with its own connection: one publishes the notices handed to it, one
// listens on the channel and cancels what the other nodes' notices match here.
class InFlightCalls::Relay {
 public:
  Relay(InFlightCalls& calls, redis::Endpoint endpoint, std::string channel)
      : calls_(calls),
        endpoint_(std::move(endpoint)),
        channel_(std::move(channel)),
        node_(codec::hex_encode(codec::random_bytes(12))),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    publisher_ = std::thread([this] { publishing(); });
    subscriber_ = std::thread([this] { subscribing(); });
  }

  ~Relay() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    publisher_.join();
    subscriber_.join();
    ::close(wake_);
  }

  void publish(const CallKey& key) {
    std::string message = json::serialize(json::object{
        {"node", node_}, {"caller", key.caller}, {"server", key.server}, {"id", key.id}});
    {
      std::lock_guard lock(mutex_);
      // A flood of notices for calls held nowhere is dropped here, not queued without end.
      if (pending_.size() >= MAX_PENDING) return;
      pending_.push_back(std::move(message));
    }
    changed_.notify_all();
  }

  bool subscribed() const { return subscribed_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t MAX_PENDING = 1024;
  static constexpr std::size_t MAX_UNREAD_BYTES = 64 * 1024;
  static constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
  static constexpr std::chrono::milliseconds COMMAND_TIMEOUT{2000};
  static constexpr std::chrono::milliseconds RETRY_AFTER{1000};
  static constexpr std::chrono::milliseconds QUIET_BEFORE_PING{30'000};

  // Logs the first failure of an episode and its end, not every attempt between.
  struct Episode {
    bool failing = false;
    void failed(const char* what, const Relay& relay, const std::exception& e) {
      if (std::exchange(failing, true)) return;
      mcp_logger()->warn("Cancel notices: cannot {} through Redis at {}: {}", what,
                         relay.endpoint_.address(), e.what());
    }
    void recovered(const char* what, const Relay& relay) {
      if (!std::exchange(failing, false)) return;
      mcp_logger()->info("Cancel notices: {} through Redis at {} again", what,
                         relay.endpoint_.address());
    }
  };

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Waits RETRY_AFTER, or less when stopping; false when stopping.
  bool pause() {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, RETRY_AFTER, [&] { return stopping_; });
  }

  void publishing() {
    redis::ContextPtr connection;
    Episode episode;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      const std::string message = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      // A kept connection the server has closed is found by the first command: once more on a
      // new one.
      for (int attempt = 0; attempt < 2; ++attempt) {
        const bool kept = connection != nullptr;
        try {
          if (!connection) connection = redis::connect(endpoint_, CONNECT_TIMEOUT, COMMAND_TIMEOUT);
          redis::command(connection.get(), {"PUBLISH", channel_, message}, COMMAND_TIMEOUT);
          episode.recovered("publishing", *this);
          break;
        } catch (const std::exception& e) {
          connection.reset();
          if (kept) continue;
          episode.failed("publish", *this, e);
          break;
        }
      }
      lock.lock();
    }
  }

  void subscribing() {
    Episode episode;
    while (!stopping()) {
      try {
        redis::ContextPtr connection = redis::connect(endpoint_, CONNECT_TIMEOUT, COMMAND_TIMEOUT);
        const redis::ReplyPtr reply =
            redis::command(connection.get(), {"SUBSCRIBE", channel_}, COMMAND_TIMEOUT);
        if (reply->type != REDIS_REPLY_ARRAY)
          throw std::runtime_error(reply->type == REDIS_REPLY_ERROR ? reply->str
                                                                    : "unexpected reply");
        subscribed_.store(true, std::memory_order_release);
        episode.recovered("listening", *this);
        listen(connection.get());
      } catch (const std::exception& e) {
        episode.failed("listen", *this, e);
      }
      subscribed_.store(false, std::memory_order_release);
      if (!pause()) return;
    }
  }

  // Takes the channel's messages until stopping; throws when the connection fails. A quiet
  // connection is asked for a PING now and then: a server gone without a word is found so.
  void listen(redisContext* connection) {
    using Clock = std::chrono::steady_clock;
    redisReader* reader = connection->reader;
    char buffer[16 * 1024];
    Clock::time_point heard = Clock::now();
    std::optional<Clock::time_point> pinged;
    for (;;) {
      void* reply = nullptr;
      while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr) {
        heard = Clock::now();
        pinged.reset();
        take(redis::ReplyPtr(static_cast<redisReply*>(reply)));
        reply = nullptr;
      }
      if (reader->err != 0)
        throw std::runtime_error(std::string("unreadable reply: ") + reader->errstr);
      if (reader->len - reader->pos > MAX_UNREAD_BYTES)
        throw std::runtime_error("a message beyond its bound");
      const Clock::time_point now = Clock::now();
      if (pinged && now - *pinged > COMMAND_TIMEOUT)
        throw std::runtime_error("no answer to a PING within the command time-out");
      if (!pinged && now - heard > QUIET_BEFORE_PING) {
        static constexpr std::string_view PING = "*1\r\n$4\r\nPING\r\n";
        if (::send(connection->fd, PING.data(), PING.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(PING.size()))
          throw std::runtime_error("cannot send a PING");
        pinged = now;
      }
      pollfd waits[2] = {{connection->fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      const auto wait = pinged ? COMMAND_TIMEOUT : QUIET_BEFORE_PING;
      if (::poll(waits, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "poll");
      if (stopping()) return;
      if (waits[0].revents == 0) continue;
      const ssize_t got = ::recv(connection->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) throw std::runtime_error("Server closed the connection");
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "recv");
      }
      if (redisReaderFeed(reader, buffer, static_cast<std::size_t>(got)) != REDIS_OK)
        throw std::runtime_error(std::string("unreadable reply: ") + reader->errstr);
    }
  }

  // One pushed message: ["message", channel, notice].
  void take(redis::ReplyPtr reply) {
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return;
    const redisReply* kind = reply->element[0];
    const redisReply* payload = reply->element[2];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message" ||
        payload->type != REDIS_REPLY_STRING)
      return;
    json::error_code ec;
    const json::value notice = json::parse(std::string_view(payload->str, payload->len), ec);
    const json::object* fields = notice.if_object();
    if (ec || !fields) return;
    auto text = [&](std::string_view name) -> std::string {
      const json::value* v = fields->if_contains(name);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    if (text("node") == node_) return;  // handled here before it was sent
    CallKey key{text("caller"), text("server"), text("id")};
    if (key.caller.empty()) return;
    if (const std::size_t cancelled = calls_.cancel_here(key); cancelled > 0)
      mcp_logger()->info("Cancelled {} call(s) of server {} for a notice from another node",
                         cancelled, key.server);
  }

  InFlightCalls& calls_;
  const redis::Endpoint endpoint_;
  const std::string channel_;
  const std::string node_;  // names this node's own messages
  const int wake_;          // eventfd: ends the subscriber's wait

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;            // guarded by mutex_
  std::deque<std::string> pending_;  // guarded by mutex_
  std::atomic<bool> subscribed_{false};
  std::thread publisher_;
  std::thread subscriber_;
};

InFlightCalls::Call::Call(InFlightCalls& owner, std::string key, const fiber::CancelFlag* parent)
    : owner_(owner),
      key_(std::move(key)),
      on_parent_(parent, [flag = flag_.get()] { flag->cancel(); }) {}

InFlightCalls::Call::~Call() { owner_.leave(key_, flag_.get()); }

InFlightCalls::InFlightCalls(std::size_t capacity) : capacity_(capacity) {}

InFlightCalls::~InFlightCalls() { relay_.reset(); }

std::unique_ptr<InFlightCalls::Call> InFlightCalls::enter(const CallKey& key,
                                                          const fiber::CancelFlag* parent) {
  if (key.caller.empty()) return nullptr;
  std::string text = key_text(key);
  std::unique_ptr<Call> call(new Call(*this, text, parent));
  std::lock_guard lock(mutex_);
  if (calls_.size() >= capacity_) return nullptr;
  calls_.emplace(std::move(text), call->flag_);
  return call;
}

void InFlightCalls::leave(const std::string& key, const fiber::CancelFlag* flag) {
  std::lock_guard lock(mutex_);
  auto [first, last] = calls_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == flag) {
      calls_.erase(it);
      return;
    }
  }
}

std::size_t InFlightCalls::cancel_here(const CallKey& key) {
  std::vector<std::shared_ptr<fiber::CancelFlag>> matched;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = calls_.equal_range(key_text(key));
    for (auto it = first; it != last; ++it) matched.push_back(it->second);
  }
  // Cancelled outside the lock: the callbacks wake the calls, which leave the registry.
  for (const auto& flag : matched) flag->cancel();
  return matched.size();
}

void InFlightCalls::cancel(const CallKey& key) {
  if (key.caller.empty()) return;
  if (cancel_here(key) > 0 || !relay_) return;
  relay_->publish(key);
}

std::size_t InFlightCalls::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

void InFlightCalls::relay_through(const std::string& url, std::string channel) {
  relay_.reset();
  relay_ = std::make_unique<Relay>(*this, redis::parse_url(url), std::move(channel));
}

bool InFlightCalls::relaying() const { return relay_ && relay_->subscribed(); }

}  // namespace kivo::mcp
