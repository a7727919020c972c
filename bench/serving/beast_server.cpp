// A minimal Beast server on C++20 coroutines, with no project code: the reference point of the
// bare server's figures and, with --delay-ms, the slow outside API of the serving benchmarks.
// Every request gets a small JSON answer after the delay (an Asio timer, so a waiting request
// holds no thread). Prints "PORT=<n>" once listening; on SIGINT/SIGTERM prints what it served.
//
//   beast_server [--port N] [--threads N] [--delay-ms N]
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr std::size_t BODY_LIMIT = 1 << 20;

// The answer of the team-spend endpoint of the outside API, small enough for the hot path too.
const std::string ANSWER =
    R"({"teamMemberSpend":[{"email":"bench@team.example","spendCents":1250,"fastPremiumRequests":3}],)"
    R"("totalMembers":1,"totalPages":1})";

struct Counters {
  std::atomic<long long> served{0};
  std::atomic<long> in_flight{0};
  std::atomic<long> peak_in_flight{0};
  std::atomic<long> connections{0};
  std::atomic<long> peak_connections{0};
};

void raise_peak(std::atomic<long>& peak, long value) {
  long seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

asio::awaitable<void> session(tcp::socket socket, std::chrono::milliseconds delay,
                              Counters& counters) {
  raise_peak(counters.peak_connections, ++counters.connections);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  asio::steady_timer timer(stream.get_executor());
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(BODY_LIMIT);
      stream.expires_after(IDLE_TIMEOUT);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      auto request = parser.release();
      raise_peak(counters.peak_in_flight, ++counters.in_flight);
      if (delay.count() > 0) {
        stream.expires_never();
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      --counters.in_flight;
      http::response<http::string_body> response(http::status::ok, request.version());
      response.set(http::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.body() = request.target() == "/ping" ? R"({"data":"pong","meta":null})" : ANSWER;
      response.prepare_payload();
      stream.expires_after(IDLE_TIMEOUT);
      co_await http::async_write(stream, response, asio::use_awaitable);
      ++counters.served;
      if (!response.keep_alive()) break;
    }
  } catch (const boost::system::system_error& e) {
    // End of stream, a reset or the idle time-out: the connection is done.
    if (e.code() != http::error::end_of_stream && e.code() != asio::error::connection_reset &&
        e.code() != beast::error::timeout && e.code() != asio::error::eof) {
      std::cerr << "beast_server: connection failed: " << e.code().message() << "\n";
    }
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  --counters.connections;
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, std::chrono::milliseconds delay,
                             Counters& counters) {
  for (;;) {
    // Each connection on its own strand: its stream's time-out and I/O never run at once.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: wait a little instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket), delay, counters), asio::detached);
  }
}

int option(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = option(argc, argv, "--port", 0);
  const int threads = std::max(1, option(argc, argv, "--threads", 4));
  const std::chrono::milliseconds delay(option(argc, argv, "--delay-ms", 0));

  asio::io_context io(threads);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  Counters counters;
  asio::co_spawn(io, listen(acceptor, delay, counters), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  std::cout << "PORT=" << acceptor.local_endpoint().port() << std::endl;
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  std::cerr << "beast_server: served " << counters.served.load() << " requests, peak "
            << counters.peak_in_flight.load() << " waiting at once, peak "
            << counters.peak_connections.load() << " connections\n";
  return 0;
}
