#pragma once
// Delivery of background results to caller callback URLs, and the store of those URLs.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/settings.h"

#include "kivo_server_plugins/common/http_url.h"
#include "platform/http_client/address_policy.h"
#include "platform/kivo_core/cache.h"

namespace kivo_core {
class ConfigService;
}

namespace kivo::common::callback {

inline constexpr double DEFAULT_TIMEOUT = 5;   // seconds, per callback attempt, connect included
inline constexpr double CONNECT_TIMEOUT = 3;   // seconds, at most, to connect per attempt
inline constexpr int DEFAULT_MAX_RETRIES = 5;  // attempts per URL in all
inline constexpr double DEFAULT_BASE_DELAY = 0.5;  // seconds; doubled after each failed attempt
// Callback URLs one request may name; more are refused with 422.
inline constexpr std::size_t MAX_CALLBACK_URLS = 20;
// URLs of one result posted to at the same time; a longer list (a stored list that several
// callers filled) is served in turns.
inline constexpr std::size_t MAX_PARALLEL_SENDS = MAX_CALLBACK_URLS;
// Attempts in flight at once in one process, and the shares of them that one receiver (the
// scheme, host and port a URL posts to) and one caller may hold; the callers, then the
// receivers, holding the fewest get the next free turn. The waits between attempts hold none.
inline constexpr std::size_t MAX_ATTEMPTS_IN_FLIGHT = 100;
inline constexpr std::size_t RECEIVER_SHARE = MAX_PARALLEL_SENDS;
inline constexpr std::size_t CALLER_SHARE = MAX_ATTEMPTS_IN_FLIGHT * 3 / 4;
// Deliveries running at once in one process (their time bound counts from their start), and
// the share of them one caller may hold; the callers running the fewest start next.
inline constexpr std::size_t MAX_RUNNING_DELIVERIES = 1000;
inline constexpr std::size_t CALLER_RUNNING_SHARE = MAX_RUNNING_DELIVERIES * 3 / 4;
// Deliveries waiting to start, kept as records: past it a request's delivery is refused (503)
// and a worker reads no further delivery task until one starts. One caller may hold a share of
// them: past it its request's delivery is refused, and a worker hands its delivery task back to
// the broker for later, reading on.
inline constexpr std::size_t MAX_QUEUED_DELIVERIES = 10000;
inline constexpr std::size_t CALLER_QUEUED_SHARE = MAX_QUEUED_DELIVERIES * 3 / 4;
// The longest a worker puts off a delivery task of a caller holding its share; the first waits
// are shorter, doubling each time the same task is put off.
inline constexpr std::chrono::seconds MAX_POSTPONE{20};
// What a delivery reads of a receiver's answer, beyond its status and headers, before it closes.
inline constexpr std::size_t MAX_ANSWER_READ = 4096;
// Bound of the whole delivery of one result: no attempt runs past it.
inline constexpr std::chrono::seconds DELIVERY_TIME_LIMIT{40};
// How long shutdown waits for background deliveries before it gives up on them.
inline constexpr std::chrono::seconds SHUTDOWN_DELIVERY_WAIT{20};
// The task that delivers callbacks on a worker, and its queue: deliveries wait on peers that
// callers name, so they run on worker processes of their own, apart from the other tasks.
inline constexpr std::string_view DELIVER_CALLBACKS_TASK_NAME = "deliver_callbacks";
inline constexpr std::string_view CALLBACK_QUEUE = "callbacks";

inline constexpr std::string_view CALLBACK_URL_CACHE_KEY_FORMAT = "CALLBACK_URLS:{cache_key}";

// Process-wide delivery settings, set once at start-up.
inline constexpr Setting REFUSE_PRIVATE_ADDRESSES{
    "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES", "true",
    "refuse callback URLs whose host is a loopback, private or reserved address",
    setting_form::boolean};

struct CallbackSettings {
  // Callback URLs come from callers. Unless KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES is "false",
  // a private, loopback or link-local peer is refused, checked on the address connected to.
  kivo::http::AddressPolicy address_policy = kivo::http::AddressPolicy::refuse_private;
  // How the waits between attempts are spent; unset: the calling thread sleeps.
  std::function<void(std::chrono::duration<double>)> sleep;
  // Bound of the whole delivery of one result.
  std::chrono::milliseconds delivery_time_limit = DELIVERY_TIME_LIMIT;

