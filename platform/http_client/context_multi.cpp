#include "platform/http_client/context_multi.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/descriptors/budget.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/http_client/places.h"
#include "platform/log/logger.h"

namespace kivo::http::detail {

namespace asio = boost::asio;

// The contexts that hold a multi of one client, whose connections are split evenly among them. A
// context listed here is alive while the mutex is held: its multis leave the list, under the
// mutex, before the context is gone.
struct ContextMultis::Links {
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
  std::atomic<std::size_t> part;  // the connections of each context's multis
};

// One caller's transfer; lives on the caller's stack until `done` is set.
struct Call {
  CURL* easy = nullptr;
  std::uint64_t serial = 0;  // tells it apart from a later call at the same address
  CURLcode code = CURLE_OK;
  std::size_t index = 0;                      // in its shard's active calls
  std::atomic<std::uint32_t> done{0};         // 1 once the multi has finished with the call
  std::optional<kivo::fiber::Waiter> waiter;  // the calling fiber's, for each of its waits
  // The fiber is woken only while it waits on `waiter`: one whose body streams runs its sink,
  // and so other waits, in between. Used on the fiber's thread only, which runs the multi.
  bool parked = false;
};

namespace {

const std::shared_ptr<spdlog::logger>& multi_logger() {
  static const auto instance = kivo::log::named("kivo.http");
  return instance;
}

void check(CURLMcode rc, const char* what) {
  if (rc != CURLM_OK) multi_logger()->error("libcurl refused {}: {}", what, curl_multi_strerror(rc));
}

using Clock = std::chrono::steady_clock;

// What a streamed body gathers before the transfer pauses for the fiber to catch up.
constexpr std::size_t MAX_GATHERED_BYTES = 4 * CURL_MAX_WRITE_SIZE;

// A client's connections on one context are split among a few multis: libcurl looks for an idle
// connection through all those a multi keeps to the host, and walks all it keeps as each
// transfer is removed, so hundreds of connections on one multi cost every call two walks through
// them. The context's part of the budget is split into at most MAX_SHARDS parts of at least
// MIN_SHARD_CONNECTIONS; a multi takes new connections up to its part, then the next one opens.
constexpr std::size_t MAX_SHARDS = 16;
constexpr std::size_t MIN_SHARD_CONNECTIONS = 32;
// Connections a multi keeps however small the budget.
constexpr std::size_t MIN_CONNECTIONS = 4;

class ContextMulti;

// The fibers of the calls that the step of a multi ended on this thread: the handler that took
// the step switches to them once it has let go of the multi (a fiber may end the multi's client),
// rather than posting their resumptions.
thread_local std::vector<kivo::fiber::Waiter*> ended_calls;
thread_local bool stepping = false;  // a multi takes a step: the fibers it wakes resume after it

// Wakes a parked fiber of a call: after the step that ended its wait, else posted.
void wake(kivo::fiber::Waiter& w) {
  if (stepping) {
    ended_calls.push_back(&w);
  } else {
    w.wake();  // the fiber goes on once its thread runs the posted resumption
  }
}

// Declared before the handler takes hold of its multi, so that it runs after it let go.
struct ResumeEnded {
  ~ResumeEnded() {
    if (ended_calls.empty()) return;
    // A fiber may run a loop of its own, whose handlers resume their own ended calls.
    std::vector<kivo::fiber::Waiter*> ended;
    ended.swap(ended_calls);
    for (kivo::fiber::Waiter* w : ended) kivo::fiber::detail::resume_here(*w);
    ended.clear();
    if (ended_calls.empty()) ended_calls.swap(ended);  // keeps the room for the next step
  }
};

// One multi handle of a ContextMulti, its running calls and libcurl's time-outs for it.
struct Shard {
  Shard(ContextMulti& o, asio::io_context& context)
      : owner(o), multi(curl_multi_init()), timer(context) {
    if (multi == nullptr) throw std::bad_alloc();
  }
  ~Shard() { cleanup(); }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  ContextMulti& owner;
  CURLM* multi = nullptr;
  std::vector<Call*> active;
  asio::steady_timer timer;              // libcurl's time-outs
  std::optional<Clock::time_point> due;  // when libcurl wants them looked at; set while timer waits
  bool timeouts_posted = false;          // a run for time-outs due at once is queued
  std::uint64_t timer_generation = 0;    // of the latest wait; earlier ones end without effect
  std::size_t connections = 0;           // open, in use or kept

