#include "platform/http_client/transfer_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/log/logger.h"

namespace kivo::http::detail {
namespace {

using LoopClock = std::chrono::steady_clock;

constexpr int MAX_EVENTS = 512;

std::shared_ptr<spdlog::logger> loop_logger() {
  static const auto instance = kivo::log::named("kivo.http");
  return instance;
}

}  // namespace

struct TransferLoop::State {
  State(std::shared_ptr<const BudgetShare> share, std::size_t split)
      : multi(std::move(share), split) {}

  Multi multi;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;

  std::mutex mutex;             // guards incoming and stopping
  std::vector<Call*> incoming;  // handed over by callers, not added to the multi yet
  bool stopping = false;
  // Calls in `incoming` (or a stop) the loop has not taken yet; read without the mutex.
  std::atomic<std::size_t> pending{0};
  // The loop is in, or about to enter, epoll_wait: only then does a submitter write the
  // eventfd. While the loop works it looks at `pending` before it waits again.
  std::atomic<bool> sleeping{false};
  std::atomic<bool> wake_pending{false};  // an eventfd write is on its way; spares more writes

  // Loop thread only.
  struct Watch {
    std::uint32_t events = 0;  // what the epoll set holds for the descriptor; 0: not in it
    bool watched = false;      // libcurl wants its events
    // A connection socket: opened through on_new_socket, closed through on_close_socket. Other
    // sockets libcurl watches (the resolver's) are closed behind the loop's back.
    bool ours = false;
  };
  std::vector<Watch> watches;                  // by descriptor
  std::vector<Call*> batch;                    // taken from incoming; kept for its capacity
  std::optional<LoopClock::time_point> timer;  // when libcurl wants its time-outs looked at
  LoopClock::time_point next_sweep;

  // After a submission: wakes the loop if it sleeps (or is about to). `pending` was raised
  // first, and the loop sets `sleeping` before it looks at `pending` (both seq_cst), so one of
  // the two sees the other.
  void wake() {
    if (!sleeping.load()) return;
    if (wake_pending.exchange(true)) return;
    const std::uint64_t one = 1;
    if (::write(wake_fd, &one, sizeof one) < 0 && errno != EAGAIN) {
      loop_logger()->error("Cannot wake the HTTP transfer loop: {}", std::strerror(errno));
    }
  }

  Watch& watch_of(curl_socket_t s) {
    const auto i = static_cast<std::size_t>(s);
    if (i >= watches.size()) watches.resize(i + 1);
    return watches[i];
  }

