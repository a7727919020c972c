// Listening, start and stop; a connection's requests are in session.cpp.
#include "platform/web/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/descriptors/budget.h"
#include "platform/descriptors/cores.h"
#include "platform/web/logger.h"
#include "platform/web/server_impl.h"

namespace kivo::web {

namespace {

constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};
// Waiting connections closed per look for them.
constexpr std::size_t WAITING_CLOSED_PER_LOOK = 16;
// How often a paused accept loop looks whether descriptors came free.
constexpr std::chrono::milliseconds DESCRIPTOR_RECHECK{10};
// While paused, connections that have waited this long for a request of which nothing came
// are closed; a shorter wait could close one whose request is still on its way.
constexpr std::chrono::seconds IDLE_UNDER_PRESSURE{5};
// While paused, connections whose request head is still incomplete this long after its first
// bytes are closed: a client sends its head at once.
constexpr std::chrono::seconds HEAD_UNDER_PRESSURE{1};
// While callers wait to be accepted, answers end their connections at the pace that lets each
// of them in within about this long; each such caller comes back behind the others.
constexpr std::chrono::milliseconds CALLER_TURN{1000};
// How often a paused accept loop looks for waiting connections to close (a look goes through
// all connections): often enough for the bounds above.
constexpr std::chrono::milliseconds WAITING_SCAN{100};
// How often the room left to outbound calls is looked at, and how long no caller must have waited
// to be accepted before they get more than their share: a burst of callers comes in waves.
constexpr std::chrono::milliseconds ROOM_CHECK{100};
constexpr std::chrono::seconds ROOM_CALM{1};

std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Descriptors left for connections and their requests' outbound calls (Linux bounds the limit
// by fs.nr_open: it is never unlimited).
std::size_t descriptor_budget() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t total = limit.rlim_cur;
  // Kept for what else the process opens: stores, caches, logs, name lookups.
  const std::size_t reserve = std::clamp<std::size_t>(total / 32, 64, 1024);
  const std::size_t taken = open_descriptors() + reserve;
  return total > taken + 2 ? total - taken : 2;
}

// The kernel cuts the backlog to net.core.somaxconn: ask for all it allows.
int listen_backlog() {
  int backlog = SOMAXCONN;
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int allowed = 0;
  if (file >> allowed && allowed > backlog) backlog = allowed;
  return backlog;
}

}  // namespace

