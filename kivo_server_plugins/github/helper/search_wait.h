// The bounded wait of a caller that waits for a background search.
#pragma once

#include <chrono>

#include <boost/json/value.hpp>

namespace kivo::taskq {
class AsyncResult;
}

namespace kivo::github {

// How long a waiting caller waits for queued search work before it gets a 504; the work goes on
// and its result is cached (and posted to its callback URLs) when it ends.
inline constexpr std::chrono::milliseconds SEARCH_WAIT_TIMEOUT{std::chrono::seconds(300)};

// The value of the finished work; its failure raised again; a kivo::taskq::ResultTimeout (504)
// saying the search did not finish in time when `timeout` passes first.
boost::json::value wait_for_search(const kivo::taskq::AsyncResult& handle,
                                   std::chrono::milliseconds timeout = SEARCH_WAIT_TIMEOUT);

}  // namespace kivo::github
