// The only translation unit that includes Beast and Asio: keep it that way (compile time).
#include "platform/web/server.h"

#include <algorithm>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/web/cancel.h"
#include "platform/web/handler_pool.h"
#include "platform/web/logger.h"
#include "platform/web/parse.h"

namespace kivo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using parse::configure;
using parse::head_problem;
using parse::parse_refusal;
using parse::to_request;

namespace {

constexpr auto TUPLE = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 4096;
// After refusing a request, unread input is drained for a while so that closing the socket
// does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};
// Idle keep-alive connections closed per accept that failed for lack of descriptors.
constexpr std::size_t IDLE_CLOSED_PER_FAILURE = 16;
// Bodies up to this size are admitted even when the in-flight budget is spent.
constexpr std::size_t SMALL_BODY = 64 * 1024;
// Input kept while a handler runs (pipelined requests); beyond it the socket is not read.
constexpr std::size_t PIPELINE_LIMIT = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for a request; touched on the connection's strand only
  // Since when it waits for a further request on a kept-alive connection; 0 otherwise.
  std::atomic<SteadyClock::rep> kept_alive_since{0};
};

// A completion handed from a handler thread to a connection's strand.
template <class T>
struct Handoff {
  explicit Handoff(const asio::any_io_executor& ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::optional<T> value;
  asio::steady_timer wake;
};

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         name.find_first_of(std::string_view(":\r\n \t\0", 6)) == std::string_view::npos;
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
  SocketSink(beast::tcp_stream& stream, bool chunked, std::chrono::milliseconds timeout,
             CancelFlag& flag, std::optional<std::uint64_t> limit = std::nullopt)
      : stream_(stream), chunked_(chunked), timeout_(timeout), flag_(flag), limit_(limit) {}

  bool write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;
    if (limit_ && written_ + data.size() > *limit_) {
      failed_ = true;  // more than the declared length: the connection is closed
      flag_.cancel();
      return false;
    }
    written_ += data.size();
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
    if (failed_) flag_.cancel();  // the caller is gone: what the producer still calls may stop
    return !failed_;
  }

  bool failed() const { return failed_; }
  std::uint64_t written() const { return written_; }

 private:
  beast::tcp_stream& stream_;
  bool chunked_;
  std::chrono::milliseconds timeout_;
  CancelFlag& flag_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
};

bool run_producer(const StreamProducer& producer, ChunkSink& sink, const std::string& method,
                  const std::string& path) {
  try {
    producer(sink);
    return true;
  } catch (const std::exception& e) {
    web_logger()->error("Streamed response for {} {} failed: {}", method, path, e.what());
  } catch (...) {
    web_logger()->error("Streamed response for {} {} failed", method, path);
  }
  return false;
}

}  // namespace

struct Server::Impl {
  Impl(std::shared_ptr<App> a, ServerOptions o)
      : app(std::move(a)), options(std::move(o)), acceptor(ioc) {}

  std::shared_ptr<App> app;
  const ServerOptions options;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<HandlerPool> pool;
  tcp::acceptor acceptor;
  std::vector<std::thread> io_threads;  // joined by stop()
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> bound_port{0};
  std::atomic<unsigned> active_requests{0};
  std::atomic<std::uint64_t> busy_refusals{0};  // since the last log line about them
  std::atomic<SteadyClock::rep> busy_logged_at{0};
  std::atomic<std::size_t> body_bytes{0};  // reserved by bodies being read or handled

  // Guards connections, started, stopped and signal_context; cv signals "connections empty".
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool started = false;
  bool stopped = false;
  asio::io_context* signal_context = nullptr;
  std::mutex stop_mutex;  // serialises stop()

  // Holds a share of the body budget until the request is done with.
  class BodyReservation {
   public:
    explicit BodyReservation(std::atomic<std::size_t>& total) : total_(total) {}
    ~BodyReservation() { total_.fetch_sub(held_); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    // Grows the share to `bytes`; false (share unchanged) when that passes `budget`.
    bool grow_to(std::size_t bytes, std::size_t budget) {
      if (bytes <= held_) return true;
      std::size_t more = bytes - held_;
      std::size_t before = total_.fetch_add(more);
      if (bytes > SMALL_BODY && before + more > budget) {
        total_.fetch_sub(more);
        return false;
      }
      held_ = bytes;
      return true;
    }

   private:
    std::atomic<std::size_t>& total_;
    std::size_t held_ = 0;
  };

