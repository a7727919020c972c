// One connection's requests: reading, admission, handlers run in fibers.
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/web/logger.h"
#include "platform/web/parse.h"
#include "platform/web/server_impl.h"

namespace kivo::web {

namespace {

constexpr std::size_t READ_CHUNK = 4096;
// Bodies up to this size are admitted even when the in-flight budget is spent.
constexpr std::size_t SMALL_BODY = 64 * 1024;
// Input kept while a handler runs (pipelined requests); beyond it the socket is not read.
constexpr std::size_t PIPELINE_LIMIT = 64 * 1024;

// A fiber's end for the connection's coroutine (both on its I/O thread: no lock needed).
struct Handoff {
  explicit Handoff(const asio::any_io_executor& ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  bool done = false;
  asio::steady_timer wake;
  bool reading = false;  // the coroutine is reading the socket meanwhile
};

// A place among the requests in progress, held from the head until the answer is sent.
class RequestSlot {
 public:
  explicit RequestSlot(std::atomic<unsigned>& count) : count_(count), before_(count.fetch_add(1)) {}
  ~RequestSlot() { count_.fetch_sub(1); }
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  unsigned before() const { return before_; }  // requests in progress when it was taken

 private:
  std::atomic<unsigned>& count_;
  unsigned before_;
};

// Refuses a response that could split the header or break framing.
bool sane(const Response& r) {
  if (r.status < 100 || r.status > 999) return false;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || name.find_first_of(std::string_view(":\r\n \t\0", 6)) != name.npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos)
      return false;
  }
  return true;
}

}  // namespace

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

asio::awaitable<void> Server::Impl::run_connection(std::shared_ptr<Connection> c) {
  // An exception escaping a spawned coroutine would be swallowed: handle it here.
  try {
    co_await serve(*c);
  } catch (const std::exception& e) {
    web_logger()->error("Connection failed: {}", e.what());
  } catch (...) {
    web_logger()->error("Connection failed with a non-standard exception");
  }
  c->idle_since = 0;
  c->head_since = 0;
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->stream.socket().close(ignored);
  open_connections.fetch_sub(1);
  if (accept_paused()) {
    asio::post(accept_context, [this] {
      if (asio::steady_timer* timer = pause_timer.load()) timer->cancel();
    });
  }
  std::lock_guard lock(mutex);
  connections.erase(c.get());
  if (connections.empty()) cv.notify_all();
}
// Runs `work` in a fiber on the connection's thread, under `flag`, and waits until it returns.
// With the request it handles `watched`, the socket is read meanwhile: the caller going away
// cancels the flag, bytes that arrive (pipelining) stay in the connection's buffer.
asio::awaitable<void> Server::Impl::on_fiber(Connection& c, std::function<void()> work,
                                             fiber::CancelFlag* flag, const Request* watched) {
  auto handoff = std::make_shared<Handoff>(c.stream.get_executor());
  fiber::start(*c.context, [work = std::move(work), flag, handoff, &c]() mutable {
    {
      fiber::CancelScope scope(flag);
      work();
    }
    handoff->done = true;
    handoff->wake.cancel();
    if (handoff->reading) c.stream.cancel();
  });
  while (!handoff->done) {
    if (watched && c.buffer.size() < PIPELINE_LIMIT) {
      c.stream.expires_never();
      handoff->reading = true;
      auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(READ_CHUNK), TUPLE);
      handoff->reading = false;
      c.buffer.commit(n);
      if (ec && !handoff->done) {
        flag->cancel();  // end of stream, reset, or the server closing the connection
        web_logger()->debug("Caller of {} {} went away; cancelling its work", watched->method,
                            watched->path);
        watched = nullptr;
      }
      continue;
    }
    co_await handoff->wake.async_wait(TUPLE);
  }
}

// Waits for a request and reads its head; false when the connection ends (refused, timed out,
// closed by the caller, or the server stopping).
asio::awaitable<bool> Server::Impl::read_head(Connection& c, RequestParser& parser, bool first) {
  auto deadline = SteadyClock::now() + options.header_timeout;
  if (c.buffer.size() == 0) {
    if (stopping) co_return false;
    c.idle_since = SteadyClock::now().time_since_epoch().count();
    if (first)
      c.stream.expires_at(deadline);
    else
      c.stream.expires_after(options.idle_timeout);
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(READ_CHUNK), TUPLE);
    c.idle_since = 0;
    if (ec) co_return false;  // peer closed, idle time-out, or shutdown
    c.buffer.commit(n);
    if (!first) deadline = SteadyClock::now() + options.header_timeout;
  }

  parse::configure(parser, options);
  c.stream.expires_at(deadline);
  if (c.head_since.load() == 0) c.head_since = SteadyClock::now().time_since_epoch().count();
  auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, TUPLE);
  c.head_since = 0;
  if (!co_await read_worked(c, ec, "header", 11)) co_return false;
  if (std::string_view problem = parse::head_problem(parser); !problem.empty()) {
    co_await refuse(c, 400, problem, parser.get().version());
    co_return false;
  }
  co_return true;
}

Response Server::Impl::no_room(const fiber::NoRoom& e) {
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep last = no_room_logged_at.load();
  if (now - last >= SteadyClock::duration(std::chrono::seconds(1)).count() &&
      no_room_logged_at.compare_exchange_strong(last, now))
    web_logger()->error("Refusing requests: {}", e.what());
  Response busy = error_response(503, "Server busy: no room for another request; retry later");
  busy.headers.emplace_back("retry-after", "1");
  return busy;
}

