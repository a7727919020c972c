#include "platform/http_client/connection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/codec/codec.h"
#include "platform/descriptors/budget.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/run.h"
#include "platform/fiber/runtime.h"
#include "platform/http_client/answer_body.h"
#include "platform/http_client/dial.h"
#include "platform/http_client/places.h"
#include "platform/http_client/resolver.h"
#include "platform/http_client/tls.h"

namespace kivo::http::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t MAX_HEADER_BYTES = 100 * 1024;
// Room taken for a buffered body at most when its length is announced; larger ones grow on.
constexpr std::size_t MAX_BODY_RESERVE = std::size_t(1) << 20;
constexpr std::size_t MIN_CONNECTIONS = 4;  // kept per context however small the budget
constexpr const char* CANCELLED_TEXT = "Request cancelled: the caller went away";

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct Connection {
  explicit Connection(asio::io_context& context) : socket(context) {}
  ~Connection() {
    if (counted) descriptors::count_outbound(-1);
    if (placed) places().give();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket&>> tls;  // https
  boost::beast::flat_buffer buffer;              // read, not yet parsed
  tcp::endpoint remote;
  bool counted = false;
  bool placed = false;  // holds a place of the outbound share while open
};

// A place of the outbound share taken for a connection about to open.
struct PlaceHeld {
  PlaceHeld() = default;
  PlaceHeld(const PlaceHeld&) = delete;
  PlaceHeld& operator=(const PlaceHeld&) = delete;
  ~PlaceHeld() {
    if (held) places().give();
  }
  bool held = false;
};

// A forked child leaves the parent's connections alone: their registrations in the loop's
// reactor are the parent's too, and so are their places.
void abandon(std::unique_ptr<Connection> c) {
  ::close(c->socket.native_handle());
  c->placed = false;
  if (c->counted) descriptors::count_outbound(-1);
  (void)c.release();
}

}  // namespace

// The contexts that hold a pool of one client. A context listed here is alive while the mutex
// is held: its pool leaves the list, under the mutex, before the context is gone.
struct Pools::Links : std::enable_shared_from_this<Pools::Links> {
  explicit Links(std::size_t total) : connections(total), part(total) {}

  // Under the mutex. A forked child lists its own contexts only.
  std::vector<asio::io_context*>& list() {
    if (generation != kivo::fiber::fork_generation()) {
      generation = kivo::fiber::fork_generation();
      contexts.clear();
    }
    return contexts;
  }
  // Under the mutex, once the list changed.
  void split() {
    part.store(connections / std::max<std::size_t>(contexts.size(), 1), std::memory_order_relaxed);
  }

  const std::size_t connections;
  std::mutex mutex;  // guards contexts and generation
  std::vector<asio::io_context*> contexts;
  unsigned generation = kivo::fiber::fork_generation();
  std::atomic<std::size_t> part;  // of the connections, each context's
  std::atomic<int> reclaims{0};   // posted to other contexts, not run yet
};

namespace {

// A client's idle connections on one context, by peer; used on the context's thread only.
class Pool {
 public:
  Pool(asio::io_context& context, std::shared_ptr<Pools::Links> links)
      : context_(context), links_(std::move(links)) {}

  std::unique_ptr<Connection> take(const Peer& peer, Clock::time_point now) {
    check_fork();
    Route* r = find(peer);
    if (r == nullptr || r->idle.empty()) return nullptr;
    // The latest first: when it is too old, so are all before it.
    if (now - r->idle.back().since > Pools::MAX_IDLE_AGE) {
      idle_ -= r->idle.size();
      r->idle.clear();
      return nullptr;
    }
    auto c = std::move(r->idle.back().connection);
    r->idle.pop_back();
    --idle_;
    return c;
  }

  void give(const Peer& peer, std::unique_ptr<Connection> c, Clock::time_point now) {
    check_fork();
    const std::size_t limit =
        std::max(MIN_CONNECTIONS, links_->part.load(std::memory_order_relaxed));
    if (closed_ || idle_ >= limit) return;  // `c` closes
    Route* r = find(peer);
    if (r == nullptr)
      r = &routes_.emplace_back(Route{peer.https, std::string(peer.host), peer.port, {}});
    const auto old = std::find_if(r->idle.begin(), r->idle.end(), [&](const Kept& k) {
      return now - k.since <= Pools::MAX_IDLE_AGE;
    });
    idle_ -= static_cast<std::size_t>(old - r->idle.begin());
    r->idle.erase(r->idle.begin(), old);
    r->idle.push_back({std::move(c), now});
    ++idle_;
  }

