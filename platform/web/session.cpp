// One connection's requests: reading, admission, handlers run in fibers.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/codec/codec.h"
#include "platform/request/log.h"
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
// No room for another fiber: the fiber budget is spent or no stack can be mapped.
constexpr const char* FIBER_REFUSAL = "Server busy: it cannot start more requests now; retry later";

// Ids made for requests that bring none that fits: the caller's own, when it fits, is kept.
constexpr std::size_t MAX_REQUEST_ID = 128;
constexpr std::size_t LOGGED_PATH_BYTES = 512;

// Whether `bytes` hold a whole head: its blank line has come.
bool head_complete(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Reads what the socket holds already, to just past `bound` bytes: a head longer than one read
// that has come whole is not taken for an unfinished one.
void read_arrived(Connection& c, std::size_t bound) {
  beast::error_code ec;
  std::size_t ready = c.stream.socket().available(ec);
  while (!ec && ready > 0 && c.buffer.size() <= bound) {
    const std::size_t want = std::min(ready, bound + 1 - c.buffer.size());
    c.buffer.commit(c.stream.socket().read_some(c.buffer.prepare(want), ec));
    if (head_complete(c.buffer)) return;
    ready = c.stream.socket().available(ec);
  }
}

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

bool fitting_request_id(std::string_view id) {
  return !id.empty() && id.size() <= MAX_REQUEST_ID &&
         std::all_of(id.begin(), id.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == ':' || ch == '-';
         });
}

}  // namespace

void new_request_id(std::string& id) {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
  }();
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);  // splitmix64
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  id.clear();
  for (int shift = 56; shift >= 0; shift -= 8)
    codec::append_hex(id, static_cast<unsigned char>(z >> shift));
}

// Holds a share of the body budget until the request is done with.
class BodyReservation {
 public:
  explicit BodyReservation(std::atomic<std::size_t>& total) : total_(total) {}
  ~BodyReservation() {
    if (held_ > 0) total_.fetch_sub(held_);
  }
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
  bool failed = false;
  try {
    co_await serve(*c);
  } catch (const std::exception& e) {
    request::log(c->exchange.context.get(), *web_logger(), spdlog::level::err,
                 "Connection failed: {}", e.what());
    failed = true;
  } catch (...) {
    request::log(c->exchange.context.get(), *web_logger(), spdlog::level::err,
                 "Connection failed with a non-standard exception");
    failed = true;
  }
  // A request read whole is answered, whatever ended its handling.
  if (c->exchange.unanswered) {
    if (failed) {
      co_await answer_and_close(*c, error_response(500, "Internal Server Error"),
                                c->exchange.version);
    } else {
      co_await refuse_loaded(*c, "Server busy: it cannot take this request now; retry later",
                             c->exchange.version);
    }
  }
  uncount_head(*c);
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
namespace {

// What the fiber of on_fiber() runs, in the frame of on_fiber().
struct FiberRun {
  Connection* c;
  FiberWork work;
  fiber::CancelFlag* flag;

  static void run(void* arg) {
    auto& self = *static_cast<FiberRun*>(arg);
    Connection& c = *self.c;
    {
      request::Scope request(c.exchange.context.get());
      request::CancelScope scope(self.flag);
      self.work.call(self.work.target);
    }
    c.fiber_done = true;
    if (c.fiber_awaited) c.fiber_end.cancel();
    if (c.fiber_watched) c.stream.cancel();
  }
};

}  // namespace

// Runs `work` in a fiber on the connection's thread, under `flag`, and waits until it returns;
// the fiber runs at once, until it first waits. With the request it handles `watched`, the
// socket is read meanwhile: the caller going away cancels the flag, bytes that arrive
// (pipelining) stay in the connection's buffer.
asio::awaitable<bool> Server::Impl::on_fiber(Connection& c, FiberWork work, fiber::CancelFlag* flag,
                                             const Request* watched) {
  FiberRun run{&c, work, flag};
  c.fiber_done = false;
  try {
    fiber::start_now(*c.context, &FiberRun::run, &run);
  } catch (const fiber::NoRoom& e) {
    request::log(c.exchange.context.get(), *web_logger(), spdlog::level::debug,
                 "Request refused: {}", e.what());
    co_return false;  // the fiber budget or the memory maps: `work` never runs
  }
  while (!c.fiber_done) {
    if (watched && c.buffer.size() < PIPELINE_LIMIT) {
      c.stream.expires_never();
      c.fiber_watched = true;
      auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(READ_CHUNK), TUPLE);
      c.fiber_watched = false;
      c.buffer.commit(n);
      if (ec && !c.fiber_done) {
        flag->cancel();  // end of stream, reset, or the server closing the connection
        web_logger()->debug("Caller of {} {} went away; cancelling its work", watched->method,
                            watched->path);
        watched = nullptr;
      }
      continue;
    }
    c.fiber_awaited = true;
    co_await c.fiber_end.async_wait(TUPLE);
    c.fiber_awaited = false;
  }
  co_return true;
}

