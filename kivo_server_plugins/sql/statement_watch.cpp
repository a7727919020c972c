#include "kivo_server_plugins/sql/statement_watch.h"

#include <exception>

#include "kivo_server_plugins/sql/backend.h"
#include "platform/log/logger.h"
#include "platform/web/cancel.h"

namespace kivo::sql::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running statement's caller is looked at: the cancel flag has no wake-up.
constexpr std::chrono::milliseconds CALLER_CHECK{200};
// Past the statement limit, before the client's own read time-out gives up on the answer.
constexpr std::chrono::seconds DEADLINE_MARGIN{2};

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo_server_plugins.sql");
  return instance;
}

}  // namespace

StatementWatch::StatementWatch(Connection& connection, std::chrono::seconds limit)
    : connection_(connection), caller_(kivo::web::current_cancel_flag()) {
  if (limit.count() > 0) deadline_ = Clock::now() + limit + DEADLINE_MARGIN;
  if (caller_ != nullptr || deadline_) thread_ = std::thread([this] { run(); });
}

StatementWatch::~StatementWatch() { stop(); }

bool StatementWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  woken_.notify_one();
  if (thread_.joinable()) thread_.join();
  return sent_;
}

void StatementWatch::run() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    const bool gone = caller_ != nullptr && caller_->cancelled();
    if (gone || (deadline_ && Clock::now() >= *deadline_)) {
      lock.unlock();
      const char* why = gone ? "its caller went away" : "it ran past its time limit";
      sent_ = true;
      try {
        connection_.cancel();
        logger()->debug("Cancelled a statement: {}", why);
      } catch (const std::exception& e) {
        logger()->warn("Could not cancel a statement ({}): {}", why, e.what());
      }
      return;
    }
    auto until = Clock::now() + CALLER_CHECK;
    if (caller_ == nullptr || (deadline_ && *deadline_ < until)) until = *deadline_;
    woken_.wait_until(lock, until);
  }
}

}  // namespace kivo::sql::detail