  // From the environment and the .env file.
  static CallbackSettings from_env();
  static CallbackSettings from_config(const kivo_core::ConfigService& config);
};

// The settings used by every delivery; from_env() until set_callback_settings is called.
CallbackSettings callback_settings();
void set_callback_settings(CallbackSettings settings);

// A callback URL as delivery log lines show it: the scheme, host and port it posts to and a
// short digest of the whole URL, never its path or query (webhook receivers often carry their
// secret there).
std::string callback_url_in_log(const std::string& url);

// Refuses (kivo::record::ValueError) what a callback URL shows by itself: what check_http_url
// refuses and, unless the
// settings allow internal peers, a host that is `localhost` or a literal loopback, private or
// link-local address. Names that resolve there are refused when connecting.
void check_callback_url(std::string_view url);
// Field validator for a request's `callback_urls` (null or a list of texts): at most
// MAX_CALLBACK_URLS, each passing check_callback_url.
void validate_callback_urls(boost::json::value& callback_urls);

// The builder of a request's `callback_urls` field: the schema of what validate_callback_urls
// checks, and the check.
template <class Field>
auto& callback_urls_field(Field&& field) {
  kivo::record::Constraints url = http_url_schema();
  url.annotations["description"] =
      "An absolute http or https URL with a host; loopback, private and link-local hosts are "
      "refused";
  return field.annotate("maxItems", MAX_CALLBACK_URLS).items(url).after(validate_callback_urls);
}

// Callback URLs from any value: null or empty gives none; a text holding a JSON array gives
// its members; any other text (JSON or not) is one URL; an array gives each member's text
// form; anything else none. Text that is not valid UTF-8 throws std::invalid_argument.
std::vector<std::string> _parse_callback_urls(const boost::json::value& callback_urls);

// The request body: an object as it is, an array as {"data": ...}, anything else as {"result":
// ...}.
boost::json::object _prepare_callback_payload(const boost::json::value& result);

// One URL with up to DEFAULT_MAX_RETRIES attempts; true when one answered below 400. A refusal
// that cannot succeed (scheme, refused address, malformed URL) is final at once.
bool _send_callback_sync(const std::string& url, const boost::json::object& payload,
                         double timeout = DEFAULT_TIMEOUT);
// All URLs, each on its own (up to MAX_PARALLEL_SENDS at once, within the delivery time limit);
// returns when every URL is done. Never throws.
void _process_callbacks_sync(const boost::json::value& callback_urls,
                             const boost::json::value& result, double timeout = DEFAULT_TIMEOUT);

// Delivers to every URL as _process_callbacks_sync does, with the turns of the process's
// deliveries, and waits for the end; one outcome per URL ({"url", "outcome": "delivered" |
// "refused" | "failed", "error"}), URLs shown without query or user info. A cancelled flag of
// the calling thread (fiber/cancel.h) stops it: no further attempt, wait or URL. Never throws.
boost::json::array _deliver_callbacks(const std::vector<std::string>& urls,
                                      const boost::json::object& payload, double timeout);

// Posts the result to the URLs without waiting: as a task on CALLBACK_QUEUE when a worker
// answers, otherwise on this process's delivery loop (a thread of its own started with the
// first delivery, stopped and joined by finish_background_deliveries). Deliveries share their
// turns by the caller of the current request. A delivery made here takes the room a
// DeliveryRoom of the current request keeps. Without one, it throws when this process cannot
// take the delivery (MAX_QUEUED_DELIVERIES waiting, or CALLER_QUEUED_SHARE of the caller; no
// fiber to send with): kivo_core::DependencyUnavailableException, answered 503 with Retry-After.
void deliver_in_background(const boost::json::value& callback_urls,
                           const boost::json::value& result, double timeout);

// Room among the waiting deliveries for the delivery of one result of the current request,
// taken before the work that makes the result, so that a request to be refused is refused
// before that work runs, and the delivery it starts later is not. Kept until the delivery takes
// it or the scope ends. Takes none without callback URLs or outside a request.
class DeliveryRoom {
 public:
  // Throws kivo_core::DependencyUnavailableException (503) as deliver_in_background does.
  explicit DeliveryRoom(const boost::json::value& callback_urls);
  explicit DeliveryRoom(const std::optional<std::vector<std::string>>& callback_urls);
  ~DeliveryRoom();
  DeliveryRoom(const DeliveryRoom&) = delete;
  DeliveryRoom& operator=(const DeliveryRoom&) = delete;