  // Logs refusals for lack of capacity at most once a second, with their count.
  void note_busy_refusal() {
    busy_refusals.fetch_add(1);
    SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
    SteadyClock::rep last = busy_logged_at.load();
    if (now - last <
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)).count())
      return;
    if (!busy_logged_at.compare_exchange_strong(last, now)) return;
    web_logger()->warn("Refused {} requests: {} requests in progress, the most served at once",
                       busy_refusals.exchange(0), options.max_concurrent_requests);
  }

  asio::awaitable<void> accept_loop();
  void close_oldest_idle(std::size_t count);
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> c);
  asio::awaitable<void> serve(Connection& c);
  asio::awaitable<Response> run_handler(Connection& c, beast::flat_buffer& buffer, Request& req,
                                        const std::shared_ptr<CancelFlag>& flag);
  template <class T>
  asio::awaitable<T> on_pool(std::function<T()> work);
  asio::awaitable<bool> respond(Connection& c, const http::request<http::string_body>& msg,
                                Response res, bool keep_alive,
                                const std::shared_ptr<CancelFlag>& flag);
  asio::awaitable<void> refuse(Connection& c, int status, std::string_view detail,
                               unsigned version);
  asio::awaitable<void> answer_and_close(Connection& c, Response r, unsigned version);
  void each_connection(void (*action)(Connection&));
};

asio::awaitable<void> Server::Impl::accept_loop() {
  std::size_t failures = 0;  // of the current burst
  SteadyClock::time_point burst_start;
  std::string burst_error;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), TUPLE);
    if (ec) {
      if (stopping || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (failures++ == 0) {
        burst_start = SteadyClock::now();
        burst_error = ec.message();
        web_logger()->warn("Accept failed: {}; retrying", burst_error);
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS ||
          ec.value() == ENOMEM) {
        close_oldest_idle(IDLE_CLOSED_PER_FAILURE);
      }
      asio::steady_timer pause(ioc, ACCEPT_BACKOFF);  // do not spin
      co_await pause.async_wait(TUPLE);
      continue;
    }
    if (failures > 0) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - burst_start)
              .count();
      web_logger()->warn("Accept failed {} times in {} ms ({}) before it worked again", failures,
                         ms, burst_error);
      failures = 0;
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

