#pragma once
// Internal to the HTTP client: a libcurl multi handle and the calls it runs, one per client
// and io_context whose fibers call.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/fiber/fiber.h"

namespace kivo::fiber {
class CancelFlag;
}

namespace kivo::http::detail {

// How often running transfers are checked for a cancelled caller.
inline constexpr std::chrono::milliseconds CANCEL_SWEEP{200};

struct BodyStream;

struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;  // the caller's cancel flag was set while the transfer ran
};

// One caller's transfer; lives on the caller's stack until `done` is set.
struct Call {
  CURL* easy = nullptr;
  const kivo::fiber::CancelFlag* cancel = nullptr;
  Outcome outcome;
  std::size_t index = 0;                      // in the multi's active calls, on its thread only
  std::atomic<std::uint32_t> done{0};         // 1 once the multi has finished with the call
  std::optional<kivo::fiber::Waiter> waiter;  // the calling fiber's, for each of its waits
  // Its body goes to the fiber piece by piece. The fiber waits on `waiter` only while
  // `parked`, and runs other waits (its sink's) between: it is woken only then. Both are used
  // on the fiber's thread only, which runs the multi.
  BodyStream* stream = nullptr;
  bool parked = false;
};

// A multi handle and its running calls; used by one thread at a time.
class Multi {
 public:
  Multi();
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  CURLM* get() const noexcept { return multi_; }
  std::size_t running() const noexcept { return active_.size(); }

  // Adds the call's handle; a handle the multi refuses finishes the call at once. The multi's
  // cache keeps at most `connections` (its part of the client's budget).
  void add(Call* c, std::size_t connections);
  // Finishes the calls whose transfers ended.
  void read_messages();
  // Takes the call's handle out and finishes the call with `code`.
  void end(Call* c, CURLcode code);
  // Ends the transfers whose caller went away.
  void sweep_cancelled();
  void abort_all(CURLcode code = CURLE_ABORTED_BY_CALLBACK);
  // Closes the cached connections (their sockets' close callbacks run); calls must be done.
  void cleanup();

 private:
  void finish(Call* c, CURLcode code);

  CURLM* multi_ = nullptr;
  std::size_t applied_connections_ = 0;
  std::vector<Call*> active_;
};

}  // namespace kivo::http::detail
