#include "kivo_server_plugins/sql/statement_watch.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kivo_server_plugins/sql/backend.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/run.h"
#include "platform/log/logger.h"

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

// The thread that watches every running statement, started at the first one.
class Watcher {
 public:
  // One per process: a child after fork() starts its own (the parent's thread is not there).
  static Watcher& instance() {
    static std::mutex guard;
    static Watcher* current = nullptr;  // kept to the end: its thread may still wait
    std::lock_guard lock(guard);
    if (current == nullptr || current->fork_ != kivo::fiber::fork_generation())
      current = new Watcher();
    return *current;
  }

  void add(StatementWatch& w) {
    {
      std::lock_guard lock(mutex_);
      w.watched_ = true;
      list_.push_back(&w);
      if (!started_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
    }
    woken_.notify_one();
  }

  bool remove(StatementWatch& w) {
    std::unique_lock lock(mutex_);
    if (w.watched_) {
      list_.erase(std::find(list_.begin(), list_.end(), &w));
      w.watched_ = false;
    }
    sent_.wait(lock, [&] { return cancelling_ != &w; });
    return w.sent_;
  }

 private:
  Watcher() : fork_(kivo::fiber::fork_generation()) {}

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next;
      for (std::size_t i = 0; i < list_.size(); ++i) {
        StatementWatch& w = *list_[i];
        const bool gone = w.caller_ != nullptr && w.caller_->cancelled();
        if (gone || (w.deadline_ && now >= *w.deadline_)) {
          list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
          w.watched_ = false;
          w.sent_ = true;
          cancelling_ = &w;
          lock.unlock();
          cancel(w, gone ? "its caller went away" : "it ran past its time limit");
          lock.lock();
          cancelling_ = nullptr;
          sent_.notify_all();
          next = now;
          break;
        }
        Clock::time_point due = now + CALLER_CHECK;
        if (w.caller_ == nullptr || (w.deadline_ && *w.deadline_ < due)) due = *w.deadline_;
        if (!next || due < *next) next = due;
      }
      if (next) {
        woken_.wait_until(lock, *next);
      } else {
        woken_.wait(lock);
      }
    }
  }

  static void cancel(StatementWatch& w, const char* why) {
    try {
      w.connection_.cancel();
      logger()->debug("Cancelled a statement: {}", why);
    } catch (const std::exception& e) {
      logger()->warn("Could not cancel a statement ({}): {}", why, e.what());
    }
  }

  const unsigned fork_;  // the fork generation it was made in
  std::mutex mutex_;
  std::condition_variable woken_;  // a statement added
  std::condition_variable sent_;   // a cancel ended
  std::vector<StatementWatch*> list_;
  StatementWatch* cancelling_ = nullptr;
  bool started_ = false;  // the thread runs (detached: it waits to the process's end)
};

StatementWatch::StatementWatch(Connection& connection, std::chrono::seconds limit)
    : connection_(connection), caller_(kivo::fiber::current_cancel_flag()) {
  if (limit.count() > 0) deadline_ = Clock::now() + limit + DEADLINE_MARGIN;
  if (caller_ != nullptr || deadline_) Watcher::instance().add(*this);
}

StatementWatch::~StatementWatch() { stop(); }

bool StatementWatch::stop() { return Watcher::instance().remove(*this); }

}  // namespace kivo::sql::detail
