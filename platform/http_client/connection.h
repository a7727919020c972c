#pragma once
// Internal to the HTTP client: one exchange of a call (a request sent, its answer read) on a
// connection of the calling fiber's own io_context, kept per client and context for the calls
// after it. The fiber suspends on each wait; its loop does the rest.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http_client/client.h"

namespace kivo::fiber {
class CancelFlag;
}

namespace kivo::http::detail {

using Clock = std::chrono::steady_clock;

// Where a connection goes; its kept connections are reused by calls to the same.
struct Peer {
  bool https = false;
  std::string_view host;  // a name, or a numeric address without brackets
  std::uint16_t port = 0;
  bool operator==(const Peer&) const = default;
};

inline bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Exchange {
  Peer peer;
  std::string_view head;  // the request's lines, with the blank line closing them
  std::string_view body;
  bool head_request = false;       // the answer carries no body
  bool closes = false;             // the request says Connection: close
  bool follow_redirects = false;   // a redirect's body is read and dropped
  std::size_t max_body_bytes = 0;  // of a buffered body, also once inflated
  // Of the answer bytes buffered by all the process's calls at once.
  std::size_t max_answer_bytes_in_flight = 0;
  bool inflate = false;     // the client asked for gzip or deflate: it inflates what comes so
  bool replayable = false;  // idempotent: may go again on a new connection once it was written
  Clock::time_point started;
  Clock::time_point deadline;                   // of the whole call
  std::chrono::milliseconds connect_timeout{};  // of each new connection, within the deadline
  std::optional<std::chrono::milliseconds> idle_timeout;
  AddressPolicy policy = AddressPolicy::any;
  const kivo::fiber::CancelFlag* cancel = nullptr;
  // Set: the body goes here as it arrives, in the fiber; false stops the transfer.
  const std::function<bool(std::string_view)>* sink = nullptr;
  Response* response = nullptr;  // status, headers and a buffered body
};

// One client's connections, per io_context its fibers have called from. Each context keeps at
// most its part of half the process's open-files limit idle; an idle one older than
// MAX_IDLE_AGE is not reused.
class Pools {
 public:
  static constexpr std::chrono::seconds MAX_IDLE_AGE{60};

  Pools();
  // A context's connections close on its thread (at once when this is it), or with the context
  // if that ends first. Safe from any thread.
  ~Pools();
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;

  // From a fiber: sends the request over a kept connection to the peer (checked against the
  // policy), else a new one, and reads the answer. A kept connection that the peer closed (or
  // wrote to) while it was idle is replaced before the request is written; one found closed
  // before any byte of the answer came is replaced once if nothing of the request went yet or
  // the request is replayable. Throws HttpError; what the sink throws passes.
  void exchange(Exchange& x);

  struct Links;

 private:
  std::shared_ptr<Links> links_;
};

}  // namespace kivo::http::detail
