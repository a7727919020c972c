#pragma once
// Internal to the HTTP client: a connection to the first of a name's addresses to answer.
#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kivo::fiber {
class CancelFlag;
}

namespace kivo::http::detail {

// How long an attempt has to connect before the next address is tried beside it.
inline constexpr std::chrono::milliseconds NEXT_ADDRESS_AFTER{250};

// The order addresses are tried in: the families alternate, starting with the first address's.
std::vector<boost::asio::ip::tcp::endpoint> interleaved(
    const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

enum class Dialled { connected, failed, overtaken };

// From a fiber of `context`: connects to `addresses` (interleaved) one after the other, the next
// NEXT_ADDRESS_AFTER after the one before unless that failed sooner; the first to connect is
// `socket` (counted among the outbound connections), the others are closed. `failed`: every
// attempt failed, the last error in `last`. `overtaken`: the deadline or the cancel came first.
Dialled dial(boost::asio::io_context& context,
             const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
             std::chrono::steady_clock::time_point deadline, const kivo::fiber::CancelFlag* cancel,
             boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::endpoint& remote,
             boost::system::error_code& last);

}  // namespace kivo::http::detail