  bool has_idle() const noexcept { return idle_ > 0; }

  // A call of this context waiting for a place in the share, on its fiber's stack.
  struct Waiting {
    Places::Ticket ticket;
    Peer peer;
    std::unique_ptr<Connection> handed;  // a connection to its peer, handed with the place
    Waiting* next = nullptr;
    Waiting* prev = nullptr;
    bool linked = false;
  };

  void enlist(Waiting& w) {
    w.prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = &w;
    tail_ = &w;
    w.linked = true;
  }

  void unlink(Waiting& w) {
    if (!w.linked) return;
    (w.prev != nullptr ? w.prev->next : head_) = w.next;
    (w.next != nullptr ? w.next->prev : tail_) = w.prev;
    w.next = w.prev = nullptr;
    w.linked = false;
  }

  // A connection whose call ended, reusable. Its place goes first to this context's longest
  // waiting call (with the connection when that call goes to the same peer), else back to the
  // share when other calls wait; else it idles here.
  void hand_back(const Peer& peer, std::unique_ptr<Connection> c, Clock::time_point now) {
    while (Waiting* w = head_) {
      unlink(*w);
      const bool same = w->peer == peer;
      c->placed = false;
      if (same) w->handed = std::move(c);
      if (places().grant(w->ticket)) return;  // a connection not handed closes
      if (same) c = std::move(w->handed);     // it no longer waits
      c->placed = true;
    }
    if (!places().anyone_waits()) give(peer, std::move(c), now);
  }

  // The oldest idle connection, of any peer.
  std::unique_ptr<Connection> take_oldest() {
    check_fork();
    Route* oldest = nullptr;
    for (Route& r : routes_)
      if (!r.idle.empty() &&
          (oldest == nullptr || r.idle.front().since < oldest->idle.front().since))
        oldest = &r;
    if (oldest == nullptr) return nullptr;
    auto c = std::move(oldest->idle.front().connection);
    oldest->idle.erase(oldest->idle.begin());
    --idle_;
    return c;
  }

  void close() {
    closed_ = true;
    routes_.clear();
    idle_ = 0;
  }

  // With its context: the client's other contexts share the budget.
  void detach() {
    {
      std::lock_guard lock(links_->mutex);
      auto& list = links_->list();
      std::erase(list, &context_);
      links_->split();
    }
    close();
  }

 private:
  struct Kept {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  struct Route {
    bool https;
    std::string host;
    std::uint16_t port;
    std::vector<Kept> idle;  // oldest first
  };

  Route* find(const Peer& p) {
    for (Route& r : routes_)
      if (Peer{r.https, r.host, r.port} == p) return &r;
    return nullptr;
  }

  void check_fork() {
    if (generation_ == kivo::fiber::fork_generation()) return;
    generation_ = kivo::fiber::fork_generation();
    for (Route& r : routes_)
      for (Kept& k : r.idle) abandon(std::move(k.connection));
    routes_.clear();
    idle_ = 0;
  }

  asio::io_context& context_;
  std::shared_ptr<Pools::Links> links_;
  std::vector<Route> routes_;
  std::size_t idle_ = 0;
  Waiting* head_ = nullptr;  // calls waiting for a place, in turn
  Waiting* tail_ = nullptr;
  bool closed_ = false;
  unsigned generation_ = kivo::fiber::fork_generation();
};

// The pools of one context, by client; made with the context's first outbound call and closed
// with the context at the latest.
class Registry : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline asio::execution_context::id id;

  explicit Registry(asio::io_context& context) : service(context) {
    // Opens the reactor before this service exists, so it is shut down after the pools.
    asio::steady_timer open_reactor(context);
  }

  std::unordered_map<const Pools::Links*, std::shared_ptr<Pool>> pools;  // context's thread only

