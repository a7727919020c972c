/*
 * Builds the host's services from the configuration and hands them to a bundle by type. The
 * numeric settings read here are range-checked before the database is opened, and the credential
 * cache gets its time to live before a service can use it. The services that need storage share
 * one Database pointer, and the token creator and verifier get the same TokenSettings, so that
 * what one signs the other accepts.
 */
#include "platform/kivo_core/services.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/kivo_core/config.h"
#include "platform/kivo_core/credential_cache.h"
#include "platform/kivo_core/database.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/host_settings.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/users.h"

namespace kivo_core {
namespace {
constexpr long long MAX_DATABASE_POOL_SIZE = 1024;
}  // namespace

// Entries already in the bundle under these types are replaced. The bundle shares ownership, so
// the services may outlive this store.
void HostStore::put_into(ServiceBundle& bundle) const {
  bundle.put(db);
  bundle.put(third_party_integration_service);
  bundle.put(client_aware_service);
  bundle.put(verify_client_service);
  bundle.put(verify_token_service);
  bundle.put(get_user_service);
  bundle.put(create_user_service);
  bundle.put(create_token_service);
  bundle.put(admin_service);
}

HostStore open_host_store(const ConfigService& config, const std::string& data_dir,
                          std::shared_ptr<EncryptionManager> encryption) {
  // The lambda moves the pointer out and can give it only once; the overload below calls it once.
  return open_host_store(config, data_dir, [&](Database&) { return std::move(encryption); });
}

HostStore open_host_store(
    const ConfigService& config, const std::string& data_dir,
    const std::function<std::shared_ptr<EncryptionManager>(Database&)>& encryption) {
  HostStore store;
  const long long cache_seconds =
      config.get_int(CREDENTIAL_CACHE_SECONDS.name, CredentialCache::DEFAULT_TTL.count());
  if (cache_seconds < 0)
    throw std::invalid_argument("KIVO_CREDENTIAL_CACHE_SECONDS must not be negative");
  const long long pool_size = config.get_int(DATABASE_POOL_SIZE.name, 0);
  // Checked before the cast to size_t, where -1 would turn into a huge pool size.
  if (pool_size < 0 || pool_size > MAX_DATABASE_POOL_SIZE) {
    throw std::invalid_argument("KIVO_DATABASE_POOL_SIZE must be between 0 and " +
                                std::to_string(MAX_DATABASE_POOL_SIZE));
  }
  store.db = Database::open(Database::url_from_config(config, data_dir),
                            static_cast<std::size_t>(pool_size));
  store.db->credential_cache().set_ttl(std::chrono::seconds(cache_seconds));
  const auto tokens = TokenSettings::from_config(config, data_dir);
  // The callback first runs here, so if opening the database or reading the token settings throws,
  // it is not called.
  store.third_party_integration_service =
      std::make_shared<ThirdPartyIntegrationService>(store.db, encryption(*store.db));
  store.client_aware_service = std::make_shared<ClientAwareService>(store.db);
  store.verify_client_service = std::make_shared<VerifyClientService>(store.db);
  store.verify_token_service = std::make_shared<VerifyTokenService>(store.db, tokens);
  store.get_user_service = std::make_shared<GetUserService>(store.db);
  store.create_user_service = std::make_shared<CreateUserService>(store.db);
  store.create_token_service = std::make_shared<CreateTokenService>(tokens);
  store.admin_service = std::make_shared<AdminService>(store.db);
  return store;
}

}  // namespace kivo_core
