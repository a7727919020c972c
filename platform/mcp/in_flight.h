#pragma once
// The tools/call requests being served, by caller, server and JSON-RPC id, so that a caller's
// notifications/cancelled ends its own call at once: the call runs under a cancel flag of its
// own, which stops its outbound calls as a caller going away does. Behind several nodes, a notice
// that matches no call here goes on through Redis to the node that holds the call.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/fiber/cancel.h"
#include "platform/web/request.h"

namespace kivo::mcp {

// Who made a request, as far as a notice can tell: a digest of the credentials it carried (its
// Authorization and X-Api-Key headers), so that only the same credentials match. Empty for a
// request without any: such callers cannot be told apart, and their calls are not cancelled.
std::string caller_identity(const web::Request& request);

struct CallKey {
  std::string caller;  // caller_identity()
  std::string server;  // the MCP server's name
  std::string id;      // the JSON-RPC id as JSON text: 1 and "1" differ
};

// Calls held at once; a call beyond it runs as before, without a notice to end it. The server
// serves far fewer requests at once.
inline constexpr std::size_t MAX_CALLS_IN_FLIGHT = 16'384;
// The Redis channel the nodes pass notices on.
inline constexpr const char* CANCEL_CHANNEL = "kivo:mcp:cancelled";

// Thread-safe.
class InFlightCalls {
 public:
  explicit InFlightCalls(std::size_t capacity = MAX_CALLS_IN_FLIGHT);
  ~InFlightCalls();  // stops relaying; every Call has ended
  InFlightCalls(const InFlightCalls&) = delete;
  InFlightCalls& operator=(const InFlightCalls&) = delete;

  // A call held while it lives. Its flag is cancelled by a matching notice, and when the flag it
  // was entered under (the request's) is.
  class Call {
   public:
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const fiber::CancelFlag* flag() const { return flag_.get(); }
    bool cancelled() const { return flag_->cancelled(); }

   private:
    friend class InFlightCalls;
    Call(InFlightCalls& owner, std::string key, const fiber::CancelFlag* parent);

    InFlightCalls& owner_;
    const std::string key_;
    const std::shared_ptr<fiber::CancelFlag> flag_ = std::make_shared<fiber::CancelFlag>();
    fiber::CancelCallback on_parent_;  // after flag_: unregistered before it goes
  };

  // Holds the call of `key` under `parent` (may be null); none for a key without a caller or
  // when the registry is full.
  std::unique_ptr<Call> enter(const CallKey& key, const fiber::CancelFlag* parent);
  // Cancels the calls of `key` held here; how many there were.
  std::size_t cancel_here(const CallKey& key);
  // A caller's notice: cancels its calls here, and when there is none, hands the notice to the
  // other nodes (when relaying). Returns at once.
  void cancel(const CallKey& key);
  std::size_t size() const;

  // Passes the notices that match nothing here to the other nodes through the Redis server at
  // `url` (redis://...), on `channel`, and takes theirs. Connections are made, and made again
  // after a failure, on threads of their own. Called once, before calls are served. Throws
  // std::invalid_argument for a bad URL.
  void relay_through(const std::string& url, std::string channel = CANCEL_CHANNEL);
  // Whether the notices of other nodes reach this one now (subscribed to the channel).
  bool relaying() const;

 private:
  class Relay;
  void leave(const std::string& key, const fiber::CancelFlag* flag);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_multimap<std::string, std::shared_ptr<fiber::CancelFlag>> calls_;
  std::unique_ptr<Relay> relay_;
};

}  // namespace kivo::mcp
