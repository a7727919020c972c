#include "kivo_server_plugins/sql/statement_watch.h"

#include <exception>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kivo_server_plugins/sql/backend.h"
#include "platform/log/logger.h"
#include "platform/request/context.h"

namespace kivo::sql::detail {
namespace {

// Past the statement limit, before the client's own read time-out gives up on the answer.
constexpr std::chrono::seconds DEADLINE_MARGIN{2};

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo_server_plugins.sql");
  return instance;
}

}  // namespace

struct StatementWatch::State : std::enable_shared_from_this<State> {
  explicit State(Connection& c, boost::asio::io_context* loop) : connection(c), context(loop) {}

  Connection& connection;                          // used while `watching` or `sending`
  boost::asio::io_context* const context;          // the watching fiber's loop; null outside fibers
  std::optional<boost::asio::steady_timer> timer;  // on `context`, used on its thread only
  std::mutex mutex;
  kivo::fiber::CondVar ended;  // a cancel was sent
  bool watching = true;        // guarded by mutex
  bool sending = false;        // guarded by mutex
  bool sent = false;           // guarded by mutex

  // From any thread: sends the cancel once, unless the watch has stopped.
  void fire(const char* why) {
    {
      std::lock_guard lock(mutex);
      if (!watching || sending || sent) return;
      sending = true;
    }
    auto send = [self = shared_from_this(), why] {
      try {
        kivo::fiber::run_blocking([&] { self->connection.cancel(); });
        logger()->debug("Cancelled a statement: {}", why);
      } catch (const std::exception& e) {
        logger()->warn("Could not cancel a statement ({}): {}", why, e.what());
      }
      std::lock_guard lock(self->mutex);
      self->sending = false;
      self->sent = true;
      self->ended.notify_all();
    };
    if (context != nullptr) {
      try {
        kivo::fiber::start(*context, send);
        return;
      } catch (const kivo::fiber::NoRoom&) {
        // sent from here instead
      }
    }
    send();
  }
};

StatementWatch::StatementWatch(Connection& connection, std::chrono::seconds limit)
    : state_(std::make_shared<State>(connection, kivo::fiber::current_context())) {
  if (limit.count() > 0 && state_->context != nullptr) {
    state_->timer.emplace(*state_->context, limit + DEADLINE_MARGIN);
    state_->timer->async_wait([weak = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
      if (ec) return;
      if (auto state = weak.lock()) state->fire("it ran past its time limit");
    });
  }
  on_leave_.emplace(kivo::request::current_cancel_flag(),
                    [state = state_.get()] { state->fire("its caller went away"); });
}

StatementWatch::~StatementWatch() {
  on_leave_.reset();  // a callback running elsewhere ends first
  stop();
  if (state_->timer) state_->timer->cancel();
}

bool StatementWatch::stop() {
  std::unique_lock lock(state_->mutex);
  state_->watching = false;
  state_->ended.wait(lock, [&] { return !state_->sending; });
  return state_->sent;
}

}  // namespace kivo::sql::detail
