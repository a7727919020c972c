#include "kivo_server_plugins/common/callback.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/http_url.h"
#include "platform/codec/codec.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/http_client/client.h"
#include "platform/json_text/writer.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/log/logger.h"
#include "platform/record/types.h"
#include "platform/request/context.h"
#include "platform/taskq/queue.h"

namespace kivo::common::callback {

namespace json = boost::json;
namespace {

// After shutdown gave up on deliveries, how long their attempts get to unwind (they end at
// once), and the wait at exit after such a give-up.
constexpr std::chrono::seconds UNWIND_WAIT{2};

using Clock = std::chrono::steady_clock;

// Looked up at each use, so a logger registered later under the name is used.
std::shared_ptr<spdlog::logger> logger() {
  return kivo::log::named("kivo_server_plugins.common.callback");
}

std::mutex settings_mutex;
// Guarded by settings_mutex; never destroyed, so deliveries still running at exit may read it.
std::optional<CallbackSettings>& settings_override() {
  static auto* instance = new std::optional<CallbackSettings>;
  return *instance;
}

std::string delay_text(double seconds) {
  std::string text = fmt::format("{}", seconds);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// What shares the attempts in flight: the scheme, host and port a URL posts to.
std::string receiver_of(const std::string& url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "an unreadable URL";
  std::string host = parsed->host();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string port(parsed->port());
  if (port.empty()) port = parsed->scheme() == "https" ? "443" : "80";
  return std::string(parsed->scheme()) + "://" + host + ":" + port;
}

// The rules of a URL's attempts. The engine schedules the waits itself (its timetable ends them
// at shutdown and holds no sender through them), so no request carries the policy.
const kivo::http::RetryPolicy& delivery_policy() {
  using Kind = kivo::http::HttpError::Kind;
  static const kivo::http::RetryPolicy policy = [] {
    kivo::http::RetryPolicy p;
    p.attempts = DEFAULT_MAX_RETRIES;
    p.first_backoff = millis(DEFAULT_BASE_DELAY);
    p.jitter = 0;  // the waits and their "Retrying in" texts are fixed
    p.statuses = [](long status) { return status >= 400; };
    p.failures = {Kind::timeout,   Kind::connect,     Kind::tls,
                  Kind::too_large, Kind::at_capacity, Kind::other};
    p.retries_unsafe_methods = true;  // a delivery is a POST made up to its attempts
    return p;
  }();
  return policy;
}

// A refused address or a bad URL: another attempt would fare no better. A cancelled attempt
// is not final: its job stopped, which the failure path logs.
bool is_final(const kivo::http::HttpError& e) {
  const auto& failures = delivery_policy().failures;
  return e.kind() != kivo::http::HttpError::Kind::cancelled &&
         std::find(failures.begin(), failures.end(), e.kind()) == failures.end();
}

enum class Outcome { delivered, refused, failed };

struct Delivery {
  Outcome outcome = Outcome::failed;
  std::string error;
};

}  // namespace

std::string callback_url_in_log(const std::string& url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(url.data(), url.size(), digest, &size, EVP_sha256(), nullptr);
  const std::string bytes(reinterpret_cast<const char*>(digest), std::min(size, 4u));
  return receiver_of(url) + " (" + kivo::codec::hex_encode(bytes) + ")";
}

void check_callback_url(std::string_view url) {
  check_http_url(url, "callback URL");
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (callback_settings().address_policy != kivo::http::AddressPolicy::refuse_private) return;
  bool refused = false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      refused = !kivo::http::address_allowed(kivo::http::AddressPolicy::refuse_private,
                                             parsed->host_ipv4_address().to_string());
      break;
    case boost::urls::host_type::ipv6:
      refused = !kivo::http::address_allowed(kivo::http::AddressPolicy::refuse_private,
                                             parsed->host_ipv6_address().to_string());
      break;
    case boost::urls::host_type::name: {
      std::string host = parsed->host();
      std::transform(host.begin(), host.end(), host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      while (!host.empty() && host.back() == '.') host.pop_back();
      if (const auto ip = ipv4_literal(host))
        refused = !kivo::http::address_allowed(kivo::http::AddressPolicy::refuse_private, *ip);
      else
        refused = host == "localhost" ||
                  (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
      break;
    }
    default:
      refused = true;
  }
  if (refused)
    throw kivo::record::ValueError("callback URL " + url_for_error(url) +
                                   " points at a loopback, private or link-local host, which "
                                   "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES refuses");
}

void validate_callback_urls(json::value& callback_urls) {
  const json::array* list = callback_urls.if_array();
  if (list == nullptr) return;
  if (list->size() > MAX_CALLBACK_URLS)
    throw kivo::record::ValueError("at most " + std::to_string(MAX_CALLBACK_URLS) +
                                   " callback URLs are accepted, " + std::to_string(list->size()) +
                                   " were given");
  for (const auto& item : *list)
    if (const auto* text = item.if_string()) check_callback_url(*text);
}

CallbackSettings CallbackSettings::from_env() {
  return from_config(*kivo_core::process_settings());
}

CallbackSettings CallbackSettings::from_config(const kivo_core::ConfigService& config) {
  CallbackSettings s;
  const std::string refuse = read_setting(&config, REFUSE_PRIVATE_ADDRESSES);
  if (refuse == "false" || refuse == "0") s.address_policy = kivo::http::AddressPolicy::any;
  return s;
}

CallbackSettings callback_settings() {
  std::lock_guard lock(settings_mutex);
  auto& current = settings_override();
  if (!current) current = CallbackSettings::from_env();
  return *current;
}

void set_callback_settings(CallbackSettings settings) {
  std::lock_guard lock(settings_mutex);
  settings_override() = std::move(settings);
}

std::vector<std::string> _parse_callback_urls(const json::value& callback_urls) {
  std::vector<std::string> urls;
  if (callback_urls.is_string()) {
    const std::string_view text = callback_urls.get_string();
    if (text.empty()) return urls;
    if (!is_valid_utf8(text)) throw std::invalid_argument("callback URLs are not valid UTF-8");
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (!ec && parsed.is_array()) return _parse_callback_urls(parsed);
    urls.emplace_back(text);
    return urls;
  }
  if (callback_urls.is_array()) {
    for (const auto& item : callback_urls.get_array())
      urls.push_back(item.is_string() ? std::string(item.get_string()) : json::serialize(item));
  }
  return urls;
}

json::object _prepare_callback_payload(const json::value& result) {
  if (result.is_object()) return result.get_object();
  if (result.is_array()) return json::object{{"data", result}};
  return json::object{{"result", result}};
}

// ---- the delivery engine ------------------------------------------------------------------
//
// Every delivery of the process is a record: queued by caller until it is admitted (at most
// MAX_RUNNING_DELIVERIES at once, the callers running the fewest first), then its URLs take
// turns for the attempts in flight (MAX_ATTEMPTS_IN_FLIGHT, a share per receiver and per
// caller, the fewest held first). Waits between attempts are entries of a timetable. A fixed
// set of sender fibers on the process's delivery thread makes the attempts, so the number of
// deliveries costs records, not stacks.

namespace {

const std::string BOUND_PASSED = "given up at the delivery's time bound";

struct Job {
  std::vector<std::string> urls;
  std::string body;  // the payload, written once
  double timeout = DEFAULT_TIMEOUT;
  std::string caller;
  CallbackSettings settings;
  // What stops it: the caller's flag for a waited delivery, the engine's for the others.
  const kivo::fiber::CancelFlag* stop = nullptr;
  std::shared_ptr<kivo::fiber::CancelFlag> stop_owner;
  Clock::time_point deadline{};  // set when admitted
  std::vector<Delivery> results;
  std::size_t started = 0;  // URLs given a turn so far
  std::size_t ended = 0;
  bool done = false;
  // Called once when every URL has ended; `completed` is false when shutdown gave it up.
  std::function<void(bool completed)> on_end;
  bool stopped() const { return stop != nullptr && stop->cancelled(); }
};

// One URL of an admitted job.
struct Send {
  std::shared_ptr<Job> job;
  std::size_t index = 0;
  std::string receiver;
  std::string shown;
  int made = 0;
  std::string error;  // of the last attempt
};

// The thread that runs the sender fibers.
struct Loop {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
  std::thread thread{[this] {
    pthread_setname_np(pthread_self(), "kivo-callbacks");
    context.run();
  }};
  bool closing = false;     // guarded by the engine's mutex
  std::size_t senders = 0;  // guarded by the engine's mutex
};

// How a job finds room among the waiting ones.
enum class Room {
  refuse,    // a request's: refused past the bound or its caller's share
  postpone,  // a worker's: waits for room, or is not taken while its caller holds its share
  any,       // one its caller waits for
};

class Engine {
 public:
  std::mutex mutex;
  kivo::fiber::CondVar changed;  // a job ended, room was made, or jobs were given up

  // Adds a job, with the room kept for `request` when it holds some. Otherwise an in-process
  // delivery past the queue bound or its caller's share is refused; a worker's waits for room
  // (it stops reading tasks meanwhile), or is not taken (false) when its caller holds its share.
  bool submit(const std::shared_ptr<Job>& job, Room room, const void* request = nullptr) {
    std::unique_lock lock(mutex);
    reset_after_fork();
    if (request == nullptr || !take_reserved(request)) {
      if (room == Room::refuse) check_room(job->caller);
      if (room == Room::postpone) {
        const auto at_share = [&] { return waiting_of(job->caller) >= CALLER_QUEUED_SHARE; };
        changed.wait(lock, [&] { return waiting() < MAX_QUEUED_DELIVERIES || at_share(); });
        if (at_share()) return false;
      }
    }
    ensure_senders(ensure_loop());
    if (job->stop == nullptr) {
      job->stop_owner = stop_;
      job->stop = stop_.get();
    }
    queue_[job->caller].push_back(job);
    ++queued_;
    work_.notify_all();
    return true;
  }

  // Keeps room for one job of `caller`, for the request `request` to take; refused as a request's
  // job is.
  void reserve(const void* request, const std::string& caller) {
    std::lock_guard lock(mutex);
    reset_after_fork();
    check_room(caller);
    ++reserved_;
    ++reserved_by_caller_[caller];
    auto& kept = reservations_[request];
    kept.caller = caller;
    ++kept.count;
  }

  // Gives back room kept for `request` that no job took.
  void release(const void* request) {
    std::lock_guard lock(mutex);
    if (take_reserved(request)) changed.notify_all();  // room for a waiting worker's next task
  }

  // Waits until `job` is done.
  void wait(const std::shared_ptr<Job>& job) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return job->done; });
  }