  std::size_t running() const noexcept { return active.size(); }
  // Connections it keeps or will make for its calls.
  std::size_t load() const noexcept { return std::max(connections, running()); }
  bool has_idle_connection() const noexcept { return connections > running(); }

  // Adds the call's handle; a handle the multi refuses finishes the call at once. The cache
  // keeps at most `part` connections.
  void add(Call* c, std::size_t part) {
    check(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(part)),
          "the connection cache size");  // a plain store in libcurl
    c->index = active.size();
    active.push_back(c);
    if (curl_multi_add_handle(multi, c->easy) != CURLM_OK) finish(c, CURLE_OUT_OF_MEMORY);
  }

  // Finishes the calls whose transfers ended.
  void read_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Call* c = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);  // set by add()
      end(c, msg->data.result);
    }
  }

  void end(Call* c, CURLcode code) {
    check(curl_multi_remove_handle(multi, c->easy), "to remove a transfer");
    finish(c, code);
  }

  // Ends the call `c` numbered `serial` if it still runs here; true when it did.
  bool cancel(const Call* c, std::uint64_t serial) {
    for (Call* running : active)
      if (running == c && running->serial == serial) {
        end(running, CURLE_ABORTED_BY_CALLBACK);
        return true;
      }
    return false;
  }

  void abort_all(CURLcode code = CURLE_ABORTED_BY_CALLBACK) {
    while (!active.empty()) end(active.back(), code);
  }

  // Closes the cached connections (their sockets' close callbacks run); calls must be done.
  void cleanup() {
    if (multi == nullptr) return;
    check(curl_multi_cleanup(multi), "to close a multi handle");
    multi = nullptr;
  }

 private:
  // Hands the finished call back; the caller may be gone right after, so `c` is not touched.
  void finish(Call* c, CURLcode code) {
    Call* last = active.back();
    active[c->index] = last;
    last->index = c->index;
    active.pop_back();
    c->code = code;
    const bool parked = c->parked;
    c->parked = false;
    c->done.store(1, std::memory_order_release);
    if (parked) wake(*c->waiter);  // a parked fiber stays until woken
  }
};

// A socket libcurl watches, registered with the context's reactor.
struct Socket {
  Socket(asio::io_context& context, curl_socket_t s, bool from_connection, Shard* by)
      : descriptor(context), fd(s), connection(from_connection), shard(by) {}
  asio::posix::stream_descriptor descriptor;  // opened at the first watch; never closes `fd`
  const curl_socket_t fd;
  // Opened through on_new_socket and closed through on_close_socket: it keeps its registration
  // while in the connection cache. Other sockets (the resolver's) leave at CURL_POLL_REMOVE.
  const bool connection;
  Shard* shard;          // whose multi it belongs to
  int wanted = 0;        // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asked for
  bool reading = false;  // a wait is pending
  bool writing = false;
  unsigned waits = 0;  // generation of the pending waits: dropped ones end without effect
};

// One client's multis on one context; used on the context's thread only (or, once that thread
// has ended, by the context's destruction).
class ContextMulti : public std::enable_shared_from_this<ContextMulti> {
 public:
  ContextMulti(asio::io_context& context, std::shared_ptr<ContextMultis::Links> links)
      : context_(context), links_(std::move(links)) {}

  ~ContextMulti() {
    for (auto& shard : shards_) {
      shard->abort_all();
      shard->cleanup();  // cached connections close through on_close_socket
    }
    for (auto& s : sockets_) release(s);
    shards_.clear();
    give_spare_places();
  }

  ContextMulti(const ContextMulti&) = delete;
  ContextMulti& operator=(const ContextMulti&) = delete;

  // From a fiber, right before add(): a place in the outbound share for the call. The multis
  // keep one for each call they run and each connection they keep, whichever are more, so that
  // the process's outbound connections stay within the share; a call takes one they keep for
  // an idle connection at once, or else waits in turn with the process's calls. Their calls
  // that wait have their turn at a place they come to hold spare before others.
  bool take_place(Clock::time_point deadline, const kivo::fiber::CancelFlag* cancel) {
    if (held_ > running() + promised_) return true;
    Waiting w;
    w.prev = waiting_tail_;
    (waiting_tail_ != nullptr ? waiting_tail_->next : waiting_head_) = &w;
    waiting_tail_ = &w;
    const bool taken = places().take(w.ticket, deadline, cancel);
    if (w.linked) unlink(w);
    if (!taken) return false;
    if (w.ticket.own) {
      --promised_;
    } else {
      ++held_;
    }
    return true;
  }