// Waits for a request and reads its head; false when the connection ends (refused, timed out,
// closed by the caller, or the server stopping).
asio::awaitable<bool> Server::Impl::read_head(Connection& c, RequestParser& parser, bool first) {
  auto deadline = SteadyClock::now() + options.header_timeout;
  if (c.buffer.size() == 0) {
    beast::error_code unread;
    // Stopping: a request that has come is still served.
    if (stopping && (c.stream.socket().available(unread) == 0 || unread)) co_return false;
    c.idle_since = SteadyClock::now().time_since_epoch().count();
    c.stream.expires_at(first ? deadline : SteadyClock::now() + options.idle_timeout);
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(READ_CHUNK), TUPLE);
    c.idle_since = 0;
    if (ec) co_return false;  // peer closed, idle time-out, or shutdown
    c.buffer.commit(n);
    if (!first) deadline = SteadyClock::now() + options.header_timeout;
  }

  c.exchange.reset();
  c.exchange.started = SteadyClock::now();
  if (options.request_timeout.count() > 0)
    c.exchange.context->deadline = c.exchange.started + options.request_timeout;
  parse::configure(parser, options);
  c.stream.expires_at(deadline);
  if (c.head_since.load() == 0) c.head_since = SteadyClock::now().time_since_epoch().count();
  if (!head_complete(c.buffer)) read_arrived(c, options.max_header_bytes);
  if (!head_complete(c.buffer)) {
    if (first && !admit_peer(c)) co_return false;  // closed at once, unanswered
    count_head(c);
  }
  auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, TUPLE);
  c.head_since = 0;
  uncount_head(c);
  if (parser.is_header_done()) begin_exchange(c, parser);
  if (!co_await read_worked(c, ec, "header", 11)) co_return false;
  if (std::string_view problem = parse::head_problem(parser); !problem.empty()) {
    co_await answer_and_close(c, error_response(400, problem), parser.get().version());
    co_return false;
  }
  co_return true;
}

void Server::Impl::begin_exchange(Connection& c, const RequestParser& parser) {
  const auto& msg = parser.get();
  const auto given = msg.find("x-request-id");
  const std::string_view id =
      given == msg.end() ? std::string_view() : std::string_view(given->value());
  if (fitting_request_id(id))
    c.exchange.context->id.assign(id);
  else
    new_request_id(c.exchange.context->id);
  c.exchange.method.assign(msg.method_string());
  c.exchange.version = msg.version();
  const std::string_view target = msg.target();
  c.exchange.path.assign(target.substr(0, std::min(target.find_first_of("?#"), LOGGED_PATH_BYTES)));
}

asio::awaitable<void> Server::Impl::refuse_loaded(Connection& c, std::string detail,
                                                  unsigned version) {
  load_refusals.fetch_add(1);
  c.exchange.refusal_logged = true;
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep last = refusals_logged_at.load();
  if (now - last >= SteadyClock::duration(std::chrono::seconds(1)).count() &&
      refusals_logged_at.compare_exchange_strong(last, now)) {
    request::log(c.exchange.context.get(), *web_logger(), spdlog::level::warn,
                 "Refused {} requests with 503, the last: {}", load_refusals.exchange(0), detail);
  }
  Response busy = error_response(503, detail);
  busy.headers.emplace_back("retry-after", "1");
  co_await answer_and_close(c, std::move(busy), version);
}

