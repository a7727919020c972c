#include "apps/kivo/admin.h"

#include <filesystem>
#include <iostream>

#include "apps/kivo/host.h"
#include "apps/kivo/startup.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"

namespace kivo::app {
namespace {

// Only create-client makes a store where there is none; the other commands name where they
// looked.
enum class MissingStore { create, refuse };

template <class Action>
int run_admin(MissingStore missing, Action&& action) {
  try {
    auto settings = load_settings();
    configure_logging(*settings.config);  // log lines to standard error, results to standard output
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
      throw kivo_core::UserAlreadyExistsException("The client has a user " + identifier +
                                                  " already: its id is " + existing->id);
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

int admin_remove_client(const std::string& api_key) {
  return run_admin(MissingStore::refuse, [&](Host& host) {
    host.store.admin_service->remove_client(api_key);
    std::cout << "Removed the client with its users and integrations." << std::endl;
  });
}

}  // namespace kivo::app