  // A connection socket libcurl stops watching (going back to the cache) stays in the epoll
  // set: the next transfer on it needs no new registration. An event on such a socket (the peer
  // closed it) takes it out.
  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* socket_data) {
    auto* self = static_cast<State*>(user);
    Watch& w = self->watch_of(s);
    if (what == CURL_POLL_REMOVE) {
      if (!w.ours && w.events != 0) {
        ::epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
        w.events = 0;
      }
      w.watched = false;
      curl_multi_assign(self->multi.get(), s, nullptr);
      return 0;
    }
    const std::uint32_t wanted =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    w.watched = true;
    // What the table holds for a connection socket is exact: it starts empty (on_new_socket)
    // and leaves the set when closed (on_close_socket), so a kept registration is in place.
    if (w.ours && w.events == wanted) {
      if (socket_data == nullptr) curl_multi_assign(self->multi.get(), s, self);
      return 0;
    }
    epoll_event ev{};
    ev.events = wanted;
    ev.data.fd = s;
    int op = w.events != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(self->epoll_fd, op, s, &ev) != 0) {
      // A descriptor number closed and reused since: take it as it stands.
      op = errno == EEXIST ? EPOLL_CTL_MOD : errno == ENOENT ? EPOLL_CTL_ADD : -1;
      if (op < 0 || ::epoll_ctl(self->epoll_fd, op, s, &ev) != 0) {
        loop_logger()->error("Cannot watch an outbound socket: {}", std::strerror(errno));
        w.events = 0;
        return -1;
      }
    }
    w.events = wanted;
    if (socket_data == nullptr) curl_multi_assign(self->multi.get(), s, self);
    return 0;
  }

  // Every socket the loop's transfers open passes here: its number is not in the epoll set.
  static int on_new_socket(void* user, curl_socket_t s, curlsocktype) {
    static_cast<State*>(user)->watch_of(s) = Watch{0, false, true};
    return CURL_SOCKOPT_OK;
  }

  // Connections of the loop close through here: a descriptor leaves the epoll set before its
  // number can be reused (a forked child may still hold the socket, which would keep it there).
  static int on_close_socket(void* user, curl_socket_t s) {
    auto* self = static_cast<State*>(user);
    Watch& w = self->watch_of(s);
    if (w.events != 0) ::epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    w = Watch{};
    return ::close(s);
  }

  // An event on a socket libcurl no longer watches.
  void unwatch(int fd) {
    Watch& w = watch_of(fd);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    w.events = 0;
  }

  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<State*>(user);
    if (ms < 0) {
      self->timer.reset();
    } else {
      self->timer = LoopClock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  // One read takes the whole eventfd count.
  void drain_wake_fd() {
    std::uint64_t count = 0;
    if (::read(wake_fd, &count, sizeof count) < 0 && errno != EAGAIN) {
      loop_logger()->error("Cannot read the HTTP transfer loop's wake-up: {}",
                           std::strerror(errno));
    }
    wake_pending.store(false);
  }

  void take_incoming(bool& stop) {
    {
      std::lock_guard lock(mutex);
      batch.swap(incoming);
      pending.store(0);
      stop = stopping;
    }
    for (Call* c : batch) {
      if (stop) {
        c->outcome.code = CURLE_ABORTED_BY_CALLBACK;
        complete(c);
      } else {
        multi.add(c);
      }
    }
    batch.clear();
  }

  int wait_ms(LoopClock::time_point now) const {
    std::optional<LoopClock::time_point> until = timer;
    if (!multi.idle() && (!until || next_sweep < *until)) until = next_sweep;
    if (!until) return -1;
    if (*until <= now) return 0;
    // Rounded up, so the loop does not wake just before the time and spin.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
  }

  void run() {
    epoll_event events[MAX_EVENTS];
    int running = 0;
    bool stop = false;
    next_sweep = LoopClock::now() + CANCEL_SWEEP;
    while (!stop) {
      sleeping.store(true);
      const int timeout = pending.load() != 0 ? 0 : wait_ms(LoopClock::now());
      const int n = ::epoll_wait(epoll_fd, events, MAX_EVENTS, timeout);
      sleeping.store(false);
      if (n < 0 && errno != EINTR) {
        loop_logger()->error("HTTP transfer loop cannot wait: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd) {
          drain_wake_fd();
          continue;
        }
        if (!watch_of(fd).watched) {
          unwatch(fd);
          continue;
        }
        int flags = 0;
        if ((events[i].events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
        if ((events[i].events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
        if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi.get(), fd, flags, &running);
      }
      if (pending.load() != 0) take_incoming(stop);
      const LoopClock::time_point now = LoopClock::now();
      if (timer && *timer <= now) {
        timer.reset();
        curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
      }
      multi.read_messages();
      if (now >= next_sweep) {
        multi.sweep_cancelled();
        next_sweep = now + CANCEL_SWEEP;
      }
    }
    multi.abort_all();
  }
};

TransferLoop::TransferLoop(std::shared_ptr<const BudgetShare> share, std::size_t split)
    : state_(std::make_unique<State>(std::move(share), split)) {
  State& s = *state_;
  s.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.epoll_fd < 0 || s.wake_fd < 0) {
    const int error = errno;
    if (s.epoll_fd >= 0) ::close(s.epoll_fd);
    if (s.wake_fd >= 0) ::close(s.wake_fd);
    throw std::runtime_error(std::string("Cannot start the HTTP transfer loop: ") +
                             std::strerror(error));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.wake_fd;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
  curl_multi_setopt(s.multi.get(), CURLMOPT_SOCKETFUNCTION, &State::on_socket);
  curl_multi_setopt(s.multi.get(), CURLMOPT_SOCKETDATA, &s);
  curl_multi_setopt(s.multi.get(), CURLMOPT_TIMERFUNCTION, &State::on_timer);
  curl_multi_setopt(s.multi.get(), CURLMOPT_TIMERDATA, &s);
  s.thread = std::thread([&s] { s.run(); });
}

TransferLoop::~TransferLoop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.pending.fetch_add(1);
  }
  s.wake_pending.store(false);
  s.wake();
  s.thread.join();
  for (Call* c : s.incoming) {
    c->outcome.code = CURLE_ABORTED_BY_CALLBACK;
    complete(c);
  }
  s.multi.cleanup();  // its connections leave the epoll set as they close
  ::close(s.epoll_fd);
  ::close(s.wake_fd);
}

Outcome TransferLoop::perform(CURL* easy, const kivo::fiber::CancelFlag* cancel) {
  State& s = *state_;
  Call call;
  call.easy = easy;
  call.cancel = cancel;
  Multi::route_sockets(easy, &call, &State::on_new_socket, &State::on_close_socket, &s);
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return Outcome{CURLE_ABORTED_BY_CALLBACK, false};
    if (kivo::fiber::in_fiber()) call.waiter.emplace();
    s.incoming.push_back(&call);
    s.pending.fetch_add(1);
  }
  s.wake();
  await(call);
  return call.outcome;
}

}  // namespace kivo::http::detail