// Out of descriptors: idle keep-alive connections give theirs up first, the longest idle first.
void Server::Impl::close_oldest_idle(std::size_t count) {
  std::vector<std::pair<SteadyClock::rep, std::shared_ptr<Connection>>> idle;
  {
    std::lock_guard lock(mutex);
    for (auto& [ptr, weak] : connections) {
      SteadyClock::rep since = ptr->kept_alive_since.load();
      if (since == 0) continue;
      if (auto c = weak.lock()) idle.emplace_back(since, std::move(c));
    }
  }
  count = std::min(count, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) {
    auto c = std::move(idle[i].second);
    asio::post(c->stream.get_executor(), [c] {
      if (c->kept_alive_since.load() != 0) c->stream.cancel();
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
  c->kept_alive_since = 0;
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
  co_await answer_and_close(c, std::move(r), version);
}

asio::awaitable<void> Server::Impl::answer_and_close(Connection& c, Response r, unsigned version) {
  http::response<http::string_body> out{static_cast<http::status>(r.status), version};
  fill_headers(out, r);
  out.keep_alive(false);
  out.body() = std::move(r.body);
  out.prepare_payload();
  c.stream.expires_after(options.body_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, out, TUPLE);
  if (ec) co_return;
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(LINGER_TIME);
  std::array<char, 8192> scratch;
  for (std::size_t total = 0; total < LINGER_BYTES;) {
    auto [read_ec, got] = co_await c.stream.async_read_some(asio::buffer(scratch), TUPLE);
    if (read_ec) break;
    total += got;
  }
}

template <class T>
asio::awaitable<T> Server::Impl::on_pool(std::function<T()> work) {
  auto ex = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<Handoff<T>>(ex);
  pool->submit([work = std::move(work), handoff, ex]() mutable {
    T value = work();
    asio::post(ex, [handoff, value = std::move(value)]() mutable {
      handoff->value = std::move(value);
      handoff->wake.cancel();
    });
  });
  while (!handoff->value) co_await handoff->wake.async_wait(TUPLE);
  co_return std::move(*handoff->value);
}

// Runs the handler on the pool while watching the socket: the caller going away cancels
// the request's work; bytes that arrive meanwhile (pipelining) stay in `buffer`.
asio::awaitable<Response> Server::Impl::run_handler(Connection& c, beast::flat_buffer& buffer,
                                                    Request& req,
                                                    const std::shared_ptr<CancelFlag>& flag) {
  auto ex = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<Handoff<Response>>(ex);
  auto reading = std::make_shared<bool>(false);  // strand only
  pool->submit([app = app, &req, flag, handoff, reading, ex, &c]() mutable {
    Response res;
    {
      CancelScope scope(flag.get());
      res = app->dispatch(req);
    }
    asio::post(ex, [handoff, reading, res = std::move(res), &c]() mutable {
      handoff->value = std::move(res);
      handoff->wake.cancel();
      if (*reading) c.stream.cancel();
    });
  });
  bool watching = true;
  while (!handoff->value) {
    if (watching && buffer.size() < PIPELINE_LIMIT) {
      c.stream.expires_never();
      *reading = true;
      auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(READ_CHUNK), TUPLE);
      *reading = false;
      buffer.commit(n);
      if (ec && !handoff->value) {
        flag->cancel();  // end of stream, reset, or the server closing the connection
        watching = false;
        web_logger()->debug("Caller of {} {} went away; cancelling its work", req.method, req.path);
      }
      continue;
    }
    co_await handoff->wake.async_wait(TUPLE);
  }
  co_return std::move(*handoff->value);
}

asio::awaitable<void> Server::Impl::serve(Connection& c) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    auto header_deadline = SteadyClock::now() + options.header_timeout;
    if (buffer.size() == 0) {
      c.idle = true;
      if (stopping) co_return;
      if (first) {
        c.stream.expires_at(header_deadline);
      } else {
        c.kept_alive_since = SteadyClock::now().time_since_epoch().count();
        c.stream.expires_after(options.idle_timeout);
      }
      auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(READ_CHUNK), TUPLE);
      c.kept_alive_since = 0;
      c.idle = false;
      if (ec) co_return;  // peer closed, idle time-out, or shutdown
      buffer.commit(n);
      if (!first) header_deadline = SteadyClock::now() + options.header_timeout;
    }
    c.idle = false;
    first = false;

    http::request_parser<http::string_body> parser;
    configure(parser, options);
    c.stream.expires_at(header_deadline);
    auto [header_ec, header_n] = co_await http::async_read_header(c.stream, buffer, parser, TUPLE);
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
      auto [status, detail] = parse_refusal(header_ec);
      co_await refuse(c, status == 0 ? 400 : status, status == 0 ? "Bad Request" : detail, 11);
      co_return;
    }

    const unsigned version = parser.get().version();
    if (std::string_view problem = head_problem(parser); !problem.empty()) {
      co_await refuse(c, 400, problem, version);
      co_return;
    }

    // Admission: a request beyond the cap is answered at once rather than queued.
    struct Slot {
      std::atomic<unsigned>& n;
      ~Slot() { n.fetch_sub(1); }
    } slot{active_requests};
    if (active_requests.fetch_add(1) >= options.max_concurrent_requests) {
      note_busy_refusal();
      Response busy = error_response(
          503, "Server busy: " + std::to_string(options.max_concurrent_requests) +
                   " requests are in progress, the most it serves at once; retry later");
      busy.headers.emplace_back("retry-after", "1");
      co_await answer_and_close(c, std::move(busy), version);
      co_return;
    }

    BodyReservation reservation(body_bytes);
    if (!parser.is_done()) {
      const auto length = parser.content_length();  // none when chunked
      const bool body_here = length && *length <= buffer.size();
      if (!body_here) {
        // The body is still to come: the checks on the head may refuse it unread.
        Request head = to_request(parser.get(), false);
        beast::error_code ep_ec;
        auto peer = c.stream.socket().remote_endpoint(ep_ec);
        if (!ep_ec) head.remote_address = peer.address().to_string();
        // Named, not a temporary in the co_await expression (GCC's coroutines mishandle those).
        std::function<std::optional<Response>()> check = [app = app,
                                                          head = std::move(head)]() mutable {
          return app->check_head(std::move(head));
        };
        std::optional<Response> refused = co_await on_pool(std::move(check));
        if (refused) {
          co_await answer_and_close(c, std::move(*refused), version);
          co_return;
        }
      }
      if (!reservation.grow_to(length.value_or(0), options.max_body_bytes_in_flight)) {
        co_await refuse(c, 503, "Server busy: too many request bodies in progress; retry later",
                        version);
        co_return;
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        c.stream.expires_after(options.body_timeout);
        auto [ec, n] = co_await http::async_write(c.stream, go_on, TUPLE);
        if (ec) co_return;
      }
      beast::error_code body_ec;
      while (!parser.is_done() && !body_ec) {
        c.stream.expires_after(options.body_timeout);
        auto [ec, n] = co_await http::async_read_some(c.stream, buffer, parser, TUPLE);
        body_ec = ec;
        // A chunked body claims its share as it grows.
        if (!body_ec && !length &&
            !reservation.grow_to(parser.get().body().size(), options.max_body_bytes_in_flight)) {
          co_await refuse(c, 503, "Server busy: too many request bodies in progress; retry later",
                          version);
          co_return;
        }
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
        auto [status, detail] = parse_refusal(body_ec);
        co_await refuse(c, status == 0 ? 400 : status, status == 0 ? "Bad Request" : detail,
                        version);
        co_return;
      }
    }

    http::request<http::string_body> msg = parser.release();
    Request req = to_request(msg);
    beast::error_code ep_ec;
    auto peer = c.stream.socket().remote_endpoint(ep_ec);
    if (!ep_ec) req.remote_address = peer.address().to_string();
    bool keep_alive = msg.keep_alive();

    auto flag = std::make_shared<CancelFlag>();
    Response res = co_await run_handler(c, buffer, req, flag);
    web_logger()->debug("{} {} {}", req.method, req.path, res.status);

    if (!sane(res)) {
      web_logger()->error("Handler for {} {} gave an invalid status or header; answering 500",
                          req.method, req.path);
      res = error_response(500, "Internal Server Error");
    }
    if (flag->cancelled()) keep_alive = false;
    if (!co_await respond(c, msg, std::move(res), keep_alive && !stopping, flag)) co_return;
  }
}

