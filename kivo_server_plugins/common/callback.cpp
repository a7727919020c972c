#include "kivo_server_plugins/common/callback.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "platform/http_client/client.h"
#include "platform/json_text/writer.h"
#include "platform/kivo_core/config.h"
#include "platform/log/logger.h"

namespace kivo::common::callback {

namespace json = boost::json;

namespace {

constexpr const char* REFUSE_PRIVATE_SETTING = "KIVO_CALLBACK_REFUSE_PRIVATE_ADDRESSES";
// Sends of one asynchronous call that run at the same moment; the others wait for a thread.
constexpr std::size_t MAX_PARALLEL_SENDS = 16;

// Looked up at each use, so a logger registered later under the name is used.
std::shared_ptr<spdlog::logger> logger() {
  return kivo::log::named("kivo_server_plugins.common.callback");
}

std::mutex settings_mutex;
std::optional<CallbackSettings> settings_override;  // guarded by settings_mutex

// Callers' URLs may carry tokens in their query or user info: logs show neither.
std::string url_for_log(std::string_view url) {
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = s.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto host_start = scheme_end + 3;
    const auto path_start = s.find('/', host_start);
    const auto authority =
        s.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos
                                                                  : path_start - host_start);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos)
      return std::string(s.substr(0, host_start)) + std::string(s.substr(host_start + at + 1));
  }
  return std::string(s);
}

std::string delay_text(double seconds) {
  std::string text = fmt::format("{}", seconds);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

}  // namespace

CallbackSettings CallbackSettings::from_env() { return from_config(kivo_core::ConfigService()); }

CallbackSettings CallbackSettings::from_config(const kivo_core::ConfigService& config) {
  CallbackSettings s;
  const std::string refuse = config.get_string(REFUSE_PRIVATE_SETTING, "true");
  if (refuse == "false" || refuse == "0") s.address_policy = kivo::http::AddressPolicy::any;
  return s;
}

CallbackSettings callback_settings() {
  std::lock_guard lock(settings_mutex);
  if (!settings_override) settings_override = CallbackSettings::from_env();
  return *settings_override;
}

void set_callback_settings(CallbackSettings settings) {
  std::lock_guard lock(settings_mutex);
  settings_override = std::move(settings);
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

bool _send_callback_sync(const std::string& url, const json::object& payload, double timeout) {
  const CallbackSettings settings = callback_settings();
  const std::string shown = url_for_log(url);
  for (int attempt = 1; attempt <= DEFAULT_MAX_RETRIES; ++attempt) {
    std::string error;
    try {
      kivo::http::Request request;
      request.method = "POST";
      request.url = url;
      request.headers = {{"Content-Type", "application/json"}};
      request.body = kivo::json_text::compact(payload);
      request.connect_timeout = millis(timeout);
      request.timeout = millis(2 * timeout);  // connect plus read
      request.follow_redirects = false;
      request.allowed_schemes = {"http", "https"};
      request.address_policy = settings.address_policy;
      kivo::http::Client client;  // nothing is reused between attempts
      const auto response = client.send(request);
      if (response.status < 400) {
        logger()->info("Successfully sent callback to {}", shown);
        return true;
      }
      error = "HTTP status " + std::to_string(response.status);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (attempt < DEFAULT_MAX_RETRIES) {
      const double delay = DEFAULT_BASE_DELAY * static_cast<double>(1 << (attempt - 1));
      logger()->warn("Callback to {} failed (attempt {}/{}): {}. Retrying in {}s", shown, attempt,
                     DEFAULT_MAX_RETRIES, error, delay_text(delay));
      if (settings.sleep)
        settings.sleep(std::chrono::duration<double>(delay));
      else
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    } else {
      logger()->error("Callback to {} failed after {} attempts: {}", shown, DEFAULT_MAX_RETRIES,
                      error);
    }
  }
  return false;
}

void _process_callbacks_sync(const json::value& callback_urls, const json::value& result,
                             double timeout) {
  try {
    const auto urls = _parse_callback_urls(callback_urls);
    if (urls.empty()) return;
    const auto payload = _prepare_callback_payload(result);
    for (const auto& url : urls) _send_callback_sync(url, payload, timeout);
  } catch (const std::exception& e) {
    logger()->error("Error processing sync callbacks: {}", e.what());
  }
}

void _process_callbacks_async(const json::value& callback_urls, const json::value& result,
                              double timeout) {
  try {
    const auto urls = _parse_callback_urls(callback_urls);
    if (urls.empty()) return;
    const auto payload = _prepare_callback_payload(result);
    // Each thread takes the next URL until none is left.
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
      for (std::size_t i = next++; i < urls.size(); i = next++) {
        try {
          _send_callback_sync(urls[i], payload, timeout);
        } catch (const std::exception& e) {
          logger()->error("Error in async callback execution for {}: {}", url_for_log(urls[i]),
                          e.what());
        }
      }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min(urls.size(), MAX_PARALLEL_SENDS);
    try {
      for (std::size_t t = 0; t < count; ++t) threads.emplace_back(drain);
    } catch (const std::exception& e) {
      // Fewer threads than asked for: the ones running serve every URL.
      logger()->error("Error processing async callbacks: {}", e.what());
      if (threads.empty()) drain();
    }
    for (auto& thread : threads) thread.join();
  } catch (const std::exception& e) {
    logger()->error("Error processing async callbacks: {}", e.what());
  }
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