  // Jobs not ended: queued and admitted.
  std::size_t active() const { return queued_ + running_; }

  // Stops every job: attempts end at once, no further attempt or URL starts. Under the lock.
  void give_up() {
    stop_->cancel();
    stop_ = std::make_shared<kivo::fiber::CancelFlag>();
    gave_up_ = abandon_queued_ = true;
    work_.notify_all();
  }
  bool gave_up() const { return gave_up_; }

  // Ends the delivery thread once its senders have returned; a later job starts a new one.
  // `lock` holds the mutex, and is released.
  void close_loop(std::unique_lock<std::mutex>& lock, bool unwound) {
    std::unique_ptr<Loop> loop;
    if (loop_ && loop_fork_ == kivo::fiber::fork_generation()) loop = std::move(loop_);
    if (!loop) return;
    loop->closing = true;
    work_.notify_all();  // idle senders return, and the loop's run with them
    lock.unlock();
    // Joined, not waited for in a fiber: this also runs at exit, when no fiber may start.
    loop->work.reset();
    if (!unwound) loop->context.stop();
    loop->thread.join();
    // Fibers that did not return stay suspended on it: it is kept for them.
    if (!unwound) static_cast<void>(loop.release());
  }

 private:
  Loop& ensure_loop() {
    if (!loop_) {
      loop_ = std::make_unique<Loop>();
      loop_fork_ = kivo::fiber::fork_generation();
    }
    return *loop_;
  }

