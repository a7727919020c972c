/*
 * Resolves host names for calls on fibers by running the blocking lookups on a few worker threads.
 * A call first tries the kept answers, then joins the lookup pending for its name or queues a new
 * one, and sleeps until a worker wakes it, its deadline passes or it is cancelled. The worker
 * keeps the answer for later calls and leaves it in the pending record for those waiting. One
 * mutex guards this state and is released while a lookup runs.
 */
#include "platform/http_client/resolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/http_client/client.h"

namespace kivo::http::detail {

using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

namespace {

std::vector<boost::asio::ip::address> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<boost::asio::ip::address> found;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  for (const addrinfo* a = list; rc == 0 && a != nullptr; a = a->ai_next) {
    tcp::endpoint e;
    if (a->ai_addrlen > e.capacity()) continue;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    found.push_back(e.address());
  }
  if (list != nullptr) ::freeaddrinfo(list);
  return found;
}

// Lookups queued and running, each shared by the calls that wait for it, on threads started as
// lookups find none free, up to LOOKUP_THREADS; joined when the pool goes (with the process).
class Resolver {
 public:
  explicit Resolver(unsigned generation) : generation(generation) {}
  const unsigned generation;  // of the process it was made in

  // A lookup already running is waited for; queued ones are left undone, as work() checks
  // stopping_ first.
  ~Resolver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool look_up(const std::string& host, std::uint16_t port, Clock::time_point deadline,
               const kivo::fiber::CancelFlag* cancel, std::vector<tcp::endpoint>& found) {
    kivo::fiber::Waiter woken;
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      if (kept(host, port, found)) return true;
      auto& slot = pending_[host];
      if (slot == nullptr) {
        slot = std::make_shared<Pending>();
        slot->host = host;
        queue_.push_back(slot);
        // idle_ still counts a thread notified but not yet awake, so it is compared with the whole
        // queue: one idle thread and two queued lookups start a second thread.
        if (idle_ < queue_.size() && threads_.size() < LOOKUP_THREADS) {
          try {
            threads_.emplace_back([this] { work(); });
          } catch (const std::system_error& e) {
            // With other threads running, the lookup stays queued and one of them takes it later.
            // With none it would not run, so it is withdrawn and the call throws.
            if (threads_.empty()) {
              queue_.pop_back();
              pending_.erase(host);
              throw HttpError(HttpError::Kind::connect,
                              "Could not resolve host: " + host + ": " + e.what());
            }
          }
        } else {
          work_.notify_one();
        }
      }
      pending = slot;
      pending->waiters.push_back(&woken);
    }
    {
      const kivo::fiber::CancelCallback on_cancel(cancel, [&woken] { woken.wake(); });
      woken.wait(deadline);
    }
    std::lock_guard lock(mutex_);
    // woken is on this stack, so its pointer must leave the list before returning. Workers wake
    // under the mutex, so none is still using it.
    std::erase(pending->waiters, &woken);
    // done decides, not what ended the wait: an answer that came just as the deadline passed is
    // still returned.
    if (!pending->done) {
      // Nobody waits for a lookup that has not started: it is not made.
      if (pending->waiters.empty() && !pending->started) {
        // The record is still in queue_, where a worker skips it; with it gone from pending_, a
        // later call for the name queues a new one.
        pending->dropped = true;
        pending_.erase(host);
      }
      return false;
    }
    found = with_port(pending->found, port);
    return true;
  }

  void set_lookup(AddressLookup lookup) {
    std::lock_guard lock(mutex_);
    lookup_ = std::move(lookup);
    kept_.clear();
  }

 private:
  struct Pending {
    std::string host;
    std::vector<kivo::fiber::Waiter*> waiters;
    bool started = false;
    bool done = false;
    bool dropped = false;                         // no longer waited for, not started: skipped
    std::vector<boost::asio::ip::address> found;  // set before done
  };
  struct Kept {
    std::vector<boost::asio::ip::address> found;
    Clock::time_point until;
  };

  // Answers are kept without a port, so calls to one host on ports 80 and 443 share a lookup.
  static std::vector<tcp::endpoint> with_port(const std::vector<boost::asio::ip::address>& found,
                                              std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    endpoints.reserve(found.size());
    for (const boost::asio::ip::address& a : found) endpoints.emplace_back(a, port);
    return endpoints;
  }

  // Under mutex_: the answer kept for `host`, while it is fresh.
  bool kept(const std::string& host, std::uint16_t port, std::vector<tcp::endpoint>& found) {
    const auto it = kept_.find(host);
    if (it == kept_.end()) return false;
    if (Clock::now() >= it->second.until) {
      kept_.erase(it);
      return false;
    }
    found = with_port(it->second.found, port);
    return true;
  }

  // Under mutex_.
  void keep(const std::string& host, const std::vector<boost::asio::ip::address>& found) {
    const auto now = Clock::now();
    // A name already kept replaces its own entry and needs no room. Otherwise expired answers go
    // first and, if the table is still full, the one that expires soonest: a failure with 4
    // seconds left goes before an address with 20.
    if (kept_.size() >= MAX_KEPT_ANSWERS && !kept_.contains(host)) {
      std::erase_if(kept_, [now](const auto& k) { return now >= k.second.until; });
      if (kept_.size() >= MAX_KEPT_ANSWERS) {
        auto first_out = kept_.begin();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
          if (it->second.until < first_out->second.until) first_out = it;
        kept_.erase(first_out);
      }
    }
    kept_[host] = Kept{found, now + (found.empty() ? FAILURE_KEPT : ANSWER_KEPT)};
  }

  void work() {
    pthread_setname_np(pthread_self(), "kivo-lookups");  // not the name of its starter's thread
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      const std::shared_ptr<Pending> next = std::move(queue_.front());
      queue_.pop_front();
      if (next->dropped) continue;
      next->started = true;
      // Copied under the mutex, as set_lookup() may replace lookup_ while this one runs.
      const AddressLookup lookup = lookup_;
      lock.unlock();
      std::vector<boost::asio::ip::address> found;
      try {
        found = lookup ? lookup(next->host) : system_lookup(next->host);
      } catch (...) {
        // An exception leaving the thread would end the process; instead the name counts as having
        // no address, for 5 seconds.
        found.clear();  // no address
      }
      lock.lock();
      next->found = std::move(found);
      next->done = true;
      // The answer is kept and the pending entry removed under one hold of the mutex, so a call
      // arriving meanwhile finds one or the other and starts no second lookup.
      keep(next->host, next->found);
      for (kivo::fiber::Waiter* w : next->waiters) w->wake();
      next->waiters.clear();
      if (const auto it = pending_.find(next->host); it != pending_.end() && it->second == next)
        pending_.erase(it);
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;  // by name, not yet done
  std::unordered_map<std::string, Kept> kept_;
  AddressLookup lookup_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a lookup
  bool stopping_ = false;
};

Resolver& resolver() { return kivo::fiber::process_own<Resolver>(); }

}  // namespace

bool look_up(const std::string& host, std::uint16_t port, Clock::time_point deadline,
             const kivo::fiber::CancelFlag* cancel, std::vector<tcp::endpoint>& found) {
  return resolver().look_up(host, port, deadline, cancel, found);
}

void set_lookup_for_testing(AddressLookup lookup) { resolver().set_lookup(std::move(lookup)); }

}  // namespace kivo::http::detail