 private:
  void shutdown() override {
    for (auto& [links, pool] : pools) pool->detach();
    pools.clear();
  }
};

// Every place is taken: the client's other contexts close idle connections, the oldest first,
// while calls wait or no place is free, so that places kept idle on a thread that no longer calls
// out go to the calls that need them.
void reclaim_elsewhere(Pools::Links& links, asio::io_context& here) {
  std::lock_guard lock(links.mutex);
  if (links.reclaims.load() > 0) return;
  for (asio::io_context* context : links.list()) {
    if (context == &here) continue;
    ++links.reclaims;
    asio::post(*context, [context, held = links.shared_from_this()] {
      --held->reclaims;
      auto& pools = asio::use_service<Registry>(*context).pools;
      const auto it = pools.find(held.get());
      if (it == pools.end()) return;
      Pool& pool = *it->second;
      const auto short_of_places = [] {
        return places().anyone_waits() || places().taken() >= places().total();
      };
      while (pool.has_idle() && short_of_places()) pool.take_oldest();  // its place is handed on
    });
  }
}

// A call's waits on its connection: each ends by its deadline, or at once when the caller goes
// away.
class Waits {
 public:
  explicit Waits(const kivo::fiber::CancelFlag* cancel)
      : cancel_(cancel), on_cancel_(cancel, [this] {
          std::lock_guard lock(mutex_);
          if (waiter_ != nullptr) waiter_->wake();
        }) {}

  bool cancelled() const { return cancel_ != nullptr && cancel_->cancelled(); }

  // Starts an operation on `socket` through `start(handler)` and suspends until its handler
  // ran. False when the deadline or the cancel came first: the operation is then cancelled and
  // its end waited for.
  template <class Start>
  bool await(tcp::socket& socket, Clock::time_point deadline, Start&& start, error_code& ec,
             std::size_t* n = nullptr) {
    if (cancelled()) return false;
    struct Op {
      bool done = false;
      error_code ec;
      std::size_t n = 0;
      kivo::fiber::Waiter* waiter = nullptr;
    } op;
    kivo::fiber::Waiter woken;
    op.waiter = &woken;
    start(kivo::fiber::detail::with_op_storage([&op](const error_code& e, std::size_t bytes = 0) {
      op.done = true;
      op.ec = e;
      op.n = bytes;
      kivo::fiber::detail::resume_here(*op.waiter);
    }));
    watch(&woken);
    // A cancel from another thread before the watch began woke nobody: it is seen here.
    if (!cancelled()) woken.wait(deadline);
    watch(nullptr);
    if (!op.done) {
      error_code ignored;
      socket.cancel(ignored);
      kivo::fiber::Waiter aborted;
      op.waiter = &aborted;
      aborted.wait();
      return false;
    }
    ec = op.ec;
    if (n != nullptr) *n = op.n;
    return true;
  }

 private:
  void watch(kivo::fiber::Waiter* w) {
    if (cancel_ == nullptr) return;
    std::lock_guard lock(mutex_);
    waiter_ = w;
  }

  const kivo::fiber::CancelFlag* cancel_;
  std::mutex mutex_;  // guards waiter_ against the cancel's thread
  kivo::fiber::Waiter* waiter_ = nullptr;
  kivo::fiber::CancelCallback on_cancel_;
};

// An answer's parts as they are parsed: status and headers into the response, the body into
// it (holding room for it) or on to the sink. A compressed body goes to `streamed` as it came,
// to be inflated.
class Answer final : public beast_http::basic_parser<false> {
 public:
  Answer(Exchange& x, std::string& streamed, AnswerRoom& room)
      : x_(x), streamed_(streamed), room_(room) {
    header_limit(MAX_HEADER_BYTES);
    body_limit(boost::none);
    eager(true);
    skip(x.head_request);
  }

