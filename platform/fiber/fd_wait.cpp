// Waits for a descriptor to be readable or writable: the fiber suspends on its loop's epoll set.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/fiber/run.h"
#include "platform/fiber/runtime.h"

namespace kivo::fiber {

namespace asio = boost::asio;

namespace {

// The descriptors waited on by the fibers of one loop (run by one thread), in an epoll set of the
// loop's own that the loop watches as one descriptor. A registration is one-shot: once it fired it
// stays in the set inert, so a descriptor that waits on another loop next (or is closed) leaves
// nothing armed here, and the next wait here re-arms it with one call.
class FdWatch final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit FdWatch(asio::execution_context& owner)
      : service(owner), loop_(static_cast<asio::io_context&>(owner)) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    loop_.assign(set);
  }

  FdWait wait(int fd, FdEvent event, std::optional<Clock::time_point> deadline) {
    Waiter waiter;
    epoll_event interest{};
    interest.events = (event == FdEvent::readable ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
    interest.data.ptr = &waiter;
    const int set = loop_.native_handle();
    if (::epoll_ctl(set, EPOLL_CTL_MOD, fd, &interest) != 0 &&
        (errno != ENOENT || ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &interest) != 0)) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
    ++waiting_;
    arm();
    const bool ready = waiter.wait(deadline);
    // An armed wait on the set is work of the loop: none is left once nobody waits.
    if (--waiting_ == 0 && armed_) loop_.cancel();
    // Still armed: removed, so that nothing refers to `waiter` once this returns.
    if (!ready) ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
    return ready ? FdWait::ready : FdWait::timed_out;
  }

 private:
  void shutdown() override {
    closed_ = true;
    loop_.close();
  }

  void arm() {
    if (armed_) return;
    armed_ = true;
    // Also after a cancel: a registration armed meanwhile may have fired unseen.
    loop_.async_wait(asio::posix::descriptor_base::wait_read,
                     detail::with_op_storage([this](const boost::system::error_code&) {
                       armed_ = false;
                       if (closed_ || waiting_ == 0) return;
                       resume_ready();
                       if (waiting_ > 0) arm();
                     }));
  }

  void resume_ready() {
    constexpr int BATCH = 64;
    epoll_event ready[BATCH];
    for (;;) {
      const int n = ::epoll_wait(loop_.native_handle(), ready, BATCH, 0);
      for (int i = 0; i < n; ++i) detail::resume_here(*static_cast<Waiter*>(ready[i].data.ptr));
      if (n < BATCH) return;
    }
  }

  asio::posix::stream_descriptor loop_;  // the set
  std::size_t waiting_ = 0;              // fibers with an armed registration
  bool armed_ = false;                   // a wait on the set is pending
  bool closed_ = false;
};

}  // namespace

FdWait wait_fd(int fd, FdEvent event, std::optional<Clock::time_point> deadline) {
  if (!in_fiber()) return run([&] { return wait_fd(fd, event, deadline); });
  return asio::use_service<FdWatch>(*detail::current->context).wait(fd, event, deadline);
}

}  // namespace kivo::fiber
