// Internal to the engine: ends a statement nobody waits for any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kivo::web {
class CancelFlag;
}

namespace kivo::sql::detail {

class Connection;

// Watches the statement running on `connection` from a thread of its own, and asks the server
// to end it when the caller of the request it runs for goes away or when it runs past `limit`
// and a margin (the server's own limit should end it first). A server goes on running a
// statement whose client stopped waiting, even one whose connection is closed.
class StatementWatch {
 public:
  StatementWatch(Connection& connection, std::chrono::seconds limit);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // Ends the watch (waiting for a cancel being sent); true when a cancel was sent, which may
  // also strike a statement run after it on the connection.
  bool stop();

 private:
  void run();

  Connection& connection_;
  const kivo::web::CancelFlag* caller_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;  // guarded by mutex_
  bool sent_ = false;  // written by the watch thread, read after it is joined
  std::thread thread_;
};

}  // namespace kivo::sql::detail
