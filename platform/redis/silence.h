#pragma once
// Whether a Redis server answers, as the operations of one client find it. Once an operation
// waited a time-out out, the server counts as silent: for a second every operation fails at once,
// then one at a time tries it again, until one is answered. So requests (and a server's shutdown,
// which waits for them) do not each wait the time-outs out in turn. Not synchronised: the client
// guards it with its own mutex, beside the connections it pools.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace kivo::redis {

class Silence {
 public:
  using Clock = std::chrono::steady_clock;
  // How long operations fail at once after one waited a time-out out.
  static constexpr std::chrono::seconds RETRY_INTERVAL{1};

  // A failure quicker than the shorter time-out (a refused connection) costs its callers nothing
  // and changes nothing.
  Silence(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds command_timeout)
      : shortest_timeout_(std::min(connect_timeout, command_timeout)) {}

  bool silent() const { return silent_; }
  // What the operation that made it silent met, for messages.
  const std::string& cause() const { return cause_; }

  // While silent: whether the caller is the one operation trying Redis again, which it may be
  // once the interval is over and no other one is trying; it is until end_probe().
  bool try_probe(Clock::time_point now) {
    if (probing_ || now < retry_at_) return false;
    probing_ = true;
    return true;
  }
  void end_probe() { probing_ = false; }

  // An operation had its answers: true when Redis was silent until now.
  bool answered() { return std::exchange(silent_, false); }

  // Whether an operation started at `started` and failed at `now` waited a time-out out.
  bool waited_out(Clock::time_point started, Clock::time_point now) const {
    return now - started >= shortest_timeout_;
  }
  // An operation waited a time-out out at `now`, meeting `cause`: operations fail at once for the
  // interval. True when Redis was not silent before.
  bool timed_out(std::string cause, Clock::time_point now) {
    cause_ = std::move(cause);
    retry_at_ = now + RETRY_INTERVAL;
    return !std::exchange(silent_, true);
  }

 private:
  std::chrono::milliseconds shortest_timeout_;
  bool silent_ = false;
  bool probing_ = false;
  Clock::time_point retry_at_;
  std::string cause_;
};

}  // namespace kivo::redis