// A request beyond the cap is answered at once rather than queued. The refusals are logged at
// most once a second, with their count.
asio::awaitable<void> Server::Impl::refuse_busy(Connection& c, unsigned version) {
  busy_refusals.fetch_add(1);
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep last = busy_logged_at.load();
  if (now - last >= SteadyClock::duration(std::chrono::seconds(1)).count() &&
      busy_logged_at.compare_exchange_strong(last, now)) {
    web_logger()->warn("Refused {} requests: {} requests in progress, the most served at once",
                       busy_refusals.exchange(0), options.max_concurrent_requests);
  }
  Response busy =
      error_response(503, "Server busy: " + std::to_string(options.max_concurrent_requests) +
                              " requests are in progress, the most it serves at once; retry later");
  busy.headers.emplace_back("retry-after", "1");
  co_await answer_and_close(c, std::move(busy), version);
}

// Reads the body, if any, within its share of the in-flight bound; false when the connection
// ends (refused, timed out or closed by the caller).
asio::awaitable<bool> Server::Impl::read_body(Connection& c, RequestParser& parser,
                                              BodyReservation& reservation,
                                              std::shared_ptr<fiber::RequestContext>& state) {
  if (parser.is_done()) co_return true;
  const unsigned version = parser.get().version();
  const auto length = parser.content_length();  // none when chunked
  if (!(length && *length <= c.buffer.size())) {
    // The body is still to come: the checks on the head may refuse it unread.
    Request head = parse::to_request(parser.get(), false);
    head.remote_address = c.remote_address;
    // What the checks learn of the caller is kept for the handler.
    state = head.state = std::make_shared<fiber::RequestContext>();
    std::optional<Response> refused;
    // Named, not a temporary in the co_await expression (GCC's coroutines mishandle those).
    std::function<void()> check = [&refused, app = app, head = std::move(head)]() mutable {
      refused = app->check_head(std::move(head));
    };
    try {
      co_await on_fiber(c, std::move(check), nullptr);
    } catch (const fiber::NoRoom& e) {
      refused = no_room(e);
    }
    if (refused) {
      co_await answer_and_close(c, std::move(*refused), version);
      co_return false;
    }
  }
  constexpr std::string_view TOO_MANY =
      "Server busy: too many request bodies in progress; retry later";
  if (!reservation.grow_to(length.value_or(0), options.max_body_bytes_in_flight)) {
    co_await refuse(c, 503, TOO_MANY, version);
    co_return false;
  }
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, version};
    c.stream.expires_after(send_timeout());
    auto [ec, n] = co_await http::async_write(c.stream, go_on, TUPLE);
    if (ec) co_return false;
  }
  beast::error_code ec;
  while (!parser.is_done() && !ec) {
    c.stream.expires_after(options.body_timeout);
    auto [read_ec, n] = co_await http::async_read_some(c.stream, c.buffer, parser, TUPLE);
    ec = read_ec;
    // A chunked body claims its share as it grows.
    if (!ec && !length &&
        !reservation.grow_to(parser.get().body().size(), options.max_body_bytes_in_flight)) {
      co_await refuse(c, 503, TOO_MANY, version);
      co_return false;
    }
  }
  co_return co_await read_worked(c, ec, "body", version);
}

// After a read of a request's head or body: true when it worked. Else the connection ends,
// with an answer when what came is malformed.
asio::awaitable<bool> Server::Impl::read_worked(Connection& c, beast::error_code ec,
                                                std::string_view part, unsigned version) {
  if (!ec) co_return true;
  if (ec == beast::error::timeout) {
    web_logger()->debug("Closing connection: request {} time-out", part);
    co_return false;
  }
  // The caller ended the connection (or the server closed it): nothing to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted)
    co_return false;
  auto [status, detail] = parse::parse_refusal(ec);
  co_await refuse(c, status == 0 ? 400 : status, status == 0 ? "Bad Request" : detail, version);
  co_return false;
}

asio::awaitable<void> Server::Impl::serve(Connection& c) {
  {
    beast::error_code ec;
    auto peer = c.stream.socket().remote_endpoint(ec);
    if (!ec) c.remote_address = peer.address().to_string();
  }
  for (bool first = true;; first = false) {
    RequestParser parser;
    if (!co_await read_head(c, parser, first)) co_return;
    const unsigned version = parser.get().version();
    RequestSlot slot(active_requests);
    if (slot.before() >= options.max_concurrent_requests) {
      co_await refuse_busy(c, version);
      co_return;
    }
    BodyReservation reservation(body_bytes);
    std::shared_ptr<fiber::RequestContext> state;
    if (!co_await read_body(c, parser, reservation, state)) co_return;

    http::request<http::string_body> msg = parser.release();
    Request req = parse::to_request(msg);
    req.remote_address = c.remote_address;
    req.state = std::move(state);
    fiber::CancelFlag flag;
    Response res;
    std::function<void()> handle = [&res, app = app, &req] { res = app->dispatch(req); };
    try {
      co_await on_fiber(c, std::move(handle), &flag, &req);
    } catch (const fiber::NoRoom& e) {
      res = no_room(e);
      flag.cancel();  // the connection closes after the answer
    }
    web_logger()->debug("{} {} {}", req.method, req.path, res.status);
    if (!sane(res)) {
      web_logger()->error("Handler for {} {} gave an invalid status or header; answering 500",
                          req.method, req.path);
      res = error_response(500, "Internal Server Error");
    }

    bool keep_alive = msg.keep_alive() && !flag.cancelled();
    // A caller waits for a place: this connection gives its up after the answer, unless its
    // next request is already here.
    if (keep_alive && c.buffer.size() == 0 && take_close_turn()) keep_alive = false;
    if (!co_await respond(c, msg, std::move(res), keep_alive && !stopping, flag)) co_return;
  }
}

}  // namespace kivo::web
