#pragma once
// Internal to the HTTP client: name lookups, on a small pool of threads of their own, their
// answers kept for a short while.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kivo::fiber {
class CancelFlag;
}

namespace kivo::http::detail {

// Lookups that run at once; more wait their turn. Calls for a name being looked up wait for
// that lookup.
inline constexpr std::size_t LOOKUP_THREADS = 4;
// How long an answer is used again, and a name found to have no address (or a failed lookup).
inline constexpr std::chrono::seconds ANSWER_KEPT{30};
inline constexpr std::chrono::seconds FAILURE_KEPT{5};
// Names whose answers are kept at most.
inline constexpr std::size_t MAX_KEPT_ANSWERS = 1024;

// From a fiber: the addresses of `host`, with `port`, into `found` (none when it has none);
// false when `deadline` or the cancel came first (the lookup goes on for the calls after).
bool look_up(const std::string& host, std::uint16_t port,
             std::chrono::steady_clock::time_point deadline, const kivo::fiber::CancelFlag* cancel,
             std::vector<boost::asio::ip::tcp::endpoint>& found);

// The addresses a name has, in the order they are tried.
using AddressLookup = std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;
// For tests: names are looked up with `lookup` (empty: the system's resolver) from now on, on
// the pool's threads; the answers kept are forgotten.
void set_lookup_for_testing(AddressLookup lookup);

}  // namespace kivo::http::detail