  // After take_place(), with nothing in between that could suspend the fiber: the call runs on
  // the multi returned.
  Shard& add(Call& call) {
    const std::size_t part = shard_connections();
    Shard& shard = pick(part);
    curl_easy_setopt(call.easy, CURLOPT_PRIVATE, &call);
    curl_easy_setopt(call.easy, CURLOPT_SOCKOPTDATA, &shard);
    curl_easy_setopt(call.easy, CURLOPT_CLOSESOCKETDATA, &shard);
    shard.add(&call, part);
    give_spare_places();  // one the multi refused
    return shard;
  }

  // From the call's fiber, while the call is not done.
  void end(Shard& shard, Call& call, CURLcode code) {
    shard.end(&call, code);
    give_spare_places();
  }

  // On the context's thread, once the call's caller went away: ends it if it still runs.
  void cancel(const Call* c, std::uint64_t serial) {
    for (auto& shard : shards_)
      if (shard->cancel(c, serial)) break;
    give_spare_places();
  }

  // From the call's fiber once it has taken the bytes gathered, while the call is not done.
  void unpause(Shard& shard, Call& call, BodyStream& stream) {
    stream.paused = false;
    // The write callback may run before this returns, with bytes libcurl held back.
    const CURLcode rc = curl_easy_pause(call.easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) {
      end(shard, call, rc);
      return;
    }
    // What libcurl has read off the socket already is not announced by the socket: the
    // handle runs again from the loop, soon.
    run_timeouts_soon(shard);
  }

