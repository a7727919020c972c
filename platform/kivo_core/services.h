#pragma once
// Service injection: a bundle of shared services indexed by type, and the host's stored services.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace kivo_core {

class ConfigService;
class Database;
class EncryptionManager;
class ThirdPartyIntegrationService;
class ClientAwareService;
class VerifyClientService;
class VerifyTokenService;
class GetUserService;
class CreateUserService;
class CreateTokenService;
class AdminService;

// Readable name of a type, for messages and registry keys.
std::string demangled_type_name(const std::type_info& type);

// Built before plugins are constructed and only read afterwards.
class ServiceBundle {
 public:
  template <class T>
  void put(std::shared_ptr<T> service) {
    entries_[std::type_index(typeid(T))] = Entry{std::move(service), nullptr};
  }

  // Every get<T>() calls `factory` and hands out a fresh object.
  template <class T>
  void put_factory(std::function<std::shared_ptr<T>()> factory) {
    entries_[std::type_index(typeid(T))] =
        Entry{nullptr, [f = std::move(factory)]() -> std::shared_ptr<void> { return f(); }};
  }

  // The service; std::logic_error naming the type when the bundle has none.
  template <class T>
  std::shared_ptr<T> get() const {
    auto service = find<T>();
    if (!service)
      throw std::logic_error("no service of type " + demangled_type_name(typeid(T)) +
                             " was provided");
    return service;
  }

  // The service, or nullptr.
  template <class T>
  std::shared_ptr<T> find() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    if (it->second.factory) return std::static_pointer_cast<T>(it->second.factory());
    return std::static_pointer_cast<T>(it->second.instance);
  }

  template <class T>
  bool contains() const {
    return entries_.count(std::type_index(typeid(T))) > 0;
  }

  // Adds `other`'s entries; they replace entries of the same type.
  void merge(const ServiceBundle& other) {
    for (const auto& [type, entry] : other.entries_) entries_[type] = entry;
  }

 private:
  struct Entry {
    std::shared_ptr<void> instance;
    std::function<std::shared_ptr<void>()> factory;
  };
  std::unordered_map<std::type_index, Entry> entries_;
};

// The host's stored services, all on one database.
struct HostStore {
  std::shared_ptr<Database> db;
  std::shared_ptr<ThirdPartyIntegrationService> third_party_integration_service;
  std::shared_ptr<ClientAwareService> client_aware_service;
  std::shared_ptr<VerifyClientService> verify_client_service;
  std::shared_ptr<VerifyTokenService> verify_token_service;
  std::shared_ptr<GetUserService> get_user_service;
  std::shared_ptr<CreateUserService> create_user_service;
  std::shared_ptr<CreateTokenService> create_token_service;
  std::shared_ptr<AdminService> admin_service;

  // Puts every service above into `bundle` under its own type.
  void put_into(ServiceBundle& bundle) const;
};

// Opens the database (KIVO_DATABASE_URL or `<data_dir>/kivo.db`), migrates it and builds the
// services; token settings come from KIVO_TOKEN_SECRET / `<data_dir>/token.key` and
// KIVO_TOKEN_TTL_SECONDS, the credential cache's time to live from KIVO_CREDENTIAL_CACHE_SECONDS,
// the pool size from KIVO_DATABASE_POOL_SIZE (0: from the machine).
HostStore open_host_store(const ConfigService& config, const std::string& data_dir,
                          std::shared_ptr<EncryptionManager> encryption);
// The same, with the encryption key made only once the database is open (a store that cannot
// be opened leaves no key file behind), from the open database (which tells whether it holds
// secrets).
HostStore open_host_store(
    const ConfigService& config, const std::string& data_dir,
    const std::function<std::shared_ptr<EncryptionManager>(Database&)>& encryption);

}  // namespace kivo_core