// Reads the body, if any, within its share of the in-flight bound; false when the connection
// ends (refused, timed out or closed by the caller).
asio::awaitable<bool> Server::Impl::read_body(Connection& c, RequestParser& parser,
                                              BodyReservation& reservation) {
  const unsigned version = parser.get().version();
  const auto length = parser.content_length();  // none when chunked
  if (!(length && *length <= c.buffer.size())) {
    // The body is still to come: the checks on the head may refuse it unread.
    Request head;
    parse::to_request(parser.get(), head, false);
    head.remote_address = c.remote_address;
    // What the checks learn of the caller is kept for the handler.
    head.state = c.exchange.context;
    std::optional<Response> refused;
    // Named, not a temporary in the co_await expression (GCC's coroutines mishandle those).
    auto check = [&refused, this, &head] { refused = app->check_head(std::move(head)); };
    if (!co_await on_fiber(c, check, nullptr)) {
      co_await refuse_loaded(c, FIBER_REFUSAL, version);
      co_return false;
    }
    if (refused) {
      co_await answer_and_close(c, std::move(*refused), version);
      co_return false;
    }
  }
  constexpr std::string_view TOO_MANY =
      "Server busy: too many request bodies in progress; retry later";
  if (!reservation.grow_to(length.value_or(0), options.max_body_bytes_in_flight)) {
    co_await refuse_loaded(c, std::string(TOO_MANY), version);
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
      co_await refuse_loaded(c, std::string(TOO_MANY), version);
      co_return false;
    }
  }
  co_return co_await read_worked(c, ec, "body", version);
}

bool Server::Impl::body_at_hand(Connection& c, RequestParser& parser,
                                BodyReservation& reservation) {
  const auto length = parser.content_length();
  if (!length || *length > c.buffer.size() ||
      beast::iequals(parser.get()[http::field::expect], "100-continue") ||
      !reservation.grow_to(*length, options.max_body_bytes_in_flight))
    return false;
  beast::error_code ec;
  c.buffer.consume(parser.put(c.buffer.data(), ec));
  return parser.is_done();  // else read_body meets the same error and answers it
}

// After a read of a request's head or body: true when it worked. Else the connection ends,
// with an answer when what came is malformed.
asio::awaitable<bool> Server::Impl::read_worked(Connection& c, beast::error_code ec,
                                                std::string_view part, unsigned version) {
  if (!ec) co_return true;
  if (c.stream.timed_out()) {
    web_logger()->debug("Closing connection: request {} time-out", part);
    co_return false;
  }
  // The caller ended the connection (or the server closed it): nothing to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted)
    co_return false;
  auto [status, detail] = parse::parse_refusal(ec);
  co_await answer_and_close(
      c, error_response(status == 0 ? 400 : status, status == 0 ? "Bad Request" : detail), version);
  co_return false;
}

asio::awaitable<void> Server::Impl::serve(Connection& c) {
  c.remote_address = c.peer.to_string();
  for (bool first = true;; first = false) {
    // The last request leaves its texts' room, not its state: the next context is made anew
    // while anything holds that one.
    c.request.state.reset();
    c.head_room.reset();
    RequestParser parser = parse::make_parser(c.head_room, std::move(c.request.body));
    if (!co_await read_head(c, parser, first)) co_return;
    const unsigned version = parser.get().version();
    RequestSlot slot(active_requests);
    if (slot.before() >= options.max_concurrent_requests) {
      // Beyond the cap: answered at once rather than queued.
      co_await refuse_loaded(
          c,
          "Server busy: " + std::to_string(options.max_concurrent_requests) +
              " requests are in progress, the most it serves at once; retry later",
          version);
      co_return;
    }
    BodyReservation reservation(body_bytes);
    // A request without a body (or with all of it here already) needs no frame of read_body.
    if (!parser.is_done() && !body_at_hand(c, parser, reservation) &&
        !co_await read_body(c, parser, reservation))
      co_return;
    c.exchange.unanswered = true;

    RequestMessage msg = parser.release();
    Request& req = c.request;
    parse::to_request(msg, req);
    req.remote_address.assign(c.remote_address);
    req.state = c.exchange.context;
    fiber::CancelFlag flag;
    Response res;
    auto handle = [&res, this, &req] { res = app->dispatch(req); };
    c.handler_flag = &flag;
    const bool ran = co_await on_fiber(c, handle, &flag, &req);
    c.handler_flag = nullptr;
    if (!ran) {
      co_await refuse_loaded(c, FIBER_REFUSAL, version);
      co_return;
    }
    if (c.cut_by_shutdown && res.status == 499) {
      // The handler gave up for the server's shutdown, not for its caller.
      co_await refuse_loaded(c, "Server shutting down; retry later", version);
      co_return;
    }
    if (!sane(res)) {
      request::log(c.exchange.context.get(), *web_logger(), spdlog::level::err,
                   "Handler for {} {} gave an invalid status or header; answering 500",
                   c.exchange.method, c.exchange.path);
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