asio::awaitable<void> Server::Impl::accept_loop() {
  std::size_t failures = 0;  // of the current burst
  SteadyClock::time_point burst_start;
  std::string burst_error;
  SteadyClock::time_point last_pause;
  SteadyClock::time_point next_check;
  SteadyClock::time_point next_scan;
  for (;;) {
    // Back-pressure: a connection holds a descriptor, outbound calls their share or what they
    // hold if more. Callers beyond that wait in the listen backlog for the places of connections
    // that end: answers end theirs at the pace CALLER_TURN sets, connections idle for long or
    // slow to send their head are closed, and a connection that ends wakes the pause.
    while (!stopping && descriptors_in_use() + 1 > descriptors) {
      const auto now = SteadyClock::now();
      if (now >= next_check) {
        // Logged once per burst of pauses less than a second apart.
        if (now - last_pause > std::chrono::seconds(1)) {
          web_logger()->warn(
              "Not accepting: {} connections ({} requests in progress) and {} outbound "
              "connections hold the descriptors the server has; resuming as they end",
              open_connections.load(), active_requests.load(), kivo::descriptors::outbound_open());
        }
        last_pause = now;
        next_check = now + DESCRIPTOR_RECHECK;
        const std::size_t waiting = callers_waiting();
        closes_wanted.store((waiting * DESCRIPTOR_RECHECK.count() + CALLER_TURN.count() - 1) /
                            CALLER_TURN.count());
        closes_until.store(next_check.time_since_epoch().count());
        // A caller waits for a place: unfinished heads give theirs up first, oldest first.
        if (waiting > 0) close_oldest_heads(std::min(waiting, WAITING_CLOSED_PER_LOOK));
        if (waiting > 0 && now >= next_scan) {
          next_scan = now + WAITING_SCAN;
          close_oldest_waiting(IDLE_UNDER_PRESSURE);
        }
      }
      asio::steady_timer pause(accept_context, next_check);
      pause_timer = &pause;
      co_await pause.async_wait(TUPLE);
      pause_timer = nullptr;
    }
    asio::io_context& target = *contexts[next_context++ % contexts.size()];
    tcp::endpoint peer;  // as accept() gives it: no call to ask for it again
    auto [ec, socket] = co_await acceptor.async_accept(target, peer, TUPLE);
    if (ec) {
      if (stopping || !acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (failures++ == 0) {
        burst_start = SteadyClock::now();
        burst_error = ec.message();
        web_logger()->warn("Accept failed: {}; retrying", burst_error);
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS ||
          ec.value() == ENOMEM) {
        close_oldest_waiting(SteadyClock::duration::zero());
      }
      asio::steady_timer pause(accept_context, ACCEPT_BACKOFF);  // do not spin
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
    beast::error_code ignored;
    if (stopping) {
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), target, peer.address());
    conn->stream.set_owner(conn);
    conn->stream.socket().set_option(tcp::no_delay(true), ignored);
    // A child process started by a handler must not keep the connection open.
    ::fcntl(conn->stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard lock(mutex);
      connections.emplace(conn.get(), conn);
    }
    open_connections.fetch_add(1);
    leave_room();
    asio::co_spawn(conn->stream.get_executor(), run_connection(conn), [](std::exception_ptr e) {
      if (e) web_logger()->error("Connection task ended with an exception");
    });
  }
}

// Out of descriptors: the connections waiting longest for their client give theirs up: those
// idle for at least `idle_for`, and those whose request head is incomplete after a while.
void Server::Impl::close_oldest_waiting(SteadyClock::duration idle_for) {
  const auto now = SteadyClock::now();
  const SteadyClock::rep idle_cutoff = (now - idle_for).time_since_epoch().count();
  const SteadyClock::rep head_cutoff = (now - HEAD_UNDER_PRESSURE).time_since_epoch().count();
  // Since when `c` has waited past its cutoff, idle or on its head; 0 when it has not.
  auto waited_since = [idle_cutoff, head_cutoff](const Connection& c) -> SteadyClock::rep {
    if (const SteadyClock::rep idle = c.idle_since.load(); idle != 0 && idle <= idle_cutoff)
      return idle;
    const SteadyClock::rep head = c.head_since.load();
    return head != 0 && head <= head_cutoff ? head : 0;
  };
  std::vector<std::pair<SteadyClock::rep, std::shared_ptr<Connection>>> waiting;
  {
    std::lock_guard lock(mutex);
    for (auto& [ptr, weak] : connections) {
      const SteadyClock::rep since = waited_since(*ptr);
      if (since == 0) continue;
      if (auto c = weak.lock()) waiting.emplace_back(since, std::move(c));
    }
  }
  const std::size_t count = std::min(WAITING_CLOSED_PER_LOOK, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                    waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) {
    auto c = std::move(waiting[i].second);
    // Not one whose request, or the rest of its head, has arrived unread: its thread is slow,
    // not its client.
    asio::post(c->stream.get_executor(), [c, waited_since] {
      beast::error_code ec;
      if (waited_since(*c) != 0 && c->stream.socket().available(ec) == 0 && !ec) c->stream.cancel();
    });
  }
}

// Answers hold more than the bound: the connections, other than `keep`, whose answers have waited
// longest for their reader to take bytes are closed until what is left fits. An answer being read
// keeps its place, whatever its size.
void Server::Impl::drop_stalled_answers(const Connection& keep) {
  struct Holder {
    SteadyClock::rep moved;
    std::size_t held;
    std::shared_ptr<Connection> c;
  };
  std::vector<Holder> holders;
  {
    std::lock_guard lock(mutex);
    for (auto& [ptr, weak] : connections) {
      if (ptr == &keep || ptr->answer_dropped.load()) continue;
      const std::size_t held = ptr->answer_held.load();
      if (held == 0) continue;
      if (auto c = weak.lock()) holders.push_back({ptr->answer_moved.load(), held, std::move(c)});
    }
  }
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) {
    return a.moved != b.moved ? a.moved < b.moved : a.held > b.held;
  });
  std::size_t total = answer_bytes.load();
  for (Holder& h : holders) {
    if (total <= options.max_answer_bytes_in_flight) break;
    if (h.c->answer_dropped.exchange(true)) continue;  // picked by another answer meanwhile
    total -= std::min(total, h.held);
    const auto executor = h.c->stream.get_executor();
    asio::post(executor, [c = std::move(h.c)] {
      if (c->answer_held.load() == 0) return;  // sent meanwhile
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.cancel();
    });
  }
}

bool Server::Impl::admit_peer(Connection& c) {
  {
    std::lock_guard lock(heads_mutex);
    const auto found = heads_by_peer.find(c.peer);
    if (found == heads_by_peer.end() || found->second < options.max_unfinished_heads_per_peer)
      return true;
  }
  peer_refusals.fetch_add(1);
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep last = peers_logged_at.load();
  if (now - last >= SteadyClock::duration(std::chrono::seconds(1)).count() &&
      peers_logged_at.compare_exchange_strong(last, now)) {
    web_logger()->warn(
        "Closed {} new connections at once, the last from {}: their peer had {} connections "
        "with an unfinished request head, the most allowed per address",
        peer_refusals.exchange(0), c.peer.to_string(), options.max_unfinished_heads_per_peer);
  }
  return false;
}

