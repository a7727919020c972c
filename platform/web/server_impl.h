#pragma once
// Internals of Server, shared by server.cpp (listening, start and stop), session.cpp (one
// connection's requests) and answer.cpp (writing answers). Only those include this (Beast, Asio).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/request/context.h"
#include "platform/web/parse.h"
#include "platform/web/server.h"

namespace kivo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

inline constexpr auto TUPLE = asio::as_tuple(asio::use_awaitable);
using parse::RequestMessage;
using parse::RequestParser;
class BodyReservation;

// The request a connection serves, as its log lines and its access line name it.
struct Exchange {
  // The request's context: its id (made when the caller sent none that fits), its client, what
  // its checks learnt of the caller, its handler's cancel. New for each request.
  std::shared_ptr<request::Context> context = std::make_shared<request::Context>();
  std::string method = "-";  // "-" while its head is unread
  std::string path = "-";    // as sent, without the query
  unsigned version = 11;
  SteadyClock::time_point started;
  // Read whole and not answered yet: the connection never ends so, it answers 503 first.
  bool unanswered = false;
  bool refusal_logged = false;  // a load refusal, logged with its count once a second

  // As new, for the connection's next request; the context is made anew unless nothing else
  // holds the last one, and the texts keep their room.
  void reset() {
    if (context.use_count() == 1) {
      std::string id = std::move(context->id);  // its room, for the next id
      id.clear();
      *context = request::Context{};
      context->id = std::move(id);
    } else {
      context = std::make_shared<request::Context>();
    }
    method.assign("-");
    path.assign("-");
    version = 11;
    started = {};
    unanswered = false;
    refusal_logged = false;
  }
};

// 16 hex digits into `id`, for a request that brought no X-Request-Id that fits.
void new_request_id(std::string& id);

