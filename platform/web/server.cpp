// The only translation unit that includes Beast and Asio: keep it that way (compile time).
#include "platform/web/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/web/logger.h"

namespace kivo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;
// After refusing a request, unread input is drained for a while so that closing the socket
// does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kAcceptBackoff{50};

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for a request; touched on the connection's strand only
};

bool valid_header_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view(":\r\n \t\0", 6)) == std::string_view::npos;
}

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Framing headers are the server's business, never the handler's.
bool framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection") || iequals(name, "keep-alive");
}

// Refuses a response that could split the header or break framing.
bool sane(const Response& r) {
  if (r.status < 100 || r.status > 999) return false;
  for (const auto& [name, value] : r.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) return false;
  }
  return true;
}

template <class Message>
bool fill_headers(Message& out, const Response& r) {
  bool close = false;
  for (const auto& [name, value] : r.headers) {
    if (iequals(name, "connection") && beast::iequals(value, "close")) close = true;
    if (framing_header(name)) continue;
    out.insert(name, value);
  }
  return close;
}

// Writes a streamed body from a worker thread; each write waits until the socket took it.
class SocketSink : public ChunkSink {
 public:
  SocketSink(beast::tcp_stream& stream, bool chunked, std::chrono::milliseconds timeout)
      : stream_(stream), chunked_(chunked), timeout_(timeout) {}

  bool write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;
    std::promise<beast::error_code> done;
    std::future<beast::error_code> result = done.get_future();
    asio::post(stream_.get_executor(), [this, data, done = std::move(done)]() mutable {
      stream_.expires_after(timeout_);
      auto on_written = [done = std::move(done)](beast::error_code ec, std::size_t) mutable {
        done.set_value(ec);
      };
      if (chunked_) {
        asio::async_write(stream_, http::make_chunk(asio::const_buffer(data.data(), data.size())),
                          std::move(on_written));
      } else {
        asio::async_write(stream_, asio::const_buffer(data.data(), data.size()),
                          std::move(on_written));
      }
    });
    try {
      failed_ = static_cast<bool>(result.get());
    } catch (const std::future_error&) {
      failed_ = true;  // the I/O side shut down before the write could finish
    }
    return !failed_;
  }

  bool failed() const { return failed_; }

 private:
  beast::tcp_stream& stream_;
  bool chunked_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;
};

// Coroutines that run on the worker pool. Plain functions, not lambdas: their parameters
// are copied into the coroutine frame, while a lambda's captures are not.
asio::awaitable<Response> run_handler(std::shared_ptr<App> app, Request* request) {
  co_return app->dispatch(*request);
}

asio::awaitable<bool> run_producer(StreamProducer producer, ChunkSink* sink, std::string method,
                                   std::string path) {
  bool ok = true;
  try {
    producer(*sink);
  } catch (const std::exception& e) {
    web_logger()->error("Streamed response for {} {} failed: {}", method, path, e.what());
    ok = false;
  } catch (...) {
    web_logger()->error("Streamed response for {} {} failed", method, path);
    ok = false;
  }
  co_return ok;
}

}  // namespace

struct Server::Impl {
  Impl(std::shared_ptr<App> a, ServerOptions o)
      : app(std::move(a)), options(std::move(o)), acceptor(ioc) {}

  std::shared_ptr<App> app;
  const ServerOptions options;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::thread_pool> workers;
  tcp::acceptor acceptor;
  std::vector<std::thread> io_threads;  // joined by stop()
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> bound_port{0};

  // Guards connections, started, stopped and signal_context; cv signals "connections empty".
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool started = false;
  bool stopped = false;
  asio::io_context* signal_context = nullptr;
  std::mutex stop_mutex;  // serialises stop()

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> c);
  asio::awaitable<void> serve(Connection& c);
  asio::awaitable<bool> respond(Connection& c, const http::request<http::string_body>& msg,
                                Response res, bool keep_alive);
  asio::awaitable<void> refuse(Connection& c, int status, std::string_view detail, unsigned version);
  void each_connection(void (*action)(Connection&));
};

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (stopping || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      web_logger()->warn("Accept failed: {}", ec.message());
      asio::steady_timer pause(ioc, kAcceptBackoff);  // e.g. out of descriptors: do not spin
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (stopping) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(tcp::socket(std::move(socket)));
    {
      std::lock_guard lock(mutex);
      connections.emplace(conn.get(), conn);
    }
    asio::co_spawn(conn->stream.get_executor(), run_connection(conn), [](std::exception_ptr e) {
      if (e) web_logger()->error("Connection task ended with an exception");
    });
  }
}