  // Jobs waiting to be admitted, and room kept for jobs to come: in all and of one caller.
  std::size_t waiting() const { return queued_ + reserved_; }
  std::size_t waiting_of(const std::string& caller) const {
    const auto it = queue_.find(caller);
    return (it == queue_.end() ? 0 : it->second.size()) + count(reserved_by_caller_, caller);
  }

  // Throws when a job of `caller` finds no room. Under the lock.
  void check_room(const std::string& caller) const {
    const char* const refusal = "This server has too many callback deliveries waiting; retry later";
    if (waiting() >= MAX_QUEUED_DELIVERIES)
      throw kivo_core::DependencyUnavailableException(
          refusal,
          std::to_string(waiting()) + " callback deliveries are queued, the most it keeps");
    if (const std::size_t held = waiting_of(caller); held >= CALLER_QUEUED_SHARE)
      throw kivo_core::DependencyUnavailableException(
          refusal, std::to_string(held) +
                       " callback deliveries of one caller are queued, the share it may hold");
  }

  // Takes one room kept for `request`; false when it holds none. Under the lock.
  bool take_reserved(const void* request) {
    const auto it = reservations_.find(request);
    if (it == reservations_.end()) return false;
    --reserved_;
    if (--reserved_by_caller_[it->second.caller] == 0) reserved_by_caller_.erase(it->second.caller);
    if (--it->second.count == 0) reservations_.erase(it);
    return true;
  }

  // After fork() the parent's thread and jobs are not in this process.
  void reset_after_fork() {
    if (!loop_ || loop_fork_ == kivo::fiber::fork_generation()) return;
    static_cast<void>(loop_.release());
    queue_.clear();
    reservations_.clear();
    reserved_by_caller_.clear();
    reserved_ = 0;
    ready_.clear();
    timetable_.clear();
    running_by_caller_.clear();
    held_by_receiver_.clear();
    held_by_caller_.clear();
    queued_ = running_ = attempts_ = 0;
  }

  // Starts the senders the loop lacks. Under the lock.
  void ensure_senders(Loop& loop) {
    while (loop.senders < MAX_ATTEMPTS_IN_FLIGHT) {
      try {
        kivo::fiber::start(loop.context, [this, &loop] { sender(loop); });
        ++loop.senders;
      } catch (const kivo::fiber::NoRoom& e) {
        if (loop.senders == 0)
          throw kivo_core::DependencyUnavailableException(
              "This server cannot deliver callbacks now; retry later", e.what());
        if (!no_room_logged_)
          logger()->warn("Callback delivery runs short of senders: {}", e.what());
        no_room_logged_ = true;
        return;
      }
    }
  }

