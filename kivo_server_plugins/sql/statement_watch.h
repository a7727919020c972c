// Internal to the engine: ends a statement nobody waits for any more.
#pragma once

#include <chrono>
#include <optional>

namespace kivo::fiber {
class CancelFlag;
}

namespace kivo::sql::detail {

class Connection;

// Watches the statement running on `connection` and asks the server to end it when the caller
// of the request it runs for goes away or when it runs past `limit` and a margin (the server's
// own limit should end it first). A server goes on running a statement whose client stopped
// waiting, even one whose connection is closed. One thread of the process watches every
// running statement.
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
  friend class Watcher;

  Connection& connection_;
  const kivo::fiber::CancelFlag* caller_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool watched_ = false;  // in the watcher's list; guarded by its mutex
  bool sent_ = false;     // guarded by the watcher's mutex
};

}  // namespace kivo::sql::detail
