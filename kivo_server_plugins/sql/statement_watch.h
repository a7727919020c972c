// Internal to the engine: ends a statement nobody waits for any more.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/fiber/cancel.h"

namespace kivo::sql::detail {

class Connection;

// Watches the statement about to run on `connection` and asks the server to end it when the
// caller of the request it runs for goes away or when it runs past `limit` and a margin (the
// server's own limit should end it first). A server goes on running a statement whose client
// stopped waiting, even one whose connection is closed. Made and destroyed in the calling fiber,
// whose loop times the limit; the cancel is sent from a thread for blocking calls the moment the
// caller goes or the limit passes.
class StatementWatch {
 public:
  StatementWatch(Connection& connection, std::chrono::seconds limit);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // From any thread: ends the watch (waiting for a cancel being sent); true when a cancel was
  // sent, which may also strike a statement run after it on the connection.
  bool stop();

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the timer and the cancel being sent
  std::optional<kivo::fiber::CancelCallback> on_leave_;
};

}  // namespace kivo::sql::detail