asio::awaitable<bool> Server::Impl::respond(Connection& c,
                                            const http::request<http::string_body>& msg,
                                            Response res, bool keep_alive,
                                            const std::shared_ptr<CancelFlag>& flag) {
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
    auto [ec, n] = co_await http::async_write(c.stream, out, TUPLE);
    co_return !ec && keep_alive;
  }

  // Streamed: a declared length goes as Content-Length; otherwise HTTP/1.1 gets chunks and
  // HTTP/1.0 the raw body ended by closing.
  const auto length = res.stream_length;
  const bool chunked = !length && version >= 11;
  if (!chunked && !length) keep_alive = false;
  http::response<http::empty_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  if (fill_headers(out, res)) keep_alive = false;
  if (chunked) out.chunked(true);
  if (length) out.content_length(*length);
  out.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{out};
  c.stream.expires_after(options.body_timeout);
  auto [header_ec, header_n] = co_await http::async_write_header(c.stream, serializer, TUPLE);
  if (header_ec) co_return false;
  if (head) co_return keep_alive;

  c.idle = false;
  SocketSink sink(c.stream, chunked, options.body_timeout, *flag, length);
  std::function<bool()> produce =
      [producer = std::move(res.stream), &sink, flag, method = std::string(msg.method_string()),
       path = std::string(msg.target().substr(0, msg.target().find('?')))] {
        CancelScope scope(flag.get());
        return run_producer(producer, sink, method, path);
      };
  bool produced = co_await on_pool(std::move(produce));
  // A failed producer leaves the body unterminated, so the client sees it was cut off.
  if (!produced || sink.failed()) co_return false;
  if (length && sink.written() != *length) co_return false;  // fewer bytes than declared
  if (chunked) {
    c.stream.expires_after(options.body_timeout);
    auto [ec, n] = co_await asio::async_write(c.stream, http::make_chunk_last(), TUPLE);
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
  HandlerPoolOptions pool_options;
  pool_options.min_threads = std::max(1u, s.options.worker_threads);
  pool_options.max_threads = std::max(pool_options.min_threads, s.options.max_concurrent_requests);
  pool_options.stack_bytes = s.options.handler_stack_bytes;
  pool_options.idle_retire = s.options.handler_idle_retire;
  s.pool.emplace(pool_options);
  s.work.emplace(s.ioc.get_executor());
  asio::co_spawn(s.ioc, s.accept_loop(), [](std::exception_ptr e) {
    if (e) web_logger()->error("Accept loop ended with an exception");
  });
  unsigned io_count = s.options.io_threads;
  if (io_count == 0) io_count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < io_count; ++i) {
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
    bool drained =
        s.cv.wait_for(lock, s.options.shutdown_grace, [&s] { return s.connections.empty(); });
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
  if (s.pool) s.pool->shutdown();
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