  bool too_large = false;
  bool no_room = false;          // the process's answers being read hold all the room
  bool discarded = false;        // a redirect followed: its body goes nowhere
  std::optional<Coding> coding;  // of a body to inflate

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    x_.response->status = code;
    x_.response->headers.clear();
    x_.response->body.clear();
  }
  void on_field_impl(beast_http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    x_.response->headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {
    Response& r = *x_.response;
    discarded = x_.follow_redirects && is_redirect(r.status) && r.header("Location").has_value();
    // Inflated only when there is a body; callers never see the length or coding it came in.
    const bool bodiless = x_.head_request || r.status < 200 || r.status == 204 || r.status == 304 ||
                          content_length() == std::uint64_t(0);
    if (discarded || !x_.inflate || bodiless) return;
    if (const auto encoding = r.header("Content-Encoding")) coding = coding_of(*encoding);
    if (!coding) return;
    std::erase_if(r.headers, [](const auto& h) {
      return codec::iequals(h.first, "Content-Encoding") ||
             codec::iequals(h.first, "Content-Length");
    });
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (discarded || x_.sink != nullptr || !length) return;
    if (*length > x_.max_body_bytes) {
      too_large = true;
      ec = beast_http::error::body_limit;
      return;
    }
    if (coding) return;  // its room is taken as it inflates
    // Room for all of an announced body at once: refused before any of it is read.
    if (!took_room(static_cast<std::size_t>(*length), ec)) return;
    announced_ = true;
    x_.response->body.reserve(std::min<std::size_t>(*length, MAX_BODY_RESERVE));
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    if (discarded) return body.size();
    if (x_.sink == nullptr) {
      received_ += body.size();
      if (received_ > x_.max_body_bytes) {
        too_large = true;
        ec = beast_http::error::body_limit;
        return body.size();
      }
    }
    if (x_.sink != nullptr || coding) {
      streamed_.append(body.data(), body.size());
    } else if (announced_ || took_room(body.size(), ec)) {
      x_.response->body.append(body.data(), body.size());
    }
    return body.size();
  }
  // A chunk announced past the bound fails before its bytes are waited for.
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            error_code& ec) override {
    if (discarded || x_.sink != nullptr || size <= x_.max_body_bytes - received_) return;
    too_large = true;
    ec = beast_http::error::body_limit;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  bool took_room(std::size_t n, error_code& ec) {
    const AnswerRoom::Grown grown = room_.grow(n);
    if (grown == AnswerRoom::Grown::yes) return true;
    (grown == AnswerRoom::Grown::full ? no_room : too_large) = true;
    ec = beast_http::error::body_limit;
    return false;
  }

  Exchange& x_;
  std::string& streamed_;
  AnswerRoom& room_;
  std::size_t received_ = 0;  // of a buffered body, as it came
  bool announced_ = false;    // the room of its whole length is held
};

// Whether a kept connection is as it was left: nothing came on it while it idled (a close, an
// alert or stray bytes make it unusable). Checked before a request is written to it, so that a
// request is not sent into a connection its peer has already closed.
bool idle_and_open(Connection& c) {
  if (c.tls && (SSL_pending(c.tls->native_handle()) > 0 ||
                (SSL_get_shutdown(c.tls->native_handle()) & SSL_RECEIVED_SHUTDOWN) != 0))
    return false;
  char byte = 0;
  const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// One exchange on one connection.
class Exchanger {
 public:
  Exchanger(Exchange& x, Waits& waits, Pools::Links& links) : x_(x), waits_(waits), links_(links) {}

  [[noreturn]] void overtaken(bool connecting) const {
    if (waits_.cancelled()) throw HttpError(HttpError::Kind::cancelled, CANCELLED_TEXT);
    throw HttpError(HttpError::Kind::timeout,
                    std::string(connecting ? "Connection" : "Operation") + " timed out after " +
                        std::to_string(ms_since(x_.started)) + " milliseconds");
  }

  // A place for a new connection: one free now, else that of the context's oldest idle
  // connection (closed), else the next free one in turn with the process's calls; a call of
  // this context that ends meanwhile may hand over its connection to the same peer with it.
  std::unique_ptr<Connection> take_place(Pool& pool, PlaceHeld& place) {
    if (pool.has_idle()) {
      if (places().try_take()) {
        place.held = true;
        return nullptr;
      }
      if (auto spare = pool.take_oldest()) {
        place.held = std::exchange(spare->placed, false);
        if (place.held) return nullptr;
      }
    }
    if (places().taken() >= places().total())
      reclaim_elsewhere(links_, *kivo::fiber::current_context());
    Pool::Waiting w;
    w.peer = x_.peer;
    pool.enlist(w);
    place.held = places().take(w.ticket, x_.deadline, x_.cancel);
    pool.unlink(w);
    if (w.handed != nullptr) w.handed->placed = std::exchange(place.held, false);
    if (place.held || w.handed != nullptr) return std::move(w.handed);
    if (waits_.cancelled()) throw HttpError(HttpError::Kind::cancelled, CANCELLED_TEXT);
    throw HttpError(HttpError::Kind::at_capacity,
                    "No outbound connection became free within the call's time-out");
  }

  std::unique_ptr<Connection> connect(PlaceHeld& place) {
    const auto deadline = std::min(x_.deadline, Clock::now() + x_.connect_timeout);
    std::vector<tcp::endpoint> endpoints = resolve(deadline);
    // The policy holds for every address tried.
    std::optional<std::string> refused;
    std::erase_if(endpoints, [&](const tcp::endpoint& at) {
      if (x_.policy == AddressPolicy::any || address_allowed(x_.policy, at.address().to_string()))
        return false;
      if (!refused) refused = at.address().to_string();
      return true;
    });
    if (endpoints.empty() && refused)
      throw HttpError(HttpError::Kind::refused_address,
                      "Refused to connect to non-public address " + *refused);
    auto c = std::make_unique<Connection>(*kivo::fiber::current_context());
    error_code last = asio::error::host_not_found;
    switch (dial(*kivo::fiber::current_context(), endpoints, deadline, x_.cancel, c->socket,
                 c->remote, last)) {
      case Dialled::overtaken:
        overtaken(true);
      case Dialled::failed:
        throw HttpError(HttpError::Kind::connect,
                        "Failed to connect to " + std::string(x_.peer.host) + " port " +
                            std::to_string(x_.peer.port) + ": " + last.message());
      case Dialled::connected:
        break;
    }
    c->counted = true;
    c->placed = std::exchange(place.held, false);
    if (x_.peer.https) handshake(*c, deadline);
    return c;
  }

  // The answer to the request sent on `c`; false when a kept connection turned out closed
  // before any of it came and the request may go again (`c` is then not reusable): when none of
  // it was written, or it is replayable. True: `keep` tells whether `c` is reusable.
  bool transfer(Connection& c, bool reused, bool& keep) {
    keep = false;
    std::size_t written = 0;
    if (const error_code ec = send(c, written); ec) {
      if (reused && (written == 0 || x_.replayable)) return false;
      throw HttpError(HttpError::Kind::other, "Send failure: " + ec.message());
    }
    std::string streamed;
    AnswerRoom room(x_.max_answer_bytes_in_flight);
    std::optional<Inflater> inflater;
    std::optional<Answer> answer;
    answer.emplace(x_, streamed, room);
    bool need = true;  // the buffer holds no whole part to parse
    bool first = true;
    for (;;) {
      if (need || c.buffer.size() == 0) {
        const error_code ec = receive(c, first);
        first = false;
        if (ec == asio::error::eof && answer->got_some()) {
          error_code end;
          answer->put_eof(end);
          if (end)
            throw HttpError(HttpError::Kind::other,
                            "Transfer closed with outstanding read data remaining");
        } else if (ec) {
          if (!answer->got_some() && c.buffer.size() == 0) {
            if (reused && x_.replayable) return false;
            if (ec == asio::error::eof)
              throw HttpError(HttpError::Kind::other, "Empty reply from server");
          }
          throw HttpError(HttpError::Kind::other, "Recv failure: " + ec.message());
        }
      }
      error_code ec;
      const std::size_t used = answer->is_done() ? 0 : answer->put(c.buffer.data(), ec);
      c.buffer.consume(used);
      need = ec == beast_http::error::need_more || (used == 0 && !answer->is_done());
      if (ec && ec != beast_http::error::need_more) {
        if (answer->too_large) too_large(room);
        if (answer->no_room) no_room(room);
        throw HttpError(HttpError::Kind::other, "Invalid answer: " + ec.message());
      }
      if (!streamed.empty()) {
        if (answer->coding) {
          if (!inflater) inflater.emplace(*answer->coding);
          if (!inflate(*inflater, streamed, room)) return true;
        } else {
          if (!deliver(streamed)) return true;
        }
        streamed.clear();
      }
      if (!answer->is_done()) continue;
      if (inflater && !inflater->whole())
        throw HttpError(HttpError::Kind::other, "Invalid answer: its compressed body is cut short");
      const long status = x_.response->status;
      if (status >= 100 && status < 200 && status != 101) {  // interim: the answer follows
        answer.emplace(x_, streamed, room);
        need = false;
        continue;
      }
      keep = answer->keep_alive() && !x_.closes && c.buffer.size() == 0 && status != 101;
      return true;
    }
  }

 private:
  [[noreturn]] void too_large(const AnswerRoom& room) const {
    const std::size_t bound =
        room.bound() == 0 ? x_.max_body_bytes : std::min(x_.max_body_bytes, room.bound());
    throw HttpError(HttpError::Kind::too_large,
                    "Response body exceeds " + std::to_string(bound) + " bytes");
  }
  [[noreturn]] static void no_room(const AnswerRoom& room) {
    throw HttpError(HttpError::Kind::at_capacity,
                    "The answers being read by this server's outside calls hold all of their " +
                        std::to_string(room.bound()) + " bytes");
  }

  // Bytes of the body to the sink; false when it stops the transfer. Bytes parsed after the
  // call's time-out or cancel do not reach it.
  bool deliver(std::string_view bytes) {
    if (waits_.cancelled() || Clock::now() >= x_.deadline) overtaken(false);
    return (*x_.sink)(bytes);
  }

  // Compressed bytes of the body, inflated piece by piece into the body (within its bound and
  // the room of the process) or to the sink; false when the sink stops the transfer.
  bool inflate(Inflater& inflater, std::string_view in, AnswerRoom& room) {
    std::string& body = x_.response->body;
    for (std::string_view piece; !(piece = inflater.next(in)).empty();) {
      if (x_.sink != nullptr) {
        if (!deliver(piece)) return false;
        continue;
      }
      if (piece.size() > x_.max_body_bytes - body.size()) too_large(room);
      const AnswerRoom::Grown grown = room.grow(piece.size());
      if (grown == AnswerRoom::Grown::too_large) too_large(room);
      if (grown == AnswerRoom::Grown::full) no_room(room);
      body.append(piece);
    }
    if (inflater.corrupt())
      throw HttpError(HttpError::Kind::other, "Invalid answer: its compressed body is corrupt");
    return true;
  }

  std::vector<tcp::endpoint> resolve(Clock::time_point deadline) {
    error_code ec;
    const auto address = asio::ip::make_address(x_.peer.host, ec);
    if (!ec) return {tcp::endpoint(address, x_.peer.port)};
    const std::string host(x_.peer.host);
    std::vector<tcp::endpoint> found;
    if (!look_up(host, x_.peer.port, deadline, x_.cancel, found)) overtaken(true);
    if (found.empty()) throw HttpError(HttpError::Kind::connect, "Could not resolve host: " + host);
    return found;
  }

  void handshake(Connection& c, Clock::time_point deadline) {
    auto& tls = c.tls.emplace(c.socket, tls_context());
    const std::string host(x_.peer.host);
    error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());  // SNI names only
    tls.set_verify_callback(ssl::host_name_verification(host));
    SessionOffer session(tls.native_handle(), x_.peer);
    const bool done = waits_.await(
        c.socket, deadline,
        [&](auto&& h) { tls.async_handshake(ssl::stream_base::client, std::move(h)); }, ec);
    session.ended(done && !ec);
    if (!done) overtaken(true);
    if (ec)
      throw HttpError(HttpError::Kind::tls,
                      "TLS handshake with " + host + " failed: " + ec.message());
  }

  // The deadline of the next wait for bytes.
  Clock::time_point byte_deadline() const {
    return x_.idle_timeout ? std::min(x_.deadline, Clock::now() + *x_.idle_timeout) : x_.deadline;
  }

  // The request on `c`; `sent` counts the bytes of it that went.
  error_code send(Connection& c, std::size_t& sent) {
    std::array<asio::const_buffer, 2> data{asio::buffer(x_.head.data(), x_.head.size()),
                                           asio::buffer(x_.body.data(), x_.body.size())};
    error_code ec;
    sent = 0;
    if (c.tls) {
      if (!waits_.await(
              c.socket, byte_deadline(),
              [&](auto&& h) { asio::async_write(*c.tls, data, std::move(h)); }, ec, &sent))
        overtaken(false);
      return ec;
    }
    // Plain: written at once as far as the socket takes it; waited for only when it is full.
    const std::size_t total = x_.head.size() + x_.body.size();
    while (sent < total) {
      const std::size_t n = c.socket.write_some(
          sent < x_.head.size()
              ? data
              : std::array<asio::const_buffer, 2>{asio::buffer(x_.body) + (sent - x_.head.size()),
                                                  asio::const_buffer()},
          ec);
      if (ec == asio::error::would_block) {
        if (!waits_.await(
                c.socket, byte_deadline(),
                [&](auto&& h) { c.socket.async_wait(tcp::socket::wait_write, std::move(h)); }, ec))
          overtaken(false);
        if (ec) return ec;
        continue;
      }
      if (ec) return ec;
      sent += n;
      if (sent < x_.head.size()) data[0] = asio::buffer(x_.head) + sent;
    }
    return ec;
  }

  // More of the answer into c.buffer. `fresh`: the request just went, so the socket is waited
  // for before it is read.
  error_code receive(Connection& c, bool fresh) {
    error_code ec;
    std::size_t n = 0;
    if (c.tls) {
      if (!waits_.await(
              c.socket, byte_deadline(),
              [&](auto&& h) { c.tls->async_read_some(c.buffer.prepare(READ_CHUNK), std::move(h)); },
              ec, &n))
        overtaken(false);
      c.buffer.commit(n);
      return ec;
    }
    for (bool wait = fresh;; wait = true) {
      if (wait) {
        if (!waits_.await(
                c.socket, byte_deadline(),
                [&](auto&& h) { c.socket.async_wait(tcp::socket::wait_read, std::move(h)); }, ec))
          overtaken(false);
        if (ec) return ec;
      }
      n = c.socket.read_some(c.buffer.prepare(READ_CHUNK), ec);
      if (ec == asio::error::would_block) continue;
      c.buffer.commit(n);
      return ec;
    }
  }

  Exchange& x_;
  Waits& waits_;
  Pools::Links& links_;
};

}  // namespace

