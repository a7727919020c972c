#include "apps/kivo/host.h"

#include <filesystem>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "kivo_server_plugins/github/constant.h"
#include "platform/log/logger.h"

namespace kivo::app {

Settings load_settings() {
  Settings settings;
  settings.config = std::make_shared<kivo_core::ConfigService>(".env");
  settings.data_dir = settings.config->get_string("KIVO_DATA_DIR", "./var");
  kivo::github::configure_github_urls(*settings.config);
  std::filesystem::create_directories(settings.data_dir);
  std::filesystem::permissions(
      settings.data_dir, std::filesystem::perms::group_all | std::filesystem::perms::others_all,
      std::filesystem::perm_options::remove);
  return settings;
}

Host open_host(Settings settings) {
  Host host;
  host.settings = std::move(settings);
  const auto& config = *host.settings.config;
  host.encryption = kivo_core::load_or_create_encryption_key(config, host.settings.data_dir);
  host.cache = kivo_core::make_cache_service(config.get_string("KIVO_CACHE_URL", "memory"));
  host.store = kivo_core::open_host_store(config, host.settings.data_dir, host.encryption);

  host.services.put(host.settings.config);
  host.services.put(host.encryption);
  host.services.put(host.cache);
  host.store.put_into(host.services);
  return host;
}

void configure_logging(const kivo_core::ConfigService& config) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("kivo", sink);
  spdlog::set_default_logger(logger);
  // Loggers that modules made before this point write to the same sink.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = {sink}; });
  spdlog::set_formatter(kivo::log::escaping_formatter("%Y-%m-%dT%H:%M:%S.%e %^%l%$ [%n] %v"));
  spdlog::set_level(spdlog::level::from_str(config.get_string("KIVO_LOG_LEVEL", "info")));
}

}  // namespace kivo::app
