#pragma once
// What `kivo serve`, `kivo worker` and `kivo admin` share: settings, data folder, host services.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/services.h"

namespace kivo::app {

// Settings from the environment and `.env`, with the data folder (KIVO_DATA_DIR, default ./var).
struct Settings {
  std::shared_ptr<kivo_core::ConfigService> config;
  std::string data_dir;
};
Settings load_settings();

// The file of a SQLite store (absolute), or nothing for a PostgreSQL one.
std::optional<std::filesystem::path> sqlite_store_file(const Settings& settings);

// The host services every command builds once, in the data folder (made when missing).
struct Host {
  Settings settings;
  std::shared_ptr<kivo_core::EncryptionManager> encryption;
  std::shared_ptr<kivo_core::CacheService> cache;
  kivo_core::HostStore store;
  kivo_core::ServiceBundle services;  // every service above, by type
};
Host open_host(Settings settings);

// The encryption key of a command that does not open the store (kivo worker); the store is
// asked whether it holds secrets only when no key is there.
std::shared_ptr<kivo_core::EncryptionManager> load_encryption_key(const Settings& settings);

// Sends log lines to standard error; KIVO_LOG_LEVEL (default info) sets the level. Then warns of
// each .env line that was passed over.
void configure_logging(const kivo_core::ConfigService& config);

}  // namespace kivo::app