void Server::Impl::count_head(Connection& c) {
  if (c.head_counted) return;
  bool over = false;
  {
    std::lock_guard lock(heads_mutex);
    ++heads_by_peer[c.peer];
    c.head_counted = true;
    c.head_key = c.head_since.load();
    c.head_listed = partial_heads.emplace(c.head_key, &c).second;
    over = partial_heads.size() > head_places;
  }
  if (over) close_oldest_heads(0, &c);
}

void Server::Impl::uncount_head(Connection& c) {
  if (!c.head_counted) return;
  std::lock_guard lock(heads_mutex);
  const auto found = heads_by_peer.find(c.peer);
  if (found != heads_by_peer.end() && --found->second == 0) heads_by_peer.erase(found);
  if (c.head_listed) partial_heads.erase({c.head_key, &c});
  c.head_listed = false;
  c.head_counted = false;
}

void Server::Impl::close_oldest_heads(std::size_t count, const Connection* keep) {
  std::vector<std::pair<SteadyClock::rep, Connection*>> picked;
  {
    std::lock_guard lock(heads_mutex);
    for (auto it = partial_heads.begin(); it != partial_heads.end();) {
      if (count == 0 ? partial_heads.size() <= head_places : picked.size() >= count) break;
      if (it->second == keep) {
        ++it;
        continue;
      }
      it->second->head_listed = false;
      picked.push_back(*it);
      it = partial_heads.erase(it);
    }
  }
  if (picked.empty()) return;
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex);
    for (const auto& [key, ptr] : picked) {
      const auto found = connections.find(ptr);
      if (found == connections.end()) continue;
      if (auto c = found->second.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) {
    // Not one whose head has gone on to its end, nor one whose rest of it has come unread.
    asio::post(c->stream.get_executor(), [c] {
      beast::error_code ec;
      if (c->head_counted && c->stream.socket().available(ec) == 0 && !ec) c->stream.cancel();
    });
  }
}

std::size_t Server::Impl::descriptors_in_use() const {
  return open_connections.load() + std::max(kivo::descriptors::outbound_open(), outbound_share);
}

asio::awaitable<void> Server::Impl::room_loop() {
  SteadyClock::time_point crowded = SteadyClock::now();
  while (!stopping) {
    waiting_seen = callers_waiting();
    const auto now = SteadyClock::now();
    if (waiting_seen > 0 || accept_paused()) crowded = now;
    room_open = now - crowded >= ROOM_CALM;
    leave_room();
    room_timer.expires_after(ROOM_CHECK);
    co_await room_timer.async_wait(TUPLE);
  }
  kivo::descriptors::set_outbound_room(0);
}

// Outbound calls may take what the connections and the callers waiting leave, beyond their
// share; the accept loop never lets the connections take what outbound connections hold.
void Server::Impl::leave_room() {
  const std::size_t held = open_connections.load() + waiting_seen;
  kivo::descriptors::set_outbound_room(room_open && descriptors > held ? descriptors - held : 0);
}

// Shorter once descriptors (3/4 of the connections' part) or answer bytes are near their bound.
std::chrono::milliseconds Server::Impl::send_timeout() const {
  const bool pressed = accept_paused() ||
                       4 * open_connections.load() >= 3 * (descriptors - outbound_share) ||
                       4 * answer_bytes.load() >= 3 * options.max_answer_bytes_in_flight;
  return pressed ? std::min(options.pressed_send_timeout, options.body_timeout)
                 : options.body_timeout;
}