asio::awaitable<void> Server::Impl::run_connection(std::shared_ptr<Connection> c) {
  // An exception escaping a spawned coroutine would be swallowed: handle it here.
  try {
    co_await serve(*c);
  } catch (const std::exception& e) {
    web_logger()->error("Connection failed: {}", e.what());
  } catch (...) {
    web_logger()->error("Connection failed with a non-standard exception");
  }
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->stream.socket().close(ignored);
  std::lock_guard lock(mutex);
  connections.erase(c.get());
  if (connections.empty()) cv.notify_all();
}

asio::awaitable<void> Server::Impl::refuse(Connection& c, int status, std::string_view detail,
                                           unsigned version) {
  Response r = error_response(status, detail);
  http::response<http::string_body> out{static_cast<http::status>(status), version};
  fill_headers(out, r);
  out.keep_alive(false);
  out.body() = std::move(r.body);
  out.prepare_payload();
  c.stream.expires_after(options.body_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, out, kTuple);
  if (ec) co_return;
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(kLingerTime);
  std::array<char, 8192> scratch;
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [read_ec, got] = co_await c.stream.async_read_some(asio::buffer(scratch), kTuple);
    if (read_ec) break;
    total += got;
  }
}

asio::awaitable<void> Server::Impl::serve(Connection& c) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    auto header_deadline = std::chrono::steady_clock::now() + options.header_timeout;
    if (buffer.size() == 0) {
      c.idle = true;
      if (stopping) co_return;
      if (first) {
        c.stream.expires_at(header_deadline);
      } else {
        c.stream.expires_after(options.idle_timeout);
      }
      auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(kReadChunk), kTuple);
      c.idle = false;
      if (ec) co_return;  // peer closed, idle time-out, or shutdown
      buffer.commit(n);
      if (!first) header_deadline = std::chrono::steady_clock::now() + options.header_timeout;
    }
    c.idle = false;
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(options.max_body_bytes);
    c.stream.expires_at(header_deadline);
    auto [header_ec, header_n] = co_await http::async_read_header(c.stream, buffer, parser, kTuple);
    if (header_ec == http::error::header_limit) {
      co_await refuse(c, 431, "Request Header Fields Too Large", 11);
      co_return;
    }
    if (header_ec == http::error::body_limit) {
      co_await refuse(c, 413, "Request Entity Too Large", 11);
      co_return;
    }
    if (header_ec == beast::error::timeout) {
      web_logger()->debug("Closing connection: request header time-out");
      co_return;
    }
    if (header_ec == http::error::end_of_stream || header_ec == asio::error::eof ||
        header_ec == asio::error::connection_reset || header_ec == asio::error::operation_aborted ||
        header_ec == http::error::partial_message) {
      co_return;
    }
    if (header_ec) {
      co_await refuse(c, 400, "Bad Request", 11);
      co_return;
    }

    const unsigned version = parser.get().version();
    if (!parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        c.stream.expires_after(options.body_timeout);
        auto [ec, n] = co_await http::async_write(c.stream, go_on, kTuple);
        if (ec) co_return;
      }
      c.stream.expires_after(options.body_timeout);
      auto [body_ec, body_n] = co_await http::async_read(c.stream, buffer, parser, kTuple);
      if (body_ec == http::error::body_limit) {
        co_await refuse(c, 413, "Request Entity Too Large", version);
        co_return;
      }
      if (body_ec == beast::error::timeout) {
        web_logger()->debug("Closing connection: request body time-out");
        co_return;
      }
      if (body_ec == http::error::end_of_stream || body_ec == http::error::partial_message ||
          body_ec == asio::error::eof || body_ec == asio::error::connection_reset ||
          body_ec == asio::error::operation_aborted) {
        co_return;
      }
      if (body_ec) {
        co_await refuse(c, 400, "Bad Request", version);
        co_return;
      }
    }

    http::request<http::string_body> msg = parser.release();
    Request req = make_request(std::string(msg.method_string()), std::string(msg.target()), {},
                               std::move(msg.body()));
    for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
    req.http_version = static_cast<int>(version);
    beast::error_code ep_ec;
    auto peer = c.stream.socket().remote_endpoint(ep_ec);
    if (!ep_ec) req.remote_address = peer.address().to_string();
    bool keep_alive = msg.keep_alive();

    Response res = co_await asio::co_spawn(*workers, run_handler(app, &req), asio::use_awaitable);
    web_logger()->debug("{} {} {}", req.method, req.path, res.status);

    if (!sane(res)) {
      web_logger()->error("Handler for {} {} gave an invalid status or header; answering 500",
                          req.method, req.path);
      res = error_response(500, "Internal Server Error");
    }
    if (!co_await respond(c, msg, std::move(res), keep_alive && !stopping)) co_return;
  }
}

