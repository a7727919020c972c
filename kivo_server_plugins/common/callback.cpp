#include "kivo_server_plugins/common/callback.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "kivo_server_plugins/background_task/utils.h"
#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/http_url.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/fiber/run.h"
#include "platform/http_client/client.h"
#include "platform/json_text/writer.h"
#include "platform/kivo_core/config.h"
#include "platform/log/logger.h"
#include "platform/record/types.h"
#include "platform/taskq/queue.h"

namespace kivo::common::callback {

namespace json = boost::json;

namespace {

// After shutdown gave up on deliveries, how long their threads get to unwind (their attempts
// and waits end at once), and the wait at exit after such a give-up.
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

// The thread that runs this process's background deliveries as fibers; their waits
// (connections, back-off, a turn for an attempt) suspend them, so it serves them all.
struct Loop {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
  std::thread thread{[this] {
    pthread_setname_np(pthread_self(), "kivo-callbacks");
    context.run();
  }};
};

// Background deliveries of this process; never destroyed, so a delivery still running at exit
// may use it.
struct Background {
  std::mutex mutex;
  kivo::fiber::CondVar changed;  // a delivery ended, or deliveries were given up; a retry
                                 // waiting in a request's fiber suspends it
  std::size_t running = 0;       // guarded by mutex
  // What the running deliveries stop on; cancelled when shutdown gives up on them, then
  // replaced for later ones. Guarded by mutex.
  std::shared_ptr<kivo::fiber::CancelFlag> stop = std::make_shared<kivo::fiber::CancelFlag>();
  bool gave_up = false;  // guarded by mutex; a shutdown wait gave up on deliveries
  // Started with the first delivery, stopped and joined when shutdown ends the deliveries.
  // Guarded by mutex.
  std::unique_ptr<Loop> loop;
  unsigned loop_fork = 0;  // the fork generation it was started in
  // Attempts in flight, in all and by receiver, and the receivers waiting for a turn (with
  // how many attempts each). Guarded by mutex.
  kivo::fiber::CondVar freed;  // an attempt ended, a waiter left, or deliveries were given up
  std::size_t attempts = 0;
  std::map<std::string, std::size_t> held;
  std::map<std::string, std::size_t> waiting;
};

// The running delivery loop; started when there is none in this process.
Loop& delivery_loop(Background& b) {
  // After fork() the parent's thread is not in this process: its loop can be neither joined
  // nor destroyed here.
  if (b.loop && b.loop_fork != kivo::fiber::fork_generation()) static_cast<void>(b.loop.release());
  if (!b.loop) {
    b.loop = std::make_unique<Loop>();
    b.loop_fork = kivo::fiber::fork_generation();
  }
  return *b.loop;
}

Background& background() {
  static Background* instance = new Background;
  return *instance;
}

bool stopped() { return kivo::fiber::current_request_cancelled(); }

// Waits `delay` between attempts, or less when the delivery is stopped meanwhile (the wait at
// shutdown wakes every waiter when it gives up).
void wait_before_retry(const CallbackSettings& settings, double delay) {
  if (settings.sleep) {
    settings.sleep(std::chrono::duration<double>(delay));
    return;
  }
  auto& b = background();
  std::unique_lock lock(b.mutex);
  b.changed.wait_for(lock, std::chrono::duration<double>(delay), stopped);
}

// What shares the attempts in flight: the scheme, host and port a URL posts to.
std::string receiver_of(const std::string& url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return url;
  std::string host = parsed->host();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::string(parsed->scheme()) + "://" + host + ":" + std::string(parsed->port());
}

std::size_t held_by(const Background& b, const std::string& receiver) {
  const auto it = b.held.find(receiver);
  return it == b.held.end() ? 0 : it->second;
}

// A free slot goes to a receiver below its share, the receivers holding the fewest first, so a
// receiver that never answers leaves the others their turns.
bool may_take(const Background& b, const std::string& receiver) {
  if (b.attempts >= MAX_ATTEMPTS_IN_FLIGHT) return false;
  const std::size_t mine = held_by(b, receiver);
  if (mine >= RECEIVER_SHARE) return false;
  std::size_t ahead = 0;
  for (const auto& entry : b.waiting)
    if (entry.first != receiver && held_by(b, entry.first) < mine) ++ahead;
  return ahead < MAX_ATTEMPTS_IN_FLIGHT - b.attempts;
}

// One attempt's slot: waits for a turn until `deadline` or a stop; held() tells whether it got
// one, which it gives back when destroyed.
class AttemptSlot {
 public:
  AttemptSlot(std::string receiver, Clock::time_point deadline) : receiver_(std::move(receiver)) {
    auto& b = background();
    std::unique_lock lock(b.mutex);
    ++b.waiting[receiver_];
    held_ = b.freed.wait_until(lock, deadline, [&] {
      return stopped() || may_take(b, receiver_);
    }) && !stopped();
    if (--b.waiting[receiver_] == 0) b.waiting.erase(receiver_);
    if (held_) {
      ++b.attempts;
      ++b.held[receiver_];
    } else {
      b.freed.notify_all();  // a receiver ahead of others left
    }
  }
  ~AttemptSlot() {
    if (!held_) return;
    auto& b = background();
    std::lock_guard lock(b.mutex);
    --b.attempts;
    if (--b.held[receiver_] == 0) b.held.erase(receiver_);
    b.freed.notify_all();
  }
  AttemptSlot(const AttemptSlot&) = delete;
  AttemptSlot& operator=(const AttemptSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::string receiver_;
  bool held_ = false;
};

bool is_final(const kivo::http::HttpError& e) {
  return e.kind() == kivo::http::HttpError::Kind::refused_address ||
         e.kind() == kivo::http::HttpError::Kind::bad_url;
}

enum class Outcome { delivered, refused, failed };

struct Delivery {
  Outcome outcome = Outcome::failed;
  std::string error;
};

}  // namespace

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

namespace {

// One URL's attempts, all ending by `deadline`; none starts, and no wait goes on, once the
// calling thread's delivery is stopped.
Delivery send_one(const std::string& url, const json::object& payload, double timeout,
                  Clock::time_point deadline) {
  const CallbackSettings settings = callback_settings();
  const std::string shown = url_for_log(url);
  const std::string receiver = receiver_of(url);
  std::string error;  // of the last attempt
  int made = 0;
  const auto give_up = [&](const std::string& why) -> Delivery {
    logger()->error("Callback to {} {} after {} attempts{}", shown, why, made,
                    error.empty() ? "" : ": " + error);
    return {Outcome::failed, error.empty() ? why : error};
  };
  const std::string bound_passed = "given up at the delivery's time bound";
  for (;;) {
    if (stopped()) return give_up("abandoned at shutdown");
    if (Clock::now() >= deadline) return give_up(bound_passed);
    {
      // Held for the attempt alone: the wait before a retry leaves it to others.
      const AttemptSlot slot(receiver, deadline);
      if (!slot.held()) continue;  // stopped or past the bound: seen above
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) continue;
      ++made;
      try {
        kivo::http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = kivo::json_text::compact(payload);
        request.connect_timeout = std::min(millis(std::min(timeout, CONNECT_TIMEOUT)), left);
        request.timeout = std::min(millis(timeout), left);  // connect included
        request.follow_redirects = false;
        request.allowed_schemes = {"http", "https"};
        request.address_policy = settings.address_policy;
        kivo::http::Client client;  // nothing is reused between attempts
        const auto response = client.send(request);
        if (response.status < 400) {
          logger()->info("Successfully sent callback to {}", shown);
          return {Outcome::delivered, {}};
        }
        error = "HTTP status " + std::to_string(response.status);
      } catch (const kivo::http::HttpError& e) {
        if (is_final(e)) {
          logger()->error("Callback to {} refused: {}", shown, e.what());
          return {Outcome::refused, e.what()};
        }
        error = e.what();
        if (e.kind() == kivo::http::HttpError::Kind::cancelled) continue;  // stopped meanwhile
      } catch (const std::invalid_argument& e) {
        logger()->error("Callback to {} refused: {}", shown, e.what());
        return {Outcome::refused, e.what()};
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (made == DEFAULT_MAX_RETRIES) {
      logger()->error("Callback to {} failed after {} attempts: {}", shown, DEFAULT_MAX_RETRIES,
                      error);
      return {Outcome::failed, error};
    }
    const double delay = DEFAULT_BASE_DELAY * static_cast<double>(1 << (made - 1));
    if (Clock::now() + std::chrono::duration<double>(delay) >= deadline)
      return give_up(bound_passed);
    logger()->warn("Callback to {} failed (attempt {}/{}): {}. Retrying in {}s", shown, made,
                   DEFAULT_MAX_RETRIES, error, delay_text(delay));
    wait_before_retry(settings, delay);  // a stop is seen above
  }
}

// Runs `fn` `count` times side by side, each in a fiber of its own beside the calling one (on a
// loop of the calling thread outside fibers), and returns once all have ended. Their waits
// (connections, back-off) suspend them, so one thread serves them all.
void side_by_side(std::size_t count, const std::function<void()>& fn) {
  if (count == 0) return;
  if (!kivo::fiber::in_fiber()) return kivo::fiber::run([&] { side_by_side(count, fn); });
  std::mutex mutex;
  kivo::fiber::CondVar ended;
  std::size_t left = count - 1;  // guarded by mutex
  for (std::size_t i = 1; i < count; ++i) {
    kivo::fiber::start(*kivo::fiber::current_context(), [&] {
      fn();
      std::lock_guard lock(mutex);  // notified under the lock: the waiter owns both
      --left;
      ended.notify_all();
    });
  }
  fn();
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return left == 0; });
}

json::object outcome_json(const std::string& url, const Delivery& d) {
  static constexpr const char* NAMES[] = {"delivered", "refused", "failed"};
  json::object out{{"url", url_for_error(url)}, {"outcome", NAMES[static_cast<int>(d.outcome)]}};
  if (!d.error.empty()) out["error"] = d.error;
  return out;
}

}  // namespace

bool _send_callback_sync(const std::string& url, const json::object& payload, double timeout) {
  return send_one(url, payload, timeout, Clock::now() + callback_settings().delivery_time_limit)
             .outcome == Outcome::delivered;
}

json::array _deliver_callbacks(const std::vector<std::string>& urls, const json::object& payload,
                               double timeout) {
  const Clock::time_point deadline = Clock::now() + callback_settings().delivery_time_limit;
  const kivo::fiber::CancelFlag* stop = kivo::fiber::current_cancel_flag();
  std::vector<Delivery> results(urls.size());
  // Each sender takes the next URL until none is left, so one URL that never answers holds
  // up no other.
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    kivo::fiber::CancelScope scope(stop);
    for (std::size_t i = next++; i < urls.size(); i = next++) {
      try {
        results[i] = send_one(urls[i], payload, timeout, deadline);
      } catch (const std::exception& e) {
        logger()->error("Error in async callback execution for {}: {}", url_for_log(urls[i]),
                        e.what());
        results[i].error = e.what();
      }
    }
  };
  side_by_side(std::min(urls.size(), MAX_PARALLEL_SENDS), drain);
  json::array out;
  for (std::size_t i = 0; i < urls.size(); ++i) out.push_back(outcome_json(urls[i], results[i]));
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

// At exit (a process that ends without finish_background_deliveries), running deliveries get
// the same bounded wait before the objects they use are destroyed; after a give-up, only the
// short wait for the abandoned ones to unwind.
struct WaitAtExit {
  ~WaitAtExit() {
    bool gave_up = false;
    {
      std::lock_guard lock(background().mutex);
      gave_up = background().gave_up;
    }
    finish_background_deliveries(gave_up ? std::chrono::milliseconds(UNWIND_WAIT)
                                         : std::chrono::milliseconds(SHUTDOWN_DELIVERY_WAIT));
  }
};

// Starts the delivery on this process's loop. With `wait_for_room`, waits first while
// MAX_HANDED_OVER deliveries are running.
void start_detached(std::vector<std::string> urls, json::object payload, double timeout,
                    bool wait_for_room = false) {
  logger();  // the logger registry is made first, so it is destroyed after the wait
  static WaitAtExit wait_at_exit;
  auto& b = background();
  auto done = [&b] {
    std::lock_guard lock(b.mutex);
    --b.running;
    b.changed.notify_all();
  };
  try {
    std::unique_lock lock(b.mutex);
    if (wait_for_room) b.changed.wait(lock, [&b] { return b.running < MAX_HANDED_OVER; });
    Loop& loop = delivery_loop(b);
    auto deliver = [urls = std::move(urls), payload = std::move(payload), timeout, stop = b.stop,
                    done] {
      try {
        kivo::fiber::CancelScope scope(stop.get());
        _deliver_callbacks(urls, payload, timeout);
      } catch (const std::exception& e) {
        logger()->error("Error processing async callbacks: {}", e.what());
      }
      done();
    };
    // Started under the lock, so a shutdown that stops the loop counts it.
    kivo::fiber::start(loop.context, std::move(deliver));
    ++b.running;
  } catch (const std::exception& e) {
    logger()->error("Cannot start callback delivery: {}", e.what());
  }
}

}  // namespace