// A connection's socket with a deadline for its reads and writes, as Beast's tcp_stream keeps
// one: once it passes, the socket is closed and the operations pending or started after fail
// (timed_out() tells why). Setting a deadline costs no timer operation: the one timer wakes at
// the earliest deadline it was armed for and is armed again only for an earlier one, so a
// connection's timer moves about once per header time-out, not once per read and write.
class TimedStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit TimedStream(tcp::socket socket)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {}
  // Who keeps the stream alive: the timer's handler looks at it only while it lives.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  void cancel() { socket_.cancel(); }
  bool timed_out() const { return timed_out_; }

  void expires_at(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    if (deadline_ < armed_at_) arm();
  }
  void expires_after(SteadyClock::duration length) { expires_at(SteadyClock::now() + length); }
  void expires_never() { deadline_ = SteadyClock::time_point::max(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    check_deadline();
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    check_deadline();
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // A deadline passed before its timer woke.
  void check_deadline() {
    if (!timed_out_ && deadline_ <= SteadyClock::now()) time_out();
  }

  void arm() {
    armed_at_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([this, owner = owner_](const beast::error_code& ec) {
      if (ec) return;  // re-armed or destroyed: `this` may be gone
      const auto alive = owner.lock();
      if (!alive) return;
      armed_at_ = SteadyClock::time_point::max();
      if (deadline_ <= SteadyClock::now())
        time_out();
      else if (deadline_ != SteadyClock::time_point::max())
        arm();
    });
  }

  void time_out() {
    timed_out_ = true;
    beast::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point armed_at_ = SteadyClock::time_point::max();  // of the timer's wait
  bool timed_out_ = false;
};

struct Connection {
  Connection(tcp::socket socket, asio::io_context& context, asio::ip::address peer)
      : stream(std::move(socket)), context(&context), peer(std::move(peer)) {}
  TimedStream stream;
  asio::io_context* context;  // the one thread that runs the connection and its handlers' fibers
  beast::flat_buffer buffer;  // input read and not yet parsed
  std::string head_out;       // the head of the answer being sent
  const asio::ip::address peer;
  std::string remote_address;
  // The current request's head and the request handlers see, kept for the next one's room.
  parse::HeadRoom head_room;
  Request request;
  // Counted among its peer's unfinished heads; only the connection's thread sets it.
  bool head_counted = false;
  // Among the partial heads (when head_counted), under this key (its head_since); guarded by the
  // server's heads_mutex.
  bool head_listed = false;
  SteadyClock::rep head_key = 0;
  // On the connection's thread: the current request, the cancel flag of its handler while that
  // runs, and whether shutdown cut it short.
  Exchange exchange;
  fiber::CancelFlag* handler_flag = nullptr;
  bool cut_by_shutdown = false;
  // The fiber on_fiber runs: whether it has returned, the wait of the connection's coroutine
  // for that (woken by cancelling it), and whether the coroutine reads the socket meanwhile.
  bool fiber_done = false;
  bool fiber_awaited = false;
  bool fiber_watched = false;
  asio::steady_timer fiber_end{*context, asio::steady_timer::time_point::max()};
  // Since when it waits for a request of which nothing has come yet; 0 otherwise.
  std::atomic<SteadyClock::rep> idle_since{0};
  // Since when it waits for the rest of a request's head, from its first bytes; 0 otherwise.
  std::atomic<SteadyClock::rep> head_since{0};
  // Answer bytes it holds still to be sent, since when that count last changed (the reader took
  // bytes, or new ones came), and whether it was picked to be closed for them.
  std::atomic<std::size_t> answer_held{0};
  std::atomic<SteadyClock::rep> answer_moved{0};
  std::atomic<bool> answer_dropped{false};
};

// A call of a callable that its owner keeps until the fiber that runs it has returned.
struct FiberWork {
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FiberWork>) FiberWork(F& f)
      : call([](void* p) { (*static_cast<F*>(p))(); }), target(&f) {}  // NOLINT
  void (*call)(void*);
  void* target;
};

inline constexpr std::size_t CACHE_LINE = 64;

struct Server::Impl {
  Impl(std::shared_ptr<App> a, ServerOptions o)
      : app(std::move(a)), options(std::move(o)), acceptor(accept_context) {}

  std::shared_ptr<App> app;
  const ServerOptions options;
  // The acceptor's context, and one context per I/O thread for the connections: each is run
  // by one thread, so a connection and the fibers of its handlers need no strand.
  asio::io_context accept_context{1};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::size_t next_context = 0;  // accept loop only
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  std::vector<std::thread> io_threads;  // one per context; joined by stop()
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> bound_port{0};
  // Changed by every request or connection on every I/O thread: each on a cache line of its own,
  // so that they do not slow the reads of their neighbours (or each other) down.
  alignas(CACHE_LINE) std::atomic<unsigned> active_requests{0};
  alignas(CACHE_LINE) std::atomic<std::size_t> open_connections{0};
  // Reserved by bodies being read or handled; held by answers being sent.
  alignas(CACHE_LINE) std::atomic<std::size_t> body_bytes{0};
  alignas(CACHE_LINE) std::atomic<std::size_t> answer_bytes{0};
  // For connections and outbound calls. Set by start()
  alignas(CACHE_LINE) std::size_t descriptors = 0;
  std::size_t outbound_share = 0;  // of `descriptors`, kept for outbound calls. Set by start()
  // Answers of load refusals (503) and connections closed at once for their peer, since the
  // last log line about them, and when that was.
  std::atomic<std::uint64_t> load_refusals{0};
  std::atomic<SteadyClock::rep> refusals_logged_at{0};
  std::atomic<std::uint64_t> peer_refusals{0};
  std::atomic<SteadyClock::rep> peers_logged_at{0};
  // Unfinished heads per peer address (a connection's head_counted); guarded by heads_mutex.
  std::mutex heads_mutex;
  std::unordered_map<asio::ip::address, std::size_t> heads_by_peer;
  // The unfinished heads, oldest first, and how many may hold a place at once: past it, the
  // oldest are closed. Guarded by heads_mutex; the bound is set by start().
  std::set<std::pair<SteadyClock::rep, Connection*>> partial_heads;
  std::size_t head_places = 1;
  // Answers still to end their connection, for callers waiting to be accepted.
  std::atomic<std::size_t> closes_wanted{0};
  std::atomic<SteadyClock::rep> closes_until{0};  // the count holds until then
  // Set while the accept loop waits for a connection to end; the accept context's timer.
  std::atomic<asio::steady_timer*> pause_timer{nullptr};
  // What the connections leave to outbound calls, looked at every ROOM_CHECK; accept context.
  asio::steady_timer room_timer{accept_context};
  std::size_t waiting_seen = 0;  // callers waiting to be accepted, at the last look
  bool room_open = false;        // none has waited for ROOM_CALM

  // Guards connections, started, signal_context and setting stopping; cv: connections empty.
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool started = false;
  asio::io_context* signal_context = nullptr;
  std::mutex stop_mutex;  // serialises stop()

  // server.cpp
  asio::awaitable<void> accept_loop();
  void close_oldest_waiting(SteadyClock::duration idle_for);
  void drop_stalled_answers(const Connection& keep);
  // For a new connection whose head is unfinished once the bytes that have come are read: false
  // when its peer has as many unfinished heads (some bytes of a head, not all) as allowed. Not
  // asked at accept: a connection handed over with its request whole is served whatever its
  // peer holds, and one that has sent nothing yet is no unfinished head (under load, many
  // callers behind one address, a proxy or a load balancer, wait a while before their bytes).
  bool admit_peer(Connection& c);
  void count_head(Connection& c);
  void uncount_head(Connection& c);
  // Closes the `count` oldest unfinished heads (their connections' threads close them), or those
  // past head_places with `count` 0; not `keep`.
  void close_oldest_heads(std::size_t count, const Connection* keep = nullptr);
  std::chrono::milliseconds send_timeout() const;
  std::size_t callers_waiting();
  std::size_t descriptors_in_use() const;
  bool accept_paused() const { return pause_timer.load() != nullptr; }
  asio::awaitable<void> room_loop();
  void leave_room();
  bool take_close_turn();
  void each_connection(void (*action)(Connection&));

  // session.cpp
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> c);
  asio::awaitable<void> serve(Connection& c);
  asio::awaitable<bool> read_head(Connection& c, RequestParser& parser, bool first);
  asio::awaitable<bool> read_worked(Connection& c, beast::error_code ec, std::string_view part,
                                    unsigned version);
  // A 503 of the server's own load (with Retry-After, closing the connection); such refusals are
  // logged at most once a second, with their count and the last one's detail.
  asio::awaitable<void> refuse_loaded(Connection& c, std::string detail, unsigned version);
  // The caller's X-Request-Id when it fits, else a new id; the method and path of the head.
  void begin_exchange(Connection& c, const RequestParser& parser);
  // For a request whose body is not read whole yet.
  asio::awaitable<bool> read_body(Connection& c, RequestParser& parser,
                                  BodyReservation& reservation);
  // The body, when all of it came with the head and no 100 Continue is awaited: parsed from the
  // input at once. False when it is left to read_body.
  bool body_at_hand(Connection& c, RequestParser& parser, BodyReservation& reservation);
  // False when the fiber could not be started (out of memory or mappings): `work` never runs.
  asio::awaitable<bool> on_fiber(Connection& c, FiberWork work, fiber::CancelFlag* flag,
                                 const Request* watched = nullptr);

  // answer.cpp
  class AnswerHold;
  class SocketSink;
  asio::awaitable<bool> respond(Connection& c, const RequestMessage& msg, Response res,
                                bool keep_alive, fiber::CancelFlag& flag);
  asio::awaitable<bool> respond_streamed(Connection& c, const RequestMessage& msg, Response res,
                                         bool keep_alive, fiber::CancelFlag& flag);
  asio::awaitable<void> answer_and_close(Connection& c, Response r, unsigned version);
  // The access line of the answer just sent (status, and for 500 and above its reason).
  void log_access(Connection& c, int status, std::string_view reason);
};

}  // namespace kivo::web
