#include "apps/kivo/admin.h"
#include "platform/codec/codec.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>

#include "apps/kivo/host.h"
#include "apps/kivo/startup.h"
#include "platform/kivo_core/database.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/host_settings.h"
#include "platform/kivo_core/users.h"

namespace kivo::app {
namespace {

// Only create-client makes a store where there is none; the other commands name where they
// looked.
enum class MissingStore { create, refuse };

// `before_open` may refuse the command from the settings alone, before the store is opened.
template <class Action>
int run_admin(MissingStore missing, Action&& action,
              const std::function<void(const Settings&)>& before_open = {}) {
  try {
    auto settings = load_settings();
    configure_logging(*settings.config);  // log lines to standard error, results to standard output
    if (before_open) before_open(settings);
    const auto file = sqlite_store_file(settings);
    const bool absent = file && !std::filesystem::exists(*file);
    if (absent && missing == MissingStore::refuse)
      throw StartupError(EXIT_UNAVAILABLE,
                         "No store at " + file->string() +
                             ": run kivo admin where kivo serve runs, or point KIVO_DATA_DIR or "
                             "KIVO_DATABASE_URL at its store");
    Host host = open_host(std::move(settings));
    if (absent) std::cerr << "Created a new store at " << file->string() << std::endl;
    action(host);
    return 0;
  } catch (const StartupError& e) {
    std::cerr << "error: " << e.what() << "\n";
    return e.status();
  } catch (const kivo_core::KivoException& e) {
    std::cerr << "error: " << e.message() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
  }
  return 1;
}

// A stored time (microseconds since the epoch) in UTC, to the second.
std::string utc_time(long long micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A stored name on one line of a listing: tabs, line breaks and other control characters
// escaped.
std::string listed(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      codec::append_hex(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

// Where one of the two keys is kept: its setting, or its file in the data folder.
std::string key_place(const Settings& settings, const kivo_core::Setting& setting,
                      const char* file) {
  if (settings.config->get_string(setting.name)) return std::string("the setting ") + setting.name;
  return (std::filesystem::absolute(settings.data_dir) / file).lexically_normal().string();
}

// The files SQLite keeps for a store: the store itself and those beside it, named after it.
struct StoreFile {
  const char* suffix;
  const char* what;
};
constexpr StoreFile STORE_FILES[] = {{"", "the store itself"},
                                     {"-wal", "the store's write-ahead log"},
                                     {"-shm", "the store's shared-memory index"},
                                     {"-journal", "the store's rollback journal"}};

// The path with its symbolic links and dot segments resolved as far as it exists.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  return ec ? std::filesystem::absolute(path).lexically_normal() : out;
}

// Refuses a copy that would replace the store or a file SQLite keeps beside it (the live
// write-ahead log among them): by name, and as the same file under another name.
void refuse_store_files(const std::filesystem::path& store, const std::string& file) {
  const auto target = resolved(file);
  struct stat target_stat {};
  const bool target_exists = ::stat(target.c_str(), &target_stat) == 0;
  for (const auto& base : {store, resolved(store)}) {
    for (const auto& [suffix, what] : STORE_FILES) {
      const std::filesystem::path companion = base.string() + suffix;
      struct stat companion_stat {};
      const bool same_name = resolved(companion) == target;
      const bool same_file = target_exists && ::stat(companion.c_str(), &companion_stat) == 0 &&
                             companion_stat.st_dev == target_stat.st_dev &&
                             companion_stat.st_ino == target_stat.st_ino;
      if (same_name || same_file)
        throw StartupError(EXIT_BAD_SETTING, "The copy cannot be written to " + file +
                                                 ": that is " + what + ", " + companion.string());
    }
  }
}

}  // namespace

int admin_create_client(const std::string& name, bool can_get_integrations) {
  return run_admin(MissingStore::create, [&](Host& host) {
    auto created = host.store.admin_service->create_client(name, can_get_integrations);
    std::cout << "Created client " << created.client.id << " (" << created.client.name << ").\n"
              << "Its API key is shown only now:\n"
              << created.api_key << std::endl;
  });
}

int admin_create_user(const std::string& api_key, const std::string& identifier) {
  return run_admin(MissingStore::refuse, [&](Host& host) {
    try {
      auto user = host.store.create_user_service->create_user(api_key, identifier);
      std::cout << user.id << std::endl;
    } catch (const kivo_core::UserAlreadyExistsException&) {
      const auto existing =
          host.store.get_user_service->get_user_by_identifier(api_key, identifier);
      if (!existing) throw;
      std::cerr << "The client has a user " << identifier << " already: its id follows."
                << std::endl;
      std::cout << existing->id << std::endl;
    }
  });
}

int admin_create_token(const std::string& api_key, const std::string& user_id) {
  return run_admin(MissingStore::refuse, [&](Host& host) {
    auto user = host.store.get_user_service->get_user(api_key, user_id);
    if (!user) throw kivo_core::NotFoundException("No such user for this API key");
    auto token = host.store.create_token_service->create_token(*user);
    std::cout << "Expires at " << token.expires_at << "\n" << token.token << std::endl;
  });
}

int admin_remove_client(const std::string& api_key, const std::string& client_id) {
  return run_admin(MissingStore::refuse, [&](Host& host) {
    if (client_id.empty()) {
      host.store.admin_service->remove_client(api_key);
    } else {
      host.store.admin_service->remove_client_by_id(client_id);
    }
    std::cout << "Removed the client with its users and integrations." << std::endl;
  });
}

int admin_list_clients() {
  return run_admin(MissingStore::refuse, [&](Host& host) {
    for (const auto& row : host.store.admin_service->list_clients())
      std::cout << row.client.id << '\t' << utc_time(row.created_at) << '\t'
                << listed(row.client.name) << '\n';
    std::cout << std::flush;
  });
}

int admin_list_users(const std::string& client_id) {
  return run_admin(MissingStore::refuse, [&](Host& host) {
    for (const auto& row : host.store.admin_service->list_users(client_id))
      std::cout << row.user.id << '\t' << utc_time(row.created_at) << '\t'
                << listed(row.user.identifier) << '\n';
    std::cout << std::flush;
  });
}

int admin_backup(const std::string& file) {
  // From the settings alone: a SQLite store, and a target that is none of its files.
  const auto check_target = [&](const Settings& settings) {
    const auto url = kivo_core::Database::url_from_config(*settings.config, settings.data_dir);
    if (!url.starts_with("sqlite://"))
      throw StartupError(EXIT_UNAVAILABLE,
                         "The store is " + store_address(url) +
                             ": back it up with pg_dump (pg_dump --format=custom --file=FILE "
                             "with the store's connection URL), and keep KIVO_ENCRYPTION_KEY and "
                             "KIVO_TOKEN_SECRET with it");
    if (const auto store = sqlite_store_file(settings)) refuse_store_files(*store, file);
  };
  return run_admin(
      MissingStore::refuse,
      [&](Host& host) {
        host.store.db->backup_sqlite(file);
        const auto& settings = host.settings;
        std::cout << "Backed up the store to " << std::filesystem::absolute(file).string()
                  << ".\nKeep with it the two keys, which the copy does not hold: "
                  << key_place(settings, kivo_core::ENCRYPTION_KEY, kivo_core::ENCRYPTION_KEY_FILE)
                  << " and "
                  << key_place(settings, kivo_core::TOKEN_SECRET, kivo_core::TOKEN_KEY_FILE)
                  << std::endl;
      },
      check_target);
}

}  // namespace kivo::app
