#include "platform/fiber/fiber.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#if defined(BOOST_USE_UCONTEXT)
// The ucontext fibers (sanitizer builds) need the per-thread record that Debian's library,
// built for fcontext, leaves out.
namespace boost::context::detail {
namespace {
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t record_users = 0;
}  // namespace
fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (record_users++ == 0) current_record = new fiber_activation_record();
}
fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--record_users == 0) delete current_record;
}
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local static fiber_activation_record_initializer initializer;
  return current_record;
}
}  // namespace boost::context::detail
#endif

namespace kivo::fiber {

namespace ctx = boost::context;
namespace asio = boost::asio;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t STACK_FACTOR = 4;  // instrumented frames are several times larger
#else
constexpr std::size_t STACK_FACTOR = 1;
#endif
// A returned stack keeps this much of its top mapped; deeper pages go back to the system.
constexpr std::size_t KEPT_STACK_BYTES = 128 * 1024;
// Giving pages back costs a TLB flush on every core running the process, and most fibers never
// reach the deeper pages: a mark at the lowest word of the kept top tells whether one did. A
// stack whose mark stands is still trimmed every TRIM_EVERY returns, in case a frame passed over
// the mark without writing it.
constexpr std::uint64_t DEPTH_MARK = 0x6b69766f66696265;
constexpr std::uint64_t TRIM_EVERY = 32;
constexpr std::size_t POOLED_STACKS_PER_THREAD = 1024;
constexpr std::size_t BLOCKING_THREADS = 64;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Stacks with a guard page below them, kept per thread: a fiber ends on the thread it ran on.
struct StackCache {
  struct Stack {
    void* base;
    std::size_t bytes;  // usable, above the guard page
  };
  std::vector<Stack> free;
  ~StackCache() {
    for (const Stack& s : free) ::munmap(s.base, s.bytes + page_size());
  }
};
thread_local StackCache stack_cache;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool TRACK_DEPTH = false;  // a finished fiber's frames may still be poisoned
#else
constexpr bool TRACK_DEPTH = true;
#endif

// At a returned stack's mark: true when the deeper pages need no trim this time. The word
// above the mark counts the returns since the last trim.
bool shallow(char* mark) {
  if (!TRACK_DEPTH) return false;
  std::uint64_t words[2];
  std::memcpy(words, mark, sizeof words);
  const bool keep = words[0] == DEPTH_MARK && words[1] + 1 < TRIM_EVERY;
  words[1] = keep ? words[1] + 1 : 0;
  std::memcpy(mark + sizeof(std::uint64_t), &words[1], sizeof words[1]);
  return keep;
}

class PooledStack {
 public:
  explicit PooledStack(std::size_t bytes) {
    const std::size_t page = page_size();
    bytes_ = (std::max(bytes, std::size_t(64 * 1024)) * STACK_FACTOR + page - 1) / page * page;
  }
  ctx::stack_context allocate() {
    void* base = nullptr;
    auto& cache = stack_cache.free;
    for (std::size_t i = cache.size(); i-- > 0;) {
      if (cache[i].bytes != bytes_) continue;
      base = cache[i].base;
      cache[i] = cache.back();
      cache.pop_back();
      break;
    }
    if (base == nullptr) {
      base = ::mmap(nullptr, bytes_ + page_size(), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      if (::mprotect(base, page_size(), PROT_NONE) != 0) {
        ::munmap(base, bytes_ + page_size());
        throw std::bad_alloc();
      }
    }
    ctx::stack_context sc;
    sc.size = bytes_;
    sc.sp = static_cast<char*>(base) + page_size() + bytes_;
    if (TRACK_DEPTH && bytes_ > KEPT_STACK_BYTES)
      std::memcpy(static_cast<char*>(sc.sp) - KEPT_STACK_BYTES, &DEPTH_MARK, sizeof DEPTH_MARK);
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept {
    char* top = static_cast<char*>(sc.sp);
    char* base = top - sc.size - page_size();
    auto& cache = stack_cache.free;
    if (cache.size() >= POOLED_STACKS_PER_THREAD) {
      ::munmap(base, sc.size + page_size());
      return;
    }
    if (sc.size > KEPT_STACK_BYTES && !shallow(top - KEPT_STACK_BYTES))
      ::madvise(base + page_size(), sc.size - KEPT_STACK_BYTES, MADV_DONTNEED);
    cache.push_back({base, sc.size});
  }

 private:
  std::size_t bytes_;
};

}  // namespace

// The C++ runtime's per-thread exception state: a fiber suspended inside a catch block keeps
// its caught exception to itself.
struct EhGlobals {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};
inline EhGlobals& eh_globals() { return *reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

struct Fiber {
  ctx::fiber self;  // the fiber while it is suspended
  ctx::fiber back;  // the loop that resumed it, while it runs
  asio::io_context* context = nullptr;
  std::function<void()> fn;
  std::size_t stack_bytes = 0;
  void* locals[LOCAL_SLOTS] = {};
  EhGlobals eh;
};

namespace {

thread_local Fiber* current = nullptr;
thread_local void* thread_locals[LOCAL_SLOTS] = {};

// On the fiber's own thread, from its loop; that loop may itself run in a fiber.
void switch_in(Fiber* f) {
  Fiber* const outer = current;
  current = f;
  std::swap(eh_globals(), f->eh);
  f->self = std::move(f->self).resume();
  std::swap(eh_globals(), f->eh);
  current = outer;
  if (!f->self) delete f;
}

void suspend() {
  Fiber* f = current;
  f->back = std::move(f->back).resume();
}

void post_resume(Fiber* f) {
  asio::post(*f->context, [f] { switch_in(f); });
}

// Threads for blocking calls: started on demand up to a bound, then calls queue. A call is a
// node on the caller's suspended stack: queuing it allocates nothing. A thread that ran out of
// calls looks for more for a short while before it sleeps, so calls in a steady stream are
// taken without waking a sleeper.
class BlockingPool {
 public:
  struct Call {
    void (*run)(Call&);
    Call* next = nullptr;
  };

  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(Call& call) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      call.next = nullptr;
      (tail_ != nullptr ? tail_->next : head_) = &call;
      tail_ = &call;
      const std::size_t queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
      const std::size_t looking = looking_.load(std::memory_order_relaxed);
      if (queued > looking + sleeping_ && threads_.size() < BLOCKING_THREADS) {
        threads_.emplace_back([this] { work(); });
        return;
      }
      wake = queued > looking && sleeping_ > 0;
    }
    if (wake) wake_.notify_one();
  }

 private:
  static constexpr std::chrono::microseconds LOOK_TIME{15};
  // Threads that look at once; the others sleep at once (many looking threads take the cores
  // the I/O threads need).
  static constexpr std::size_t MAX_LOOKING = 2;

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  Call* pop() {  // under mutex_
    Call* call = head_;
    if (call == nullptr) return nullptr;
    head_ = call->next;
    if (head_ == nullptr) tail_ = nullptr;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return call;
  }

  // A queued call taken within LOOK_TIME, or null (at once when MAX_LOOKING threads look
  // already). Only try_lock: a looking thread never sleeps on the mutex, nor holds up a
  // submitter for long.
  Call* look() {
    if (looking_.fetch_add(1, std::memory_order_relaxed) >= MAX_LOOKING) {
      looking_.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    const auto until = std::chrono::steady_clock::now() + LOOK_TIME;
    Call* call = nullptr;
    for (;;) {
      if (queued_.load(std::memory_order_relaxed) > 0 && mutex_.try_lock()) {
        call = pop();
        mutex_.unlock();
        if (call != nullptr) break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      for (int i = 0; i < 8; ++i) pause();
    }
    looking_.fetch_sub(1, std::memory_order_relaxed);
    return call;
  }

  void work() {
    for (;;) {
      Call* call = look();
      if (call == nullptr) {
        std::unique_lock lock(mutex_);
        ++sleeping_;
        wake_.wait(lock, [this] { return stopping_ || head_ != nullptr; });
        --sleeping_;
        call = pop();
        if (call == nullptr) return;  // stopping, nothing left
      }
      call->run(*call);  // the caller may go on at once: `call` is not touched after this
    }
  }

  std::mutex mutex_;  // guards head_, tail_, sleeping_, stopping_ and threads_
  std::condition_variable wake_;
  Call* head_ = nullptr;
  Call* tail_ = nullptr;
  std::atomic<std::size_t> queued_{0};   // calls in the queue; changed under mutex_
  std::atomic<std::size_t> looking_{0};  // threads looking for calls before they sleep
  std::size_t sleeping_ = 0;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

BlockingPool& blocking_pool() {
  static BlockingPool pool;
  return pool;
}

}  // namespace

void start(asio::io_context& context, std::function<void()> fn, std::size_t stack_bytes) {
  auto* f = new Fiber;
  f->context = &context;
  f->fn = std::move(fn);
  f->stack_bytes = stack_bytes;
  // Made on the fiber's thread, so its stack comes from and goes back to that thread's cache.
  asio::post(context, [f] {
    f->self = ctx::fiber(std::allocator_arg, PooledStack(f->stack_bytes),
                         [f](ctx::fiber&& back) noexcept {
                           f->back = std::move(back);
                           f->fn();
                           f->fn = nullptr;
                           return std::move(f->back);
                         });
    switch_in(f);
  });
}

bool in_fiber() noexcept { return current != nullptr; }

asio::io_context* current_context() noexcept {
  return current != nullptr ? current->context : nullptr;
}

void*& local_slot(std::size_t index) noexcept {
  return current != nullptr ? current->locals[index] : thread_locals[index];
}

namespace detail {

struct Parking {
  Fiber* fiber = current;  // null: a thread waits
  std::atomic<bool> ended{false};
  bool timed_out = false;  // fiber waits: on the fiber's thread only
  std::mutex mutex;        // thread waits
  std::condition_variable cv;
  bool signalled = false;  // guarded by mutex
};

namespace {

struct BlockingCall : BlockingPool::Call {
  void (*fn)(void*);
  void* arg;
  Fiber* fiber;
  std::exception_ptr error;
};

void run_call(BlockingPool::Call& c) {
  auto& call = static_cast<BlockingCall&>(c);
  Fiber* f = call.fiber;
  void* saved[LOCAL_SLOTS];
  std::copy(std::begin(thread_locals), std::end(thread_locals), std::begin(saved));
  std::copy(std::begin(f->locals), std::end(f->locals), std::begin(thread_locals));
  try {
    call.fn(call.arg);
  } catch (...) {
    call.error = std::current_exception();
  }
  std::copy(std::begin(saved), std::end(saved), std::begin(thread_locals));
  post_resume(f);  // the fiber may go on at once: nothing of its frame is touched after this
}

}  // namespace

void run_blocking(void (*fn)(void*), void* arg) {
  BlockingCall call;
  call.run = run_call;
  call.fn = fn;
  call.arg = arg;
  call.fiber = current;
  // The fiber's thread runs the posted resumption only once the fiber has suspended below.
  blocking_pool().submit(call);
  suspend();
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace detail

Waiter::Waiter() : p_(std::make_shared<detail::Parking>()) {}

bool Waiter::wake() const {
  std::shared_ptr<detail::Parking> p = p_;
  if (p->ended.exchange(true)) return false;
  if (p->fiber != nullptr) {
    post_resume(p->fiber);
    return true;
  }
  {
    std::lock_guard lock(p->mutex);
    p->signalled = true;
  }
  p->cv.notify_one();
  return true;
}

bool Waiter::wait(std::optional<Clock::time_point> deadline) const {
  detail::Parking& p = *p_;
  if (p.fiber == nullptr) {
    count_thread_wait(ThreadWait::waiter);
    std::unique_lock lock(p.mutex);
    const auto signalled = [&p] { return p.signalled; };
    if (!deadline) {
      p.cv.wait(lock, signalled);
      return true;
    }
    if (p.cv.wait_until(lock, *deadline, signalled)) return true;
    if (!p.ended.exchange(true)) return false;
    p.cv.wait(lock, signalled);  // woken just as the time ran out
    return true;
  }
  if (!deadline) {
    suspend();
    return true;
  }
  asio::steady_timer timer(*p.fiber->context, *deadline);
  timer.async_wait([p = p_](const boost::system::error_code& ec) {
    if (ec || p->ended.exchange(true)) return;
    p->timed_out = true;
    switch_in(p->fiber);
  });
  suspend();
  return !p.timed_out;
}

void Mutex::lock() {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(guard_);
    if (!locked_) {
      locked_ = true;
      return;
    }
    w.emplace();
    waiters_.push_back(*w);
  }
  w->wait();  // unlock() hands the lock over
}

bool Mutex::try_lock() {
  std::lock_guard lock(guard_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(guard_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  next->wake();
}

Waiter CondVar::enqueue() {
  Waiter w;
  std::lock_guard lock(guard_);
  waiters_.push_back(w);
  return w;
}

void CondVar::forget(const Waiter& w) {
  std::lock_guard lock(guard_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&w](const Waiter& other) { return other.same(w); });
  if (it != waiters_.end()) waiters_.erase(it);
}

void CondVar::notify_one() {
  for (;;) {
    std::optional<Waiter> next;
    {
      std::lock_guard lock(guard_);
      if (waiters_.empty()) return;
      next.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    if (next->wake()) return;  // one that timed out meanwhile does not count
  }
}

void CondVar::notify_all() {
  std::deque<Waiter> all;
  {
    std::lock_guard lock(guard_);
    all.swap(waiters_);
  }
  for (const Waiter& w : all) w.wake();
}

void Semaphore::acquire() {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(guard_);
    if (free_ > 0) {
      --free_;
      return;
    }
    w.emplace();
    waiters_.push_back(*w);
  }
  w->wait();  // release() hands its unit over
}

void Semaphore::release() {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(guard_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  next->wake();
}

void sleep_until(Clock::time_point deadline) {
  if (!in_fiber()) {
    count_thread_wait(ThreadWait::sleep);
    std::this_thread::sleep_until(deadline);
    return;
  }
  Waiter w;
  w.wait(deadline);
}

namespace {

FdWait poll_fd(int fd, FdEvent event, std::optional<Clock::time_point> deadline) {
  pollfd entry{fd, static_cast<short>(event == FdEvent::readable ? POLLIN : POLLOUT), 0};
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
    }
    const int n = ::poll(&entry, 1, wait_ms);
    if (n > 0) return FdWait::ready;
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (n == 0 && deadline && Clock::now() >= *deadline) return FdWait::timed_out;
  }
}

}  // namespace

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
    auto p = std::make_shared<detail::Parking>();
    epoll_event interest{};
    interest.events = (event == FdEvent::readable ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
    interest.data.ptr = p.get();
    const int set = loop_.native_handle();
    if (::epoll_ctl(set, EPOLL_CTL_MOD, fd, &interest) != 0 &&
        (errno != ENOENT || ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &interest) != 0)) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
    ++waiting_;
    arm();
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(loop_.get_executor(), *deadline);
      timer->async_wait([p](const boost::system::error_code& ec) {
        if (ec || p->ended.exchange(true)) return;
        p->timed_out = true;
        switch_in(p->fiber);
      });
    }
    suspend();
    // An armed wait on the set is work of the loop: none is left once nobody waits.
    if (--waiting_ == 0 && armed_) loop_.cancel();
    // Still armed: removed, so that nothing refers to `p` once this returns.
    if (p->timed_out) ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
    return p->timed_out ? FdWait::timed_out : FdWait::ready;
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
                     [this](const boost::system::error_code&) {
                       armed_ = false;
                       if (closed_ || waiting_ == 0) return;
                       resume_ready();
                       if (waiting_ > 0) arm();
                     });
  }

  void resume_ready() {
    constexpr int BATCH = 64;
    epoll_event ready[BATCH];
    for (;;) {
      const int n = ::epoll_wait(loop_.native_handle(), ready, BATCH, 0);
      for (int i = 0; i < n; ++i) {
        auto* p = static_cast<detail::Parking*>(ready[i].data.ptr);
        if (!p->ended.exchange(true)) switch_in(p->fiber);
      }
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
  if (!in_fiber()) {
    count_thread_wait(ThreadWait::fd);
    return poll_fd(fd, event, deadline);
  }
  return asio::use_service<FdWatch>(*current->context).wait(fd, event, deadline);
}

}  // namespace kivo::fiber