  static void prepare(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &ContextMulti::on_new_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &ContextMulti::on_close_socket);
  }

  // The context is ending before the client: the client no longer reaches it.
  void detach() {
    std::lock_guard lock(links_->mutex);
    auto& list = links_->list();
    list.erase(std::remove(list.begin(), list.end(), &context_), list.end());
    links_->split();
  }

 private:
  // Over all its multis.
  std::size_t running() const noexcept {
    std::size_t n = 0;
    for (const auto& shard : shards_) n += shard->running();
    return n;
  }
  std::size_t connections() const noexcept {
    std::size_t n = 0;
    for (const auto& shard : shards_) n += shard->connections;
    return n;
  }

  // The multi for a new call: one with an idle connection, else the one with the fewest
  // connections while it has room for another (`part`), else a new one.
  Shard& pick(std::size_t part) {
    Shard* fewest = nullptr;
    for (auto& shard : shards_) {
      if (shard->has_idle_connection()) return *shard;
      if (fewest == nullptr || shard->load() < fewest->load()) fewest = shard.get();
    }
    if (fewest == nullptr || (fewest->load() >= part && shards_.size() < MAX_SHARDS)) {
      shards_.push_back(std::make_unique<Shard>(*this, context_));
      Shard& shard = *shards_.back();
      CURLM* m = shard.multi;
      for (const CURLMcode rc :
           {curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &ContextMulti::on_socket),
            curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &shard),
            curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &ContextMulti::on_timer),
            curl_multi_setopt(m, CURLMOPT_TIMERDATA, &shard)}) {
        if (rc != CURLM_OK) {
          shards_.pop_back();
          throw std::runtime_error(std::string("libcurl multi setup failed: ") +
                                   curl_multi_strerror(rc));
        }
      }
      return shard;
    }
    return *fewest;
  }

  // A multi's part of the context's budget: the connections it takes before the next one opens,
  // and those its cache keeps.
  std::size_t shard_connections() const noexcept {
    const std::size_t budget = links_->part.load(std::memory_order_relaxed);
    const std::size_t parts =
        std::clamp<std::size_t>(budget / MIN_SHARD_CONNECTIONS, 1, MAX_SHARDS);
    return std::max(MIN_CONNECTIONS, budget / parts);
  }

  std::shared_ptr<Socket>& slot(curl_socket_t s) {
    const auto i = static_cast<std::size_t>(s);
    if (i >= sockets_.size()) sockets_.resize(i + 1);
    return sockets_[i];
  }

  // A wait libcurl no longer wants would keep the context busy (its run() from returning)
  // until the socket next becomes ready, which an idle connection may never be.
  static void drop_waits(Socket& s) {
    if (!s.reading && !s.writing) return;
    ++s.waits;
    s.reading = false;
    s.writing = false;
    boost::system::error_code ignored;
    s.descriptor.cancel(ignored);
  }

  // Out of the reactor (its pending waits end without effect), out of the table and, a
  // connection's, out of the counts.
  static void release(std::shared_ptr<Socket>& entry) {
    if (!entry) return;
    Socket& s = *entry;
    ++s.waits;
    s.wanted = 0;
    if (s.descriptor.is_open()) s.descriptor.release();  // fd stays open
    if (s.connection) {
      descriptors::count_outbound(-1);
      if (s.shard->connections > 0) --s.shard->connections;
    }
    entry.reset();
  }

  static int on_new_socket(void* user, curl_socket_t s, curlsocktype) {
    auto* shard = static_cast<Shard*>(user);
    ContextMulti* self = &shard->owner;
    std::shared_ptr<Socket>& entry = self->slot(s);
    release(entry);  // a number closed behind our back and reused
    entry = std::make_shared<Socket>(self->context_, s, true, shard);
    descriptors::count_outbound(+1);
    ++shard->connections;
    // A call's connection beyond the places held (an idle one was not fit for it) takes one
    // if it is free; it cannot wait here.
    if (self->connections() > self->held_ && places().try_take()) ++self->held_;
    return CURL_SOCKOPT_OK;
  }

  // Connections of the multis close through here: the descriptor leaves the reactor before its
  // number can be reused (a forked child may still hold the socket, which would keep it there).
  static int on_close_socket(void* user, curl_socket_t s) {
    ContextMulti* self = &static_cast<Shard*>(user)->owner;
    release(self->slot(s));
    const int rc = ::close(s);
    self->give_spare_places();
    return rc;
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* shard = static_cast<Shard*>(user);
    ContextMulti* self = &shard->owner;
    std::shared_ptr<Socket>& entry = self->slot(s);
    if (what == CURL_POLL_REMOVE) {
      if (!entry) return 0;
      entry->wanted = 0;
      drop_waits(*entry);
      if (!entry->connection) release(entry);
      return 0;
    }
    if (!entry) entry = std::make_shared<Socket>(self->context_, s, false, shard);
    if (!entry->descriptor.is_open()) {
      boost::system::error_code ec;
      entry->descriptor.assign(s, ec);
      if (ec) {
        multi_logger()->error("Cannot watch an outbound socket: {}", ec.message());
        entry.reset();
        return -1;
      }
    }
    entry->shard = shard;
    entry->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    if ((entry->reading && (entry->wanted & CURL_POLL_IN) == 0) ||
        (entry->writing && (entry->wanted & CURL_POLL_OUT) == 0))
      drop_waits(*entry);
    self->arm(entry);
    return 0;
  }

  // Waits for what libcurl wants of the socket; one wait per direction at a time.
  void arm(const std::shared_ptr<Socket>& s) {
    await_ready(s, CURL_POLL_IN, &Socket::reading, asio::posix::descriptor_base::wait_read);
    await_ready(s, CURL_POLL_OUT, &Socket::writing, asio::posix::descriptor_base::wait_write);
  }

  void await_ready(const std::shared_ptr<Socket>& s, int direction, bool Socket::*pending,
                   asio::posix::descriptor_base::wait_type type) {
    if ((s->wanted & direction) == 0 || (*s).*pending) return;
    (*s).*pending = true;
    s->descriptor.async_wait(type, [self = weak_from_this(), s, direction, pending,
                                    generation = s->waits](const boost::system::error_code& ec) {
      if (generation != s->waits) return;
      (*s).*pending = false;
      if (ec == asio::error::operation_aborted) return;
      const ResumeEnded resume;
      if (auto m = self.lock()) m->ready(s, direction, !!ec);
    });
  }

  // `failed`: the wait itself failed, which libcurl is told, so that the transfer ends now
  // rather than by its time-out.
  void ready(const std::shared_ptr<Socket>& s, int direction, bool failed) {
    // An event libcurl no longer waits for (a cached connection's peer closing) is dropped;
    // libcurl checks a connection before it reuses it.
    if ((s->wanted & direction) == 0) return;
    const int events = failed                      ? CURL_CSELECT_ERR
                       : direction == CURL_POLL_IN ? CURL_CSELECT_IN
                                                   : CURL_CSELECT_OUT;
    step(*s->shard, s->fd, events);
    // A failed wait is not repeated until libcurl asks for the socket again.
    if (!failed) arm(s);
  }

  // A step of a multi, from a handler of the loop that holds a ResumeEnded: finishes the calls
  // that ended. A multi that fails its step is left in an unknown state: its transfers end with
  // the failure instead of their time-outs.
  void step(Shard& shard, curl_socket_t fd, int events) {
    int running = 0;
    stepping = true;
    const CURLMcode rc = curl_multi_socket_action(shard.multi, fd, events, &running);
    shard.read_messages();
    if (rc != CURLM_OK && rc != CURLM_BAD_SOCKET) {  // bad socket: one it closed already
      multi_logger()->error("Outbound transfers failed: {}", curl_multi_strerror(rc));
      shard.abort_all(rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR);
    }
    stepping = false;
    give_spare_places();
  }

  // A place the multis hold beyond their calls goes to their own longest waiting call; what is
  // beyond their calls and the connections they keep goes back to the share.
  void give_spare_places() {
    while (waiting_head_ != nullptr && held_ > running() + promised_) {
      Waiting& w = *waiting_head_;
      unlink(w);
      if (places().grant(w.ticket)) ++promised_;
    }
    const std::size_t keep = std::max(connections(), running() + promised_);
    for (; held_ > keep; --held_) places().give();
  }

  // A call of the multis' waiting in the share's queue, on its fiber's stack.
  struct Waiting {
    Places::Ticket ticket;
    Waiting* next = nullptr;
    Waiting* prev = nullptr;
    bool linked = true;
  };

  void unlink(Waiting& w) {
    (w.prev != nullptr ? w.prev->next : waiting_head_) = w.next;
    (w.next != nullptr ? w.next->prev : waiting_tail_) = w.prev;
    w.next = w.prev = nullptr;
    w.linked = false;
  }

  // libcurl moves its deadline often; the timer is reset only when the deadline comes earlier.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* shard = static_cast<Shard*>(user);
    if (ms < 0) {
      // Nothing left to time: a pending wait would keep the context busy until it ends.
      if (shard->due) {
        shard->due.reset();
        ++shard->timer_generation;
        shard->timer.cancel();
      }
      return 0;
    }
    if (ms == 0) {
      // "As soon as possible" (each new transfer asks it): a posted run costs no timer update.
      shard->owner.run_timeouts_soon(*shard);
      return 0;
    }
    const bool waiting = shard->due.has_value();
    shard->due = Clock::now() + std::chrono::milliseconds(ms);
    if (!waiting || *shard->due < shard->timer.expiry())
      shard->owner.set_timer(*shard, *shard->due);
    return 0;
  }

  void set_timer(Shard& shard, Clock::time_point at) {
    shard.timer.expires_at(at);
    shard.timer.async_wait(
        [self = weak_from_this(), s = &shard,
         generation = ++shard.timer_generation](const boost::system::error_code& ec) {
          if (ec) return;
          const ResumeEnded resume;
          auto m = self.lock();
          if (!m || generation != s->timer_generation || !s->due) return;
          if (*s->due > Clock::now()) {
            m->set_timer(*s, *s->due);
            return;
          }
          s->due.reset();
          m->run_timeouts(*s);
        });
  }

  void run_timeouts_soon(Shard& shard) {
    if (shard.timeouts_posted) return;
    shard.timeouts_posted = true;
    asio::post(context_, [self = weak_from_this(), s = &shard] {
      const ResumeEnded resume;
      if (auto m = self.lock()) {
        s->timeouts_posted = false;
        m->run_timeouts(*s);
      }
    });
  }

  void run_timeouts(Shard& shard) { step(shard, CURL_SOCKET_TIMEOUT, 0); }

  asio::io_context& context_;
  std::vector<std::unique_ptr<Shard>> shards_;  // in the order they opened
  std::size_t held_ = 0;             // places of the outbound share
  std::size_t promised_ = 0;         // of them, granted to its waiting calls not yet added
  Waiting* waiting_head_ = nullptr;  // its calls waiting for a place, in turn
  Waiting* waiting_tail_ = nullptr;
  std::vector<std::shared_ptr<Socket>> sockets_;  // by descriptor
  std::shared_ptr<ContextMultis::Links> links_;
};