asio::awaitable<bool> Server::Impl::respond(Connection& c,
                                            const http::request<http::string_body>& msg,
                                            Response res, bool keep_alive) {
  const bool head = msg.method() == http::verb::head;
  const unsigned version = msg.version();

  if (!res.stream) {
    http::response<http::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    if (fill_headers(out, res)) keep_alive = false;
    out.keep_alive(keep_alive);
    const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    if (bodiless) {
      res.body.clear();
    }
    if (head) {
      if (!bodiless) out.content_length(res.body.size());
    } else {
      out.body() = std::move(res.body);
      out.prepare_payload();
    }
    c.stream.expires_after(options.body_timeout);
    auto [ec, n] = co_await http::async_write(c.stream, out, kTuple);
    co_return !ec && keep_alive;
  }

  // Streamed: HTTP/1.1 gets chunks; HTTP/1.0 gets the raw body ended by closing.
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  http::response<http::empty_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  if (fill_headers(out, res)) keep_alive = false;
  if (chunked) out.chunked(true);
  out.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{out};
  c.stream.expires_after(options.body_timeout);
  auto [header_ec, header_n] = co_await http::async_write_header(c.stream, serializer, kTuple);
  if (header_ec) co_return false;
  if (head) co_return keep_alive;

  c.idle = false;
  SocketSink sink(c.stream, chunked, options.body_timeout);
  bool produced = co_await asio::co_spawn(
      *workers,
      run_producer(std::move(res.stream), &sink, std::string(msg.method_string()),
                   std::string(msg.target().substr(0, msg.target().find('?')))),
      asio::use_awaitable);
  // A failed producer leaves the body unterminated, so the client sees it was cut off.
  if (!produced || sink.failed()) co_return false;
  if (chunked) {
    c.stream.expires_after(options.body_timeout);
    auto [ec, n] = co_await asio::async_write(c.stream, http::make_chunk_last(), kTuple);
    if (ec) co_return false;
  }
  co_return keep_alive;
}

void Server::Impl::each_connection(void (*action)(Connection&)) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex);
    for (auto& [ptr, weak] : connections) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) {
    asio::post(c->stream.get_executor(), [c, action] { action(*c); });
  }
}

Server::Server(std::shared_ptr<App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options))) {
  if (!impl_->app) throw std::invalid_argument("Server needs an app");
}

Server::~Server() { stop(); }

void Server::start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.started) throw std::logic_error("Server already started");
    s.started = true;
  }
  tcp::endpoint endpoint;
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, s.options.port);
  } else {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(s.options.host, std::to_string(s.options.port), ec);
    if (ec || results.empty())
      throw std::runtime_error("Cannot resolve listen address " + s.options.host);
    endpoint = results.begin()->endpoint();
  }
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("Cannot listen on " + s.options.host + ":" +
                             std::to_string(s.options.port) + ": " + ec.message());
  }
  s.bound_port = s.acceptor.local_endpoint().port();
  s.workers.emplace(std::max(1u, s.options.worker_threads));
  s.work.emplace(s.ioc.get_executor());
  asio::co_spawn(s.ioc, s.accept_loop(), [](std::exception_ptr e) {
    if (e) web_logger()->error("Accept loop ended with an exception");
  });
  for (unsigned i = 0; i < std::max(1u, s.options.io_threads); ++i) {
    s.io_threads.emplace_back([&s] {
      for (;;) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          web_logger()->error("I/O thread caught: {}", e.what());
        }
      }
    });
  }
  web_logger()->info("Listening on {}:{}", s.options.host, s.bound_port.load());
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::stop() {
  Impl& s = *impl_;
  std::lock_guard stop_lock(s.stop_mutex);
  {
    std::lock_guard lock(s.mutex);
    if (s.signal_context) s.signal_context->stop();
    if (!s.started || s.stopped) return;
    s.stopped = true;
  }
  s.stopping = true;
  asio::post(s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  s.each_connection([](Connection& c) {
    if (c.idle) c.stream.cancel();
  });
  {
    std::unique_lock lock(s.mutex);
    bool drained = s.cv.wait_for(lock, s.options.shutdown_grace, [&s] { return s.connections.empty(); });
    if (!drained) {
      web_logger()->warn("Closing {} connections still busy after the shutdown grace period",
                         s.connections.size());
    }
  }
  s.each_connection([](Connection& c) {
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.cancel();
  });
  {
    // Handlers cannot be interrupted: a connection ends once its handler has returned.
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&s] { return s.connections.empty(); });
  }
  s.work.reset();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  s.ioc.stop();
  if (s.workers) s.workers->join();
  web_logger()->info("Server stopped");
}

void Server::run_until_signal() {
  asio::io_context signals_context;
  asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  signals.async_wait([](const beast::error_code& ec, int number) {
    if (!ec) web_logger()->info("Received signal {}, shutting down", number);
  });
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->signal_context = &signals_context;
  }
  signals_context.run();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->signal_context = nullptr;
  }
  stop();
}

}  // namespace kivo::web