 private:
  void take();
  const void* request_ = nullptr;  // the request it was taken for; null: none taken
};
// Registers the delivery task (arguments: urls, payload, timeout, caller) on CALLBACK_QUEUE. It
// hands the delivery to its process's delivery loop and returns, so one worker process runs many
// deliveries at once; the run, and the acknowledgement of its message, end when the delivery has
// ended, so a worker lost meanwhile leaves the delivery to another. A caller holding its share of
// the waiting deliveries gets its task back on the broker, to run again later (up to
// MAX_POSTPONE), so the worker reads on to the other callers' tasks.
void register_deliver_callbacks_task();
// Waits up to `bound` for the background deliveries still running; those left are given up:
// their attempts and waits end at once and no further attempt or URL starts, then the number is
// logged. Then the delivery loop is stopped and its thread joined; a later delivery starts a new
// one. Once a wait gave up, the wait at exit is short. True when none was left.
bool finish_background_deliveries(std::chrono::milliseconds bound = SHUTDOWN_DELIVERY_WAIT);

// What a wrapped operation returns: its result and the callback URLs.
struct CallbackResult {
  boost::json::value result;
  boost::json::value callback_urls;
};

// Wraps an operation returning CallbackResult into one returning the result alone; the result
// is posted to every callback URL in the background (failures are logged, never raised). call()
// takes the arguments; call_with_timeout() also the per-attempt time-out in seconds.
template <class... Args>
class CallbackWrapped {
 public:
  using Operation = std::function<CallbackResult(Args...)>;
  explicit CallbackWrapped(Operation op) : op_(std::move(op)) {}

  boost::json::value operator()(Args... args) const {
    return call_with_timeout(DEFAULT_TIMEOUT, std::forward<Args>(args)...);
  }
  boost::json::value call_with_timeout(double timeout, Args... args) const {
    CallbackResult out = op_(std::forward<Args>(args)...);
    if (has_urls(out.callback_urls)) deliver_in_background(out.callback_urls, out.result, timeout);
    return std::move(out.result);
  }

 private:
  static bool has_urls(const boost::json::value& v) {
    if (v.is_null()) return false;
    if (v.is_array()) return !v.get_array().empty();
    if (v.is_string()) return !v.get_string().empty();
    return true;
  }
  Operation op_;
};

template <class... Args>
CallbackWrapped<Args...> with_callbacks(std::function<CallbackResult(Args...)> op) {
  return CallbackWrapped<Args...>(std::move(op));
}

// ---- Callback URL store --------------------------------------------------------------

std::string _generate_callback_cache_key(const std::string& cache_key);
// Adds `urls` to the list kept for `cache_key` (first arrival order, each URL once) in one
// atomic update, so concurrent saves lose nothing; the list lives `ttl_seconds` from this save
// (none: no lifetime). Failures are logged, never raised.
void save_callback_urls(kivo_core::CacheService& cache_service, const std::string& cache_key,
                        const std::vector<std::string>& urls,
                        std::optional<long long> ttl_seconds = std::nullopt);
// The list, or none when nothing is stored or the read fails.
std::vector<std::string> get_callback_urls(kivo_core::CacheService& cache_service,
                                           const std::string& cache_key);
// Removes the list; the cache's failure reaches the caller.
void delete_callback_urls(kivo_core::CacheService& cache_service, const std::string& cache_key);
// Reads and removes the list in one atomic step, so a save in between is not lost.
std::vector<std::string> take_callback_urls(kivo_core::CacheService& cache_service,
                                            const std::string& cache_key);

}  // namespace kivo::common::callback
