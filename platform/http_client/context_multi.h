#pragma once
// Internal to the HTTP client: a call made from a fiber runs on a libcurl multi handle of the
// fiber's own io_context, driven by that context's reactor and timers on its thread, so the
// transfer needs no other thread and its end resumes the fiber where it runs.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::http::detail {

struct Call;

// A streamed body on its way from the loop to the calling fiber, where the sink runs: the
// write callback gathers what arrives, and pauses the transfer while the fiber is behind.
struct BodyStream {
  // Run in the fiber; false stops the transfer, which then ends without an error. What it
  // throws ends the transfer and leaves perform().
  const std::function<bool(std::string_view)>* sink = nullptr;

  // libcurl's write callback.
  std::size_t offer(const char* data, std::size_t n);

  Call* call = nullptr;
  std::string gathered;  // not yet taken by the fiber
  bool paused = false;   // libcurl holds bytes until the transfer is unpaused
};

// One client's multis, one per io_context its fibers have called from.
class ContextMultis {
 public:
  // The multis together keep at most half the process's open-files limit of connections open:
  // more than the outbound share lets be in flight, so that calls in flight never push each
  // other's connections out of the cache (a closed one lingers in TIME_WAIT and makes every
  // connect search longer for a free port).
  ContextMultis();
  // Each multi ends on its context's thread (transfers still running end aborted), or with its
  // context if that ends first. Safe from any thread.
  ~ContextMultis();
  ContextMultis(const ContextMultis&) = delete;
  ContextMultis& operator=(const ContextMultis&) = delete;

  // From a fiber: runs the prepared handle to its end on the fiber's context and suspends the
  // fiber meanwhile. The fiber's cancel flag, if any, ends the call when it is cancelled, at once
  // and wherever the call is; a cancelled call ends with CURLE_ABORTED_BY_CALLBACK. With `stream`, whose
  // offer() is the handle's write callback, the body reaches stream->sink in the fiber as it
  // arrives. The call first takes a place in the process's outbound share, waiting in turn while
  // all are taken; past `deadline` it ends with CURLE_NO_CONNECTION_AVAILABLE.
  CURLcode perform(CURL* easy, BodyStream* stream, std::chrono::steady_clock::time_point deadline);
  // Once, on a new handle before its first perform(): the callbacks through which the multis
  // see its connections open and close.
  static void prepare(CURL* easy);

  struct Links;

 private:
  std::shared_ptr<Links> links_;
};

}  // namespace kivo::http::detail