Pools::Pools() : links_(std::make_shared<Links>(descriptors::open_files_part(2))) {}

Pools::~Pools() {
  std::lock_guard lock(links_->mutex);
  for (asio::io_context* context : links_->list()) {
    // The pools keep the links: they are not another client's until the pools are gone.
    const auto drop = [context, links = links_.get()] {
      auto& pools = asio::use_service<Registry>(*context).pools;
      if (const auto it = pools.find(links); it != pools.end()) {
        it->second->close();
        pools.erase(it);
      }
    };
    // A client used for one call in a fiber is often destroyed on that fiber's thread.
    if (context->get_executor().running_in_this_thread()) {
      drop();
    } else {
      asio::post(*context, drop);
    }
  }
  links_->contexts.clear();
}

void Pools::exchange(Exchange& x) {
  asio::io_context& context = *kivo::fiber::current_context();
  auto& pools = asio::use_service<Registry>(context).pools;
  auto it = pools.find(links_.get());
  if (it == pools.end()) {
    {
      std::lock_guard lock(links_->mutex);
      links_->list().push_back(&context);
      links_->split();
    }
    it = pools.emplace(links_.get(), std::make_shared<Pool>(context, links_)).first;
  }
  // The pool may close while the call runs (its client goes from another thread).
  const std::shared_ptr<Pool> pool = it->second;
  Waits waits(x.cancel);
  Exchanger exchanger(x, waits, *links_);
  PlaceHeld place;
  std::unique_ptr<Connection> c = pool->take(x.peer, Clock::now());
  for (; c != nullptr && !idle_and_open(*c); c = pool->take(x.peer, Clock::now()))
    if (!place.held) place.held = std::exchange(c->placed, false);  // for the new one
  if (c != nullptr && place.held) {
    places().give();
    place.held = false;
  }
  if (c == nullptr && !place.held) c = exchanger.take_place(*pool, place);
  if (c != nullptr && x.policy != AddressPolicy::any &&
      !address_allowed(x.policy, c->remote.address().to_string()))
    throw HttpError(HttpError::Kind::refused_address,
                    "Refused to connect to non-public address " + c->remote.address().to_string());
  bool keep = false;
  for (bool reused = c != nullptr;; reused = false) {
    if (!reused) c = exchanger.connect(place);
    if (exchanger.transfer(*c, reused, keep)) break;
    // Closed by the peer while it was kept: once more on a new one, in its place.
    place.held = std::exchange(c->placed, false);
    c = nullptr;
  }
  if (keep) pool->hand_back(x.peer, std::move(c), Clock::now());
}

}  // namespace kivo::http::detail