// The multis of one context, by client; created with the context's first outbound call and
// destroyed with the context at the latest.
class Registry : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline asio::execution_context::id id;

  explicit Registry(asio::io_context& context) : service(context) {
    // Opens the reactor before this service exists, so it is shut down after the multis.
    asio::steady_timer open_reactor(context);
  }

  // By the client's links; context's thread only.
  std::unordered_map<const ContextMultis::Links*, std::shared_ptr<ContextMulti>> multis;

 private:
  void shutdown() override {
    for (auto& [links, multi] : multis) multi->detach();
    multis.clear();
  }
};

}  // namespace

std::size_t BodyStream::offer(const char* data, std::size_t n) {
  if (!gathered.empty() && gathered.size() + n > MAX_GATHERED_BYTES) {
    paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl offers the same bytes again once unpaused
  }
  gathered.append(data, n);
  if (call->parked) {
    call->parked = false;
    wake(*call->waiter);
  }
  return n;
}

ContextMultis::ContextMultis() : links_(std::make_shared<Links>(descriptors::open_files_part(2))) {}

ContextMultis::~ContextMultis() {
  std::lock_guard lock(links_->mutex);
  for (asio::io_context* context : links_->list()) {
    // The multis keep the links: they are not another client's until the multis are gone.
    const auto drop = [context, links = links_.get()] {
      asio::use_service<Registry>(*context).multis.erase(links);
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

void ContextMultis::prepare(CURL* easy) { ContextMulti::prepare(easy); }

CURLcode ContextMultis::perform(CURL* easy, BodyStream* stream, Clock::time_point deadline) {
  asio::io_context& context = *kivo::fiber::current_context();
  const kivo::fiber::CancelFlag* cancel = kivo::fiber::current_cancel_flag();
  auto& multis = asio::use_service<Registry>(context).multis;
  auto it = multis.find(links_.get());
  if (it == multis.end()) {
    auto multi = std::make_shared<ContextMulti>(context, links_);
    {
      std::lock_guard lock(links_->mutex);
      links_->list().push_back(&context);
      links_->split();
    }
    it = multis.emplace(links_.get(), std::move(multi)).first;
  }
  // The multi ends all its calls before it goes: one whose call is not done is still there.
  ContextMulti& multi = *it->second;
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->cancelled(); };
  const auto asked = Clock::now();
  if (cancelled() || !multi.take_place(deadline, cancel))
    return cancelled() ? CURLE_ABORTED_BY_CALLBACK : CURLE_NO_CONNECTION_AVAILABLE;
  // The wait for a place came out of the call's time-out.
  if (const auto now = Clock::now(); now - asked >= std::chrono::milliseconds(1)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  static thread_local std::uint64_t calls = 0;
  Call call;
  call.easy = easy;
  call.serial = ++calls;
  call.waiter.emplace();
  call.parked = stream == nullptr;
  if (stream != nullptr) stream->call = &call;
  Shard& shard = multi.add(call);
  // The caller going away ends the transfer at once, on this context's thread. The callback
  // holds one pointer to what it posts, so that it needs no heap block.
  const struct {
    asio::io_context& context;
    std::weak_ptr<ContextMulti> multi;
    const Call* call;
    std::uint64_t serial;
  } cancelling{context, multi.weak_from_this(), &call, call.serial};
  const kivo::fiber::CancelCallback on_cancel(cancel, [&cancelling] {
    asio::post(cancelling.context,
               [m = cancelling.multi, c = cancelling.call, serial = cancelling.serial] {
                 if (auto multi = m.lock()) multi->cancel(c, serial);
               });
  });
  if (stream == nullptr) {
    call.waiter->wait();
    return call.code;
  }
  const auto done = [&call] { return call.done.load(std::memory_order_acquire) != 0; };
  // A transfer the sink stops or throws out of ends before the call's frame goes.
  const auto stop = [&] {
    if (!done()) multi.end(shard, call, CURLE_WRITE_ERROR);
  };
  std::string taken;
  for (;;) {
    while (stream->gathered.empty() && !done()) {
      call.waiter.emplace();  // one wait each: woken by the next bytes or the end
      call.parked = true;
      call.waiter->wait();
    }
    // The last bytes of a body that ended well still reach the sink; a failed one's do not.
    if (stream->gathered.empty() || (done() && call.code != CURLE_OK)) return call.code;
    taken.swap(stream->gathered);  // the loop gathers on while the sink runs
    bool more = false;
    try {
      more = (*stream->sink)(taken);
    } catch (...) {
      stop();
      throw;
    }
    if (!more) {
      stop();
      return CURLE_OK;
    }
    taken.clear();
    if (!done() && stream->paused) multi.unpause(shard, call, *stream);
  }
}

}  // namespace kivo::http::detail