// Connections the kernel has completed that wait for accept (Linux reports it for a
// listening socket in tcpi_unacked).
std::size_t Server::Impl::callers_waiting() {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

// Whether the answer being sent should end its connection for a waiting caller.
bool Server::Impl::take_close_turn() {
  std::size_t wanted = closes_wanted.load(std::memory_order_relaxed);
  if (wanted == 0 || SteadyClock::now().time_since_epoch().count() > closes_until.load())
    return false;
  while (wanted > 0 &&
         !closes_wanted.compare_exchange_weak(wanted, wanted - 1, std::memory_order_relaxed)) {
  }
  return wanted > 0;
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
    tcp::resolver resolver(s.accept_context);
    auto results = resolver.resolve(s.options.host, std::to_string(s.options.port), ec);
    if (ec || results.empty())
      throw std::runtime_error("Cannot resolve listen address " + s.options.host);
    endpoint = results.begin()->endpoint();
  }
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) ::fcntl(s.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(listen_backlog(), ec);
  if (!ec) {
    // Connections are handed over once their first bytes come: silent ones hold no descriptor,
    // and a caller whose request a full backlog dropped is not taken for a silent one.
    const auto head = std::chrono::duration_cast<std::chrono::seconds>(s.options.header_timeout);
    int seconds = static_cast<int>(std::max<std::chrono::seconds::rep>(1, head.count()));
    ::setsockopt(s.acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                 sizeof seconds);
  }
  if (ec) {
    throw std::runtime_error("Cannot listen on " + s.options.host + ":" +
                             std::to_string(s.options.port) + ": " + ec.message());
  }
  s.bound_port = s.acceptor.local_endpoint().port();
  unsigned io_count = s.options.io_threads;
  if (io_count == 0) io_count = std::max<unsigned>(2, descriptors::usable_cores());
  for (unsigned i = 0; i < io_count; ++i) {
    s.contexts.push_back(std::make_unique<asio::io_context>(1));
    // Opens the context's reactor (epoll, eventfd, timerfd) now, not at its first connection.
    asio::steady_timer open_reactor(*s.contexts.back());
  }
  s.descriptors = descriptor_budget();  // once the server's own are open
  // Outbound calls keep their share; at a limit too low for it, half of what there is.
  s.outbound_share = std::min(kivo::descriptors::outbound_share(), s.descriptors / 2);
  // Unfinished heads may hold half the connections' places: the others stay for requests that
  // come whole, however many heads are opened.
  s.head_places = std::max<std::size_t>(1, (s.descriptors - s.outbound_share) / 2);
  s.work.push_back(asio::make_work_guard(s.accept_context));
  for (auto& context : s.contexts) s.work.push_back(asio::make_work_guard(*context));
  asio::co_spawn(s.accept_context, s.accept_loop(), [](std::exception_ptr e) {
    if (e) web_logger()->error("Accept loop ended with an exception");
  });
  asio::co_spawn(s.accept_context, s.room_loop(), [](std::exception_ptr e) {
    if (e) web_logger()->error("Outbound room loop ended with an exception");
  });
  auto run = [](asio::io_context& context, std::size_t stacks) {
    if (stacks > 0) kivo::fiber::prepare_thread(stacks);
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        web_logger()->error("I/O thread caught: {}", e.what());
      }
    }
  };
  s.io_threads.emplace_back(run, std::ref(s.accept_context), 0);
  // Each loop readies stacks for its share of the connections the descriptors allow.
  const std::size_t stacks_each = s.descriptors / 2 / io_count;
  for (auto& context : s.contexts) s.io_threads.emplace_back(run, std::ref(*context), stacks_each);
  web_logger()->info("Listening on {}:{}", s.options.host, s.bound_port.load());
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::stop() {
  Impl& s = *impl_;
  std::lock_guard stop_lock(s.stop_mutex);
  {
    std::lock_guard lock(s.mutex);
    if (s.signal_context) s.signal_context->stop();
    if (!s.started || s.stopping) return;
    s.stopping = true;
  }
  asio::post(s.accept_context, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.room_timer.cancel();
  });
  // Idle connections close, except those whose next request has already arrived unread, and so
  // do those whose request head is unfinished: they hold no request to finish.
  s.each_connection([](Connection& c) {
    beast::error_code ec;
    const bool waiting = c.idle_since.load() != 0 || c.head_since.load() != 0;
    if (waiting && (c.stream.socket().available(ec) == 0 || ec)) c.stream.cancel();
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
  // A request still in its handler has its work cancelled and is answered 503 once the handler
  // returns: it was read whole. The others (answers being sent, heads and bodies coming) close.
  s.each_connection([](Connection& c) {
    if (c.handler_flag != nullptr) {
      c.cut_by_shutdown = true;
      c.handler_flag->cancel();
      return;
    }
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.cancel();
  });
  {
    // Handlers cannot be interrupted: a connection ends once its handler has returned.
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&s] { return s.connections.empty(); });
  }
  s.work.clear();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  s.accept_context.stop();
  for (auto& context : s.contexts) context->stop();
  web_logger()->info("Server stopped");
}

void Server::run_until_signal() {
  asio::io_context signals_context;
  // A hang-up (the terminal closed, a supervisor's reload) stops the server as a stop does.
  asio::signal_set signals(signals_context, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([](const beast::error_code& ec, int number) {
    const char* name = sigabbrev_np(number);
    if (!ec)
      web_logger()->info("Received signal {} (SIG{}), shutting down", number, name ? name : "?");
  });
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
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
