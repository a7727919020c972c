/*
 * Turns the process settings into the services a command works with. Settings are loaded and
 * checked first, logging is set up from them, and open_host() then takes them over, prepares the
 * data folder, makes the cache, opens the store and gathers the results in one bundle. The
 * encryption key is loaded while the store is being opened, because the key loader may need to ask
 * the store whether it holds secrets. A folder or store that cannot be used ends in a
 * StartupError, which carries the exit status.
 */
#include "apps/kivo/host.h"

#include <filesystem>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "apps/kivo/startup.h"
#include "platform/fiber/fiber.h"
#include "platform/kivo_core/allocator.h"
#include "platform/kivo_core/credential_cache.h"
#include "platform/kivo_core/database.h"
#include "platform/kivo_core/integration.h"
#include "platform/log/logger.h"

namespace kivo::app {

// The size of the blocking pool is set here, ahead of the start_blocking_threads() call in
// serve().
Settings load_settings() {
  Settings settings;
  settings.config = kivo_core::process_settings();
  check_settings(*settings.config);
  fiber::set_blocking_threads(static_cast<std::size_t>(settings.config->get_int(
      BLOCKING_THREADS.name, static_cast<long long>(fiber::DEFAULT_BLOCKING_THREADS))));
  settings.data_dir = settings.config->get_string(DATA_DIR.name, DATA_DIR.default_value);
  return settings;
}

std::optional<std::filesystem::path> sqlite_store_file(const Settings& settings) {
  const auto url = kivo_core::Database::url_from_config(*settings.config, settings.data_dir);
  if (!url.starts_with("sqlite://")) return std::nullopt;
  return std::filesystem::absolute(url.substr(9)).lexically_normal();
}

namespace {

// The data folder, made private to its owner; a folder that cannot be made names the setting.
void prepare_data_dir(const std::string& data_dir) {
  try {
    std::filesystem::create_directories(data_dir);
    // This takes group and other bits away from a folder that was there before as well; the
    // owner's bits stay as they are.
    std::filesystem::permissions(
        data_dir, std::filesystem::perms::group_all | std::filesystem::perms::others_all,
        std::filesystem::perm_options::remove);
  } catch (const std::filesystem::filesystem_error& e) {
    throw StartupError(EXIT_BAD_SETTING,
                       "KIVO_DATA_DIR=\"" + data_dir +
                           "\" cannot be used as the data folder: " + e.code().message());
  }
}

}  // namespace

Host open_host(Settings settings) {
  Host host;
  host.settings = std::move(settings);
  // Read through host.settings, because the parameter has been moved from and its pointer is now
  // null.
  const auto& config = *host.settings.config;
  prepare_data_dir(host.settings.data_dir);
  const std::string cache_url = config.get_string("KIVO_CACHE_URL", "memory");
  if (cache_url.starts_with("redis://")) check_redis("KIVO_CACHE_URL", cache_url);
  host.cache = kivo_core::make_cache_service(cache_url);
  // Tells a store that could not be opened from a later failure, such as a bad key: once the
  // callback has run, the error passes through unchanged instead of being blamed on
  // KIVO_DATABASE_URL.
  bool store_open = false;
  try {
    host.store = kivo_core::open_host_store(config, host.settings.data_dir, [&](auto& db) {
      store_open = true;
      // The question to the store is handed over as a function. The manager is kept in the host
      // too, so the store and the bundle share one.
      host.encryption = kivo_core::load_or_create_encryption_key(
          config, host.settings.data_dir,
          [&] { return kivo_core::ThirdPartyIntegrationService::any_stored(db); });
      return host.encryption;
    });
  } catch (const std::exception& e) {
    if (store_open) throw;
    // The driver's message may span lines: one line of it, blanks folded.
    std::string reason;
    // For example "no answer\n\tretry\n" becomes "no answer retry"; leading blanks are dropped
    // because `reason` is still empty.
    for (const char c : std::string_view(e.what())) {
      const bool blank = c == '\n' || c == '\t' || c == '\r' || c == ' ';
      if (!blank)
        reason += c;
      else if (!reason.empty() && reason.back() != ' ')
        reason += ' ';
    }
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    throw StartupError(EXIT_UNAVAILABLE, "KIVO_DATABASE_URL: the store (" +
                                             store_address(kivo_core::Database::url_from_config(
                                                 config, host.settings.data_dir)) +
                                             ") could not be opened: " + reason);
  }

  host.store.third_party_integration_service->keep_absence_in(
      host.cache, host.store.db->credential_cache().ttl());
  host.services.put(host.settings.config);
  host.services.put(host.encryption);
  host.services.put(host.cache);
  host.store.put_into(host.services);
  return host;
}

std::shared_ptr<kivo_core::EncryptionManager> load_encryption_key(const Settings& settings) {
  const auto& config = *settings.config;
  prepare_data_dir(settings.data_dir);
  // A SQLite file that does not exist can hold no secrets, so that case is answered without
  // opening a store.
  return kivo_core::load_or_create_encryption_key(config, settings.data_dir, [&] {
    if (const auto file = sqlite_store_file(settings); file && !std::filesystem::exists(*file))
      return false;
    const auto url = kivo_core::Database::url_from_config(config, settings.data_dir);
    return kivo_core::ThirdPartyIntegrationService::any_stored(*kivo_core::Database::open(url, 1));
  });
}

void configure_logging(const kivo_core::ConfigService& config) {
  auto sink = kivo::log::stderr_sink();
  auto logger = std::make_shared<spdlog::logger>("kivo", sink);
  spdlog::set_default_logger(logger);
  // Loggers that modules made before this point write to the same sink.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = {sink}; });
  spdlog::set_formatter(kivo::log::escaping_formatter("%Y-%m-%dT%H:%M:%S.%e %^%l%$ [%n] %v"));
  spdlog::set_level(
      spdlog::level::from_str(config.get_string(LOG_LEVEL.name, LOG_LEVEL.default_value)));
  // The warnings come last so that they pass through the sink, format and level set above.
  for (const auto& problem : config.env_file_problems()) spdlog::warn("{}", problem);
  if (const auto warning = kivo_core::allocator_warning(); !warning.empty())
    spdlog::warn("{}", warning);
}

}  // namespace kivo::app
