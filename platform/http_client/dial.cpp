#include "platform/http_client/dial.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>

#include "platform/descriptors/budget.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/runtime.h"

namespace kivo::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& addresses) {
  if (addresses.empty()) return {};
  const bool first_v6 = addresses.front().address().is_v6();
  std::vector<tcp::endpoint> same, other;
  for (const tcp::endpoint& a : addresses)
    (a.address().is_v6() == first_v6 ? same : other).push_back(a);
  std::vector<tcp::endpoint> order;
  order.reserve(addresses.size());
  for (std::size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) order.push_back(same[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

namespace {

struct Attempt {
  explicit Attempt(asio::io_context& context) : socket(context) {}
  ~Attempt() {
    if (counted) descriptors::count_outbound(-1);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  tcp::socket socket;
  tcp::endpoint at;
  bool counted = false;
  bool running = false;  // its handler has not run yet
  bool seen = false;     // its end was looked at
  error_code ec;
};

// The attempts of one dial and the wait of its fiber; their handlers run on the fiber's loop.
class Race {
 public:
  Race(asio::io_context& context, const kivo::fiber::CancelFlag* cancel)
      : context_(context), cancel_(cancel), on_cancel_(cancel, [this] {
          std::lock_guard lock(mutex_);
          if (watched_ != nullptr) watched_->wake();
        }) {}

  // The handlers refer to the race: it ends with none running.
  ~Race() {
    for (Attempt& a : attempts_) {
      error_code ignored;
      if (a.running) a.socket.cancel(ignored);
    }
    while (running() > 0) {
      kivo::fiber::Waiter w;
      waiter_ = &w;
      w.wait();
    }
  }

  bool cancelled() const { return cancel_ != nullptr && cancel_->cancelled(); }

  // Starts connecting to `at`; false (with `ec`) when no socket could be opened for it.
  bool start(const tcp::endpoint& at, error_code& ec) {
    const int fd =
        ::socket(at.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    Attempt& a = attempts_.emplace_back(context_);
    a.socket.assign(at.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      attempts_.pop_back();
      return false;
    }
    descriptors::count_outbound(+1);
    a.counted = true;
    a.at = at;
    error_code ignored;
    a.socket.set_option(tcp::no_delay(true), ignored);
    a.socket.non_blocking(true, ignored);
    a.running = true;
    a.socket.async_connect(at,
                           kivo::fiber::detail::with_op_storage([this, &a](const error_code& e) {
                             a.running = false;
                             a.ec = e;
                             if (kivo::fiber::Waiter* w = std::exchange(waiter_, nullptr))
                               kivo::fiber::detail::resume_here(*w);
                           }));
    return true;
  }

  // Waits until an attempt ends, `until` or the cancel.
  void wait(Clock::time_point until) {
    if (cancelled()) return;
    kivo::fiber::Waiter w;
    waiter_ = &w;
    {
      std::lock_guard lock(mutex_);
      watched_ = &w;
    }
    w.wait(until);
    {
      std::lock_guard lock(mutex_);
      watched_ = nullptr;
    }
    waiter_ = nullptr;
  }

  // An attempt that ended and was not looked at yet, or null.
  Attempt* ended() {
    for (Attempt& a : attempts_)
      if (!a.running && !a.seen) {
        a.seen = true;
        return &a;
      }
    return nullptr;
  }

  std::size_t running() const {
    std::size_t n = 0;
    for (const Attempt& a : attempts_) n += a.running ? 1 : 0;
    return n;
  }

 private:
  asio::io_context& context_;
  const kivo::fiber::CancelFlag* cancel_;
  std::list<Attempt> attempts_;            // stay in place while their handlers may run
  kivo::fiber::Waiter* waiter_ = nullptr;  // the fiber's wait, for the handlers
  std::mutex mutex_;                       // guards watched_ against the cancel's thread
  kivo::fiber::Waiter* watched_ = nullptr;
  kivo::fiber::CancelCallback on_cancel_;
};

}  // namespace

Dialled dial(asio::io_context& context, const std::vector<tcp::endpoint>& addresses,
             Clock::time_point deadline, const kivo::fiber::CancelFlag* cancel, tcp::socket& socket,
             tcp::endpoint& remote, error_code& last) {
  const std::vector<tcp::endpoint> order = interleaved(addresses);
  Race race(context, cancel);
  std::size_t next = 0;
  auto next_at = Clock::now();
  for (;;) {
    if (race.cancelled() || Clock::now() >= deadline) return Dialled::overtaken;
    while (next < order.size() && Clock::now() >= next_at) {
      if (race.start(order[next++], last)) {
        next_at = Clock::now() + NEXT_ADDRESS_AFTER;
        break;
      }
    }
    while (Attempt* a = race.ended()) {
      if (!a->ec) {
        socket = std::move(a->socket);
        remote = a->at;
        a->counted = false;  // the socket's now
        return Dialled::connected;
      }
      last = a->ec;
      next_at = Clock::now();  // the next goes at once
    }
    if (race.running() == 0) {
      if (next >= order.size()) return Dialled::failed;
      continue;
    }
    race.wait(next < order.size() ? std::min(deadline, next_at) : deadline);
  }
}

}  // namespace kivo::http::detail
