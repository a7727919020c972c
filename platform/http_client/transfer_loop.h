#pragma once
// Internal to the HTTP client: transfers run on a libcurl multi handle driven by epoll on one
// thread, so a call that waits on a slow peer holds a connection and a sleeping caller, not a
// poll loop of its own, and all calls share one connection cache.
#include <curl/curl.h>

#include <memory>

#include "platform/http_client/multi.h"

namespace kivo::http::detail {

class TransferLoop {
 public:
  // The loop's cache keeps its part of `share` open (in use and idle); `split` loops divide it.
  TransferLoop(std::shared_ptr<const BudgetShare> share, std::size_t split);
  ~TransferLoop();  // ends transfers still running with CURLE_ABORTED_BY_CALLBACK, joins
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs the prepared easy handle to its end on the loop thread and blocks until then. The
  // handle's callbacks run on the loop thread. `cancel` (may be null) is looked at while the
  // transfer waits, at least every few hundred milliseconds.
  Outcome perform(CURL* easy, const kivo::fiber::CancelFlag* cancel);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kivo::http::detail