void deliver_in_background(const json::value& callback_urls, const json::value& result,
                           double timeout) {
  try {
    auto urls = _parse_callback_urls(callback_urls);
    if (urls.empty()) return;
    json::object payload = _prepare_callback_payload(result);
    if (auto queue = queue_with_worker()) {
      try {
        queue->delay(kivo::taskq::Task(std::string(DELIVER_CALLBACKS_TASK_NAME)),
                     {json::array(urls.begin(), urls.end()), payload, timeout});
        return;
      } catch (const std::exception& e) {
        logger()->warn("Cannot queue callback delivery, delivering here: {}", e.what());
      }
    }
    start_detached(std::move(urls), std::move(payload), timeout);
  } catch (const std::exception& e) {
    logger()->error("Error processing callbacks: {}", e.what());
  }
}

void register_deliver_callbacks_task() {
  kivo::taskq::TaskOptions options;
  options.name = std::string(DELIVER_CALLBACKS_TASK_NAME);
  options.queue = std::string(CALLBACK_QUEUE);
  options.max_retries = 0;  // each URL has its own attempts
  // A wait for room ends with the first delivery that ends, which is bound by
  // DELIVERY_TIME_LIMIT; the limits only back that up.
  options.soft_time_limit = static_cast<double>(DELIVERY_TIME_LIMIT.count() + 5);
  options.time_limit = static_cast<double>(DELIVERY_TIME_LIMIT.count() + 20);
  kivo::taskq::register_task(
      options, [](kivo::taskq::TaskContext&, const json::array& args, const json::object&) {
        const auto urls = _parse_callback_urls(args.at(0));
        const json::object& payload = args.at(1).as_object();
        const double timeout = args.size() > 2 ? args.at(2).to_number<double>() : DEFAULT_TIMEOUT;
        // Handed to this process's delivery loop, so the next message is read at once.
        if (!urls.empty()) start_detached(urls, payload, timeout, /*wait_for_room=*/true);
        return json::value(nullptr);
      });
}

bool finish_background_deliveries(std::chrono::milliseconds bound) {
  auto& b = background();
  std::unique_lock lock(b.mutex);
  const bool finished = b.changed.wait_for(lock, bound, [&b] { return b.running == 0; });
  std::size_t left = 0;
  if (!finished) {
    left = b.running;
    b.stop->cancel();
    b.stop = std::make_shared<kivo::fiber::CancelFlag>();
    b.gave_up = true;
    b.changed.notify_all();
    b.freed.notify_all();
    // Their attempts and waits end at once; what they log comes before the line below.
    b.changed.wait_for(lock, UNWIND_WAIT, [&b] { return b.running == 0; });
  }
  std::unique_ptr<Loop> loop;
  if (b.loop && b.loop_fork == kivo::fiber::fork_generation()) loop = std::move(b.loop);
  const bool unwound = b.running == 0;
  lock.unlock();
  if (loop) {
    loop->work.reset();
    loop->context.stop();
    loop->thread.join();
    // Fibers that did not unwind stay suspended on it: it is kept for them.
    if (!unwound) static_cast<void>(loop.release());
  }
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