  // Queued jobs admitted while there is room, the callers running the fewest first. Under the
  // lock.
  void admit() {
    bool admitted = false;
    while (running_ < MAX_RUNNING_DELIVERIES && queued_ > 0) {
      auto pick = queue_.end();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        const std::size_t running = count(running_by_caller_, it->first);
        if (running < CALLER_RUNNING_SHARE &&
            (pick == queue_.end() || running < count(running_by_caller_, pick->first)))
          pick = it;
      }
      if (pick == queue_.end()) break;  // every queued caller holds its share
      admitted = true;
      std::shared_ptr<Job> job = std::move(pick->second.front());
      pick->second.pop_front();
      if (pick->second.empty()) queue_.erase(pick);
      --queued_;
      ++running_;
      ++running_by_caller_[job->caller];
      job->deadline = Clock::now() + job->settings.delivery_time_limit;
      job->results.resize(job->urls.size());
      if (job->urls.empty()) finish(job);
      while (job->started < std::min(job->urls.size(), MAX_PARALLEL_SENDS)) start_next(job);
    }
    if (admitted) changed.notify_all();  // room for a waiting worker's next task
  }

  void start_next(const std::shared_ptr<Job>& job) {
    const std::string& url = job->urls[job->started];
    Send send{job, job->started++, receiver_of(url), callback_url_in_log(url), 0, {}};
    ready_[job->caller][send.receiver].push_back(std::move(send));
  }

  static std::size_t count(const std::map<std::string, std::size_t>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
  }

  // The next send with a turn: the caller holding the fewest attempts below its share, then its
  // receiver holding the fewest below its share. Under the lock.
  std::optional<Send> pick() {
    if (attempts_ >= MAX_ATTEMPTS_IN_FLIGHT) return std::nullopt;
    std::deque<Send>* best = nullptr;
    std::size_t best_caller = 0, best_receiver = 0;
    for (auto& [caller, receivers] : ready_) {
      const std::size_t c = count(held_by_caller_, caller);
      if (c >= CALLER_SHARE) continue;
      for (auto& [receiver, sends] : receivers) {
        const std::size_t r = count(held_by_receiver_, receiver);
        if (r >= RECEIVER_SHARE) continue;
        if (!best || c < best_caller || (c == best_caller && r < best_receiver)) {
          best = &sends;
          best_caller = c;
          best_receiver = r;
        }
      }
    }
    if (!best) return std::nullopt;
    Send send = std::move(best->front());
    best->pop_front();
    if (best->empty()) {
      auto& receivers = ready_[send.job->caller];
      receivers.erase(send.receiver);
      if (receivers.empty()) ready_.erase(send.job->caller);
    }
    return send;
  }

  // Sends whose wait is over back to the ready ones, and with `stopped`, those of stopped jobs
  // too, whenever due. Under the lock.
  void move_due(bool stopped) {
    const auto now = Clock::now();
    for (auto it = timetable_.begin(); it != timetable_.end();) {
      const bool due = it->first <= now;
      if (!due && !stopped) break;  // the rest are later
      if (due || it->second.job->stopped()) {
        Send send = std::move(it->second);
        ready_[send.job->caller][send.receiver].push_back(std::move(send));
        it = timetable_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::optional<Clock::time_point> next_due() const {
    if (timetable_.empty()) return std::nullopt;
    return timetable_.begin()->first;
  }

  void end_send(Send& send, Delivery delivery) {
    Job& job = *send.job;
    job.results[send.index] = std::move(delivery);
    ++job.ended;
    if (job.started < job.urls.size() && !job.stopped()) {
      start_next(send.job);
    } else {
      // A stopped job's remaining URLs end unattempted.
      while (job.started < job.urls.size()) {
        const std::size_t i = job.started++;
        logger()->error("Callback to {} abandoned at shutdown after 0 attempts",
                        callback_url_in_log(job.urls[i]));
        job.results[i] = {Outcome::failed, "abandoned at shutdown"};
        ++job.ended;
      }
    }
    if (job.ended == job.urls.size()) finish(send.job);
  }

  void finish(const std::shared_ptr<Job>& job) {
    job->done = true;
    --running_;
    if (--running_by_caller_[job->caller] == 0) running_by_caller_.erase(job->caller);
    if (job->on_end) {
      // Its own lock may be taken: called without this one.
      auto on_end = std::move(job->on_end);
      const bool completed = !(job->stop_owner && job->stopped());
      ended_.push_back([on_end = std::move(on_end), completed] { on_end(completed); });
    }
    changed.notify_all();
    work_.notify_all();
  }

  // A queued job that shutdown gave up: every URL ends unattempted. Under the lock.
  void abandon_queued() {
    for (auto& [caller, jobs] : queue_) {
      for (auto& job : jobs) {
        if (!job->stopped()) continue;
        ++running_;
        ++running_by_caller_[job->caller];
        job->results.resize(job->urls.size());
        for (const auto& url : job->urls)
          logger()->error("Callback to {} abandoned at shutdown after 0 attempts",
                          callback_url_in_log(url));
        job->started = job->ended = job->urls.size();
        for (auto& r : job->results) r = {Outcome::failed, "abandoned at shutdown"};
        --queued_;
        finish(job);
      }
      std::erase_if(jobs, [](const auto& job) { return job->done; });
    }
    std::erase_if(queue_, [](const auto& entry) { return entry.second.empty(); });
  }

  // One attempt of `send`, outside the lock: the outcome, or nothing when it failed with
  // `send.error` set and may be retried.
  static std::optional<Delivery> attempt(Send& send) {
    const Job& job = *send.job;
    const auto left = std::max(
        std::chrono::milliseconds(1),
        std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - Clock::now()));
    ++send.made;
    try {
      kivo::request::CancelScope scope(job.stop);
      kivo::http::Request request;
      request.method = "POST";
      request.url = job.urls[send.index];
      request.headers = {{"Content-Type", "application/json"}};
      request.body = job.body;
      request.connect_timeout = std::min(millis(std::min(job.timeout, CONNECT_TIMEOUT)), left);
      request.timeout = std::min(millis(job.timeout), left);  // connect included
      request.follow_redirects = false;
      request.allowed_schemes = {"http", "https"};
      request.address_policy = job.settings.address_policy;
      kivo::http::Client client;  // nothing is reused between attempts
      // Only the status counts: a few KiB of the answer are read, then the connection closes.
      std::size_t read = 0;
      const auto response = client.download(request, [&read](std::string_view part) {
        read += part.size();
        return read < MAX_ANSWER_READ;
      });
      if (!delivery_policy().statuses(response.status)) {
        logger()->info("Successfully sent callback to {}", send.shown);
        return Delivery{Outcome::delivered, {}};
      }
      send.error = "HTTP status " + std::to_string(response.status);
    } catch (const kivo::http::HttpError& e) {
      if (is_final(e)) {
        logger()->error("Callback to {} refused: {}", send.shown, e.what());
        return Delivery{Outcome::refused, e.what()};
      }
      send.error = e.what();
    } catch (const std::invalid_argument& e) {
      logger()->error("Callback to {} refused: {}", send.shown, e.what());
      return Delivery{Outcome::refused, e.what()};
    } catch (const std::exception& e) {
      send.error = e.what();
    }
    return std::nullopt;
  }

  void give_up(Send& send, const std::string& why) {
    logger()->error("Callback to {} {} after {} attempts{}", send.shown, why, send.made,
                    send.error.empty() ? "" : ": " + send.error);
    end_send(send, {Outcome::failed, send.error.empty() ? why : send.error});
  }

  // What follows a failed attempt: the send ends, or waits for its next turn. Under the lock,
  // which the test hook for waits releases.
  void after_failure(std::unique_lock<std::mutex>& lock, Send send) {
    if (send.job->stopped()) return give_up(send, "abandoned at shutdown");
    const kivo::http::RetryPolicy& policy = delivery_policy();
    if (send.made >= policy.attempts) {
      logger()->error("Callback to {} failed after {} attempts: {}", send.shown, policy.attempts,
                      send.error);
      return end_send(send, {Outcome::failed, send.error});
    }
    const double delay =
        static_cast<double>(policy.backoff(send.made, nullptr, 0.5).count()) / 1000.0;
    if (Clock::now() + std::chrono::duration<double>(delay) >= send.job->deadline)
      return give_up(send, BOUND_PASSED);
    logger()->warn("Callback to {} failed (attempt {}/{}): {}. Retrying in {}s", send.shown,
                   send.made, policy.attempts, send.error, delay_text(delay));
    auto at = Clock::now() +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
    if (const auto& sleep = send.job->settings.sleep) {
      lock.unlock();
      sleep(std::chrono::duration<double>(delay));
      lock.lock();
      at = Clock::now();
    }
    timetable_.emplace(at, std::move(send));
  }

  // Takes the next send with a turn, waiting for one; nothing once the loop closes with no job
  // left. Under the lock.
  std::optional<Send> next_send(std::unique_lock<std::mutex>& lock, Loop& loop) {
    for (;;) {
      const bool abandoning = std::exchange(abandon_queued_, false);
      if (abandoning) abandon_queued();
      move_due(abandoning);
      admit();
      while (auto send = pick()) {
        // A stopped job's sends and those past the bound end without an attempt.
        if (send->job->stopped())
          give_up(*send, "abandoned at shutdown");
        else if (Clock::now() >= send->job->deadline)
          give_up(*send, BOUND_PASSED);
        else
          return send;
      }
      run_ended(lock);
      if (loop.closing) return std::nullopt;
      if (const auto due = next_due())
        work_.wait_until(lock, *due);
      else
        work_.wait(lock);
    }
  }

  // The end calls of finished jobs, made without the lock.
  void run_ended(std::unique_lock<std::mutex>& lock) {
    if (ended_.empty()) return;
    auto calls = std::exchange(ended_, {});
    lock.unlock();
    for (auto& call : calls) call();
    lock.lock();
  }

  void sender(Loop& loop) {
    std::unique_lock lock(mutex);
    while (auto send = next_send(lock, loop)) {
      ++attempts_;
      ++held_by_receiver_[send->receiver];
      ++held_by_caller_[send->job->caller];
      lock.unlock();
      std::optional<Delivery> outcome;
      try {
        outcome = attempt(*send);
      } catch (const std::exception& e) {
        logger()->error("Error in async callback execution for {}: {}", send->shown, e.what());
        outcome = Delivery{Outcome::failed, e.what()};
      }
      lock.lock();
      --attempts_;
      if (--held_by_receiver_[send->receiver] == 0) held_by_receiver_.erase(send->receiver);
      if (--held_by_caller_[send->job->caller] == 0) held_by_caller_.erase(send->job->caller);
      if (outcome)
        end_send(*send, std::move(*outcome));
      else
        after_failure(lock, std::move(*send));
      run_ended(lock);
      work_.notify_all();  // a turn is free
    }
    --loop.senders;
    changed.notify_all();
  }

  kivo::fiber::CondVar work_;  // a send may have a turn
  std::unique_ptr<Loop> loop_;
  unsigned loop_fork_ = 0;
  std::shared_ptr<kivo::fiber::CancelFlag> stop_ = std::make_shared<kivo::fiber::CancelFlag>();
  bool gave_up_ = false;
  bool abandon_queued_ = false;  // a give-up left queued jobs to end
  bool no_room_logged_ = false;
  std::map<std::string, std::deque<std::shared_ptr<Job>>> queue_;  // by caller
  std::size_t queued_ = 0;
  struct Reserved {
    std::string caller;
    std::size_t count = 0;
  };
  std::map<const void*, Reserved> reservations_;  // by request
  std::size_t reserved_ = 0;
  std::map<std::string, std::size_t> reserved_by_caller_;
  std::size_t running_ = 0;
  std::map<std::string, std::size_t> running_by_caller_;
  std::map<std::string, std::map<std::string, std::deque<Send>>> ready_;  // caller, receiver
  std::multimap<Clock::time_point, Send> timetable_;
  std::size_t attempts_ = 0;
  std::map<std::string, std::size_t> held_by_receiver_;
  std::map<std::string, std::size_t> held_by_caller_;
  std::vector<std::function<void()>> ended_;
};

// Never destroyed, so a delivery still running at exit may use it.
Engine& engine() {
  static Engine* instance = new Engine;
  return *instance;
}

// The caller a request was made for, as deliveries share their turns: a digest of its key.
std::string current_caller() {
  const kivo::request::Context* context = kivo::request::current();
  if (context == nullptr || !context->caller) return {};
  return context->caller->digest().substr(0, 16);
}

std::shared_ptr<Job> make_job(std::vector<std::string> urls, const json::object& payload,
                              double timeout, std::string caller) {
  auto job = std::make_shared<Job>();
  job->urls = std::move(urls);
  job->body = kivo::json_text::compact(payload);
  job->timeout = timeout;
  job->caller = std::move(caller);
  job->settings = callback_settings();
  return job;
}

// At exit (a process that ends without finish_background_deliveries), running deliveries get
// the same bounded wait before the objects they use are destroyed; after a give-up, only the
// short wait for the abandoned ones to unwind.
struct WaitAtExit {
  ~WaitAtExit() {
    bool gave_up = false;
    {
      std::lock_guard lock(engine().mutex);
      gave_up = engine().gave_up();
    }
    finish_background_deliveries(gave_up ? std::chrono::milliseconds(UNWIND_WAIT)
                                         : std::chrono::milliseconds(SHUTDOWN_DELIVERY_WAIT));
  }
};

// Hands a delivery to the engine, to run after the caller has its answer; false when it was not
// taken (Room::postpone).
bool start_detached(std::vector<std::string> urls, const json::object& payload, double timeout,
                    std::string caller, std::function<void(bool)> on_end, Room room,
                    const void* request = nullptr) {
  logger();  // the logger registry is made first, so it is destroyed after the wait
  static WaitAtExit wait_at_exit;
  auto job = make_job(std::move(urls), payload, timeout, std::move(caller));
  job->on_end = std::move(on_end);
  return engine().submit(job, room, request);
}

}  // namespace

bool _send_callback_sync(const std::string& url, const json::object& payload, double timeout) {
  const json::array outcomes = _deliver_callbacks({url}, payload, timeout);
  return outcomes.at(0).at("outcome") == "delivered";
}

json::array _deliver_callbacks(const std::vector<std::string>& urls, const json::object& payload,
                               double timeout) {
  json::array out;
  auto job = make_job(urls, payload, timeout, current_caller());
  // The calling fiber's flag stops it; it is waited for, so the flag outlives it.
  job->stop = kivo::request::current_cancel_flag();
  std::vector<Delivery> results(urls.size());
  try {
    engine().submit(job, Room::any);
    engine().wait(job);
    results = job->results;
  } catch (const std::exception& e) {
    logger()->error("Error processing async callbacks: {}", e.what());
    for (auto& r : results) r.error = e.what();
  }
  static constexpr const char* NAMES[] = {"delivered", "refused", "failed"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    json::object o{{"url", url_for_error(urls[i])},
                   {"outcome", NAMES[static_cast<int>(results[i].outcome)]}};
    if (!results[i].error.empty()) o["error"] = results[i].error;
    out.push_back(std::move(o));
  }
  return out;
}

void _process_callbacks_sync(const json::value& callback_urls, const json::value& result,
                             double timeout) {
  try {
    const auto urls = _parse_callback_urls(callback_urls);
    if (!urls.empty()) _deliver_callbacks(urls, _prepare_callback_payload(result), timeout);
  } catch (const std::exception& e) {
    logger()->error("Error processing sync callbacks: {}", e.what());
  }
}

// ---- background delivery ------------------------------------------------------------------

namespace {

// The current queue when the delivery task is known here and a worker answers.
std::shared_ptr<kivo::taskq::TaskQueue> queue_with_worker() {
  try {
    if (!kivo::taskq::TaskRegistry::global().lookup(std::string(DELIVER_CALLBACKS_TASK_NAME)))
      return nullptr;
    auto queue = kivo::taskq::current_queue();
    if (dynamic_cast<kivo::taskq::InlineTaskQueue*>(queue.get()) != nullptr) return nullptr;
    return kivo::background_task::is_worker_available(*queue) ? queue : nullptr;
  } catch (const std::exception&) {
    return nullptr;  // no queue set
  }
}

}  // namespace

void deliver_in_background(const json::value& callback_urls, const json::value& result,
                           double timeout) {
  std::vector<std::string> urls;
  json::object payload;
  try {
    urls = _parse_callback_urls(callback_urls);
    if (urls.empty()) return;
    payload = _prepare_callback_payload(result);
  } catch (const std::exception& e) {
    logger()->error("Error processing callbacks: {}", e.what());
    return;
  }
  const std::string caller = current_caller();
  if (auto queue = queue_with_worker()) {
    try {
      queue->delay(kivo::taskq::Task(std::string(DELIVER_CALLBACKS_TASK_NAME)),
                   {json::array(urls.begin(), urls.end()), payload, timeout, json::string(caller)});
      return;
    } catch (const std::exception& e) {
      logger()->warn("Cannot queue callback delivery, delivering here: {}", e.what());
    }
  }
  // Past the bound of waiting deliveries, or the caller's share, this refuses the request (503)
  // unless the request kept room for it; nothing else throws.
  start_detached(std::move(urls), payload, timeout, caller, nullptr, Room::refuse,
                 kivo::request::current());
}

namespace {
bool names_urls(const json::value& v) {
  if (v.is_null()) return false;
  if (v.is_array()) return !v.get_array().empty();
  if (v.is_string()) return !v.get_string().empty();
  return true;
}
}  // namespace

DeliveryRoom::DeliveryRoom(const json::value& callback_urls) {
  if (names_urls(callback_urls)) take();
}

DeliveryRoom::DeliveryRoom(const std::optional<std::vector<std::string>>& callback_urls) {
  if (callback_urls && !callback_urls->empty()) take();
}

void DeliveryRoom::take() {
  const void* request = kivo::request::current();
  if (request == nullptr) return;
  engine().reserve(request, current_caller());
  request_ = request;
}

DeliveryRoom::~DeliveryRoom() {
  if (request_ != nullptr) engine().release(request_);
}

namespace {
// Seconds a worker puts off a delivery task put off `before` times already.
double postpone_delay(int before) {
  const double delay = DEFAULT_BASE_DELAY * static_cast<double>(1 << std::clamp(before, 0, 16));
  return std::min(delay, static_cast<double>(MAX_POSTPONE.count()));
}
}  // namespace

void register_deliver_callbacks_task() {
  kivo::taskq::TaskOptions options;
  options.name = std::string(DELIVER_CALLBACKS_TASK_NAME);
  options.queue = std::string(CALLBACK_QUEUE);
  options.max_retries = 0;  // each URL has its own attempts
  // The run ends when its delivery has ended (bound by DELIVERY_TIME_LIMIT), which acknowledges
  // its message: a worker lost meanwhile leaves it to another. The body itself only waits for
  // room among the queued deliveries, which the first delivery to end makes.
  options.acks_late = true;
  options.soft_time_limit = static_cast<double>(DELIVERY_TIME_LIMIT.count() + 5);
  options.time_limit = static_cast<double>(DELIVERY_TIME_LIMIT.count() + 20);
  kivo::taskq::register_task(
      options, [](kivo::taskq::TaskContext& context, const json::array& args, const json::object&) {
        auto urls = _parse_callback_urls(args.at(0));
        const json::object& payload = args.at(1).as_object();
        const double timeout = args.size() > 2 ? args.at(2).to_number<double>() : DEFAULT_TIMEOUT;
        const json::string* caller = args.size() > 3 ? args.at(3).if_string() : nullptr;
        if (urls.empty()) return json::value(nullptr);
        if (auto done = context.defer()) {
          const bool taken = start_detached(
              std::move(urls), payload, timeout, caller ? std::string(*caller) : "",
              [done = std::move(done)](bool completed) {
                if (completed) done();
              },
              Room::postpone);
          // Its caller holds its share: the message goes back to the broker, acknowledged in the
          // same step, and this worker reads on.
          if (!taken) throw kivo::taskq::RetryRequest{postpone_delay(context.retries())};
        } else {
          _deliver_callbacks(urls, payload, timeout);  // a run that cannot end later
        }
        return json::value(nullptr);
      });
}

bool finish_background_deliveries(std::chrono::milliseconds bound) {
  Engine& e = engine();
  std::unique_lock lock(e.mutex);
  const bool finished = e.changed.wait_for(lock, bound, [&e] { return e.active() == 0; });
  std::size_t left = 0;
  if (!finished) {
    left = e.active();
    e.give_up();
    // Their attempts and waits end at once; what they log comes before the line below.
    e.changed.wait_for(lock, UNWIND_WAIT, [&e] { return e.active() == 0; });
  }
  e.close_loop(lock, e.active() == 0);
  if (!finished)
    logger()->warn("Gave up on {} callback deliveries still running at shutdown", left);
  return finished;
}

// ---- store ------------------------------------------------------------------------------

std::string _generate_callback_cache_key(const std::string& cache_key) {
  return "CALLBACK_URLS:" + cache_key;
}

namespace {
std::vector<std::string> parse_stored(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return {};
  return _parse_callback_urls(json::string(*raw));
}
}  // namespace

void save_callback_urls(kivo_core::CacheService& cache_service, const std::string& cache_key,
                        const std::vector<std::string>& urls,
                        std::optional<long long> ttl_seconds) {
  if (urls.empty()) {
    logger()->debug("No URLs provided to save");
    return;
  }
  try {
    std::size_t stored = 0;
    cache_service.update(
        _generate_callback_cache_key(cache_key),
        [&urls, &stored](const std::optional<std::string>& current) -> std::optional<std::string> {
          const std::vector<std::string> merged = parse_stored(current);
          std::set<std::string> seen;
          std::vector<std::string> unique;
          for (const std::vector<std::string>* list : {&merged, &urls})
            for (const auto& u : *list)
              if (seen.insert(u).second) unique.push_back(u);
          json::array out;
          for (auto& u : unique) out.emplace_back(u);
          stored = unique.size();
          return write_ascii_json(out);
        },
        ttl_seconds);
    logger()->info("Successfully saved {} callback URLs to cache", stored);
  } catch (const std::exception& e) {
    logger()->error("Failed to save callback URLs to cache: {}", e.what());
  }
}

namespace {
// The list that `read` gives back; the empty list, logged, when reading or parsing fails.
template <class Read>
std::vector<std::string> read_urls(Read&& read) {
  try {
    auto urls = parse_stored(read());
    logger()->debug("Retrieved {} callback URLs from cache", urls.size());
    return urls;
  } catch (const std::exception& e) {
    logger()->error("Failed to retrieve callback URLs from cache: {}", e.what());
    return {};
  }
}
}  // namespace

std::vector<std::string> get_callback_urls(kivo_core::CacheService& cache_service,
                                           const std::string& cache_key) {
  return read_urls([&] { return cache_service.get(_generate_callback_cache_key(cache_key)); });
}

void delete_callback_urls(kivo_core::CacheService& cache_service, const std::string& cache_key) {
  cache_service.delete_(_generate_callback_cache_key(cache_key));
  logger()->info("Successfully deleted callback URLs from cache");
}

std::vector<std::string> take_callback_urls(kivo_core::CacheService& cache_service,
                                            const std::string& cache_key) {
  return read_urls([&] { return cache_service.take(_generate_callback_cache_key(cache_key)); });
}

}  // namespace kivo::common::callback
