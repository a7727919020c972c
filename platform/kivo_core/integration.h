#pragma once
// Stored third-party integrations of a caller (client + user), one default per connector.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo_core {

class CacheService;
class Database;
class EncryptionManager;

struct ThirdPartyIntegrationAuth {
  std::optional<std::string> id;  // given by the store
  std::string client_id;
  std::string user_id;
  std::string connector;
  std::string user_identifier;
  std::string auth_string;
  std::vector<std::string> auth_scopes;
};

// Thread-safe; `auth_string` is encrypted at rest and decrypted on read. A record whose
// credentials do not decrypt (the key changed) is a KivoException (500) that says so, logged with
// the record's id.
class ThirdPartyIntegrationService {
 public:
  ThirdPartyIntegrationService(std::shared_ptr<Database> db,
                               std::shared_ptr<EncryptionManager> encryption);

  // Whether `db` holds any integration (whose credentials only the key they were stored with
  // reads).
  static bool any_stored(Database& db);

  // Keeps the store's "none" answers of has_integration() in `cache` for `ttl`. Every process
  // that creates integrations must share that cache: a create ends the caller's "none" there.
  // Without a cache (or with a zero ttl) a caller without one asks the store every time. Called
  // before the service is shared.
  void keep_absence_in(std::shared_ptr<CacheService> cache, std::chrono::milliseconds ttl);

  // Stores a new record and returns it with its id; the caller's first record of a connector
  // becomes the default one. UserAlreadyExistsException when the record exists.
  ThirdPartyIntegrationAuth create_integration(const ThirdPartyIntegrationAuth& record);

  // The record, or nothing.
  std::optional<ThirdPartyIntegrationAuth> get_integration(const std::string& client_id,
                                                           const std::string& user_id,
                                                           const std::string& connector,
                                                           const std::string& user_identifier);
  // The caller's records of the connector, oldest first.
  std::vector<ThirdPartyIntegrationAuth> get_integrations(const std::string& client_id,
                                                          const std::string& user_id,
                                                          const std::string& connector);
  // The record with that user identifier or, without one, the caller's default record; nothing when
  // none.
  std::optional<ThirdPartyIntegrationAuth> get_specific_or_default_integration(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::optional<std::string>& user_identifier);
  // The decrypted credentials (auth_string) of the record get_specific_or_default_integration
  // answers, read and refused as it does, with none of its other members made.
  std::optional<std::string> get_specific_or_default_auth_string(
      const std::string& client_id, const std::string& user_id, const std::string& connector,
      const std::optional<std::string>& user_identifier);
  bool has_integration(const std::string& client_id, const std::string& user_id,
                       const std::string& connector);

  // Makes that record the caller's default; NotFoundException when there is none.
  void set_selected_integration(const std::string& client_id, const std::string& user_id,
                                const std::string& connector, const std::string& user_identifier);
  // Deletes it (the oldest remaining record becomes the default when it was the default);
  // NotFoundException when there is none.
  void delete_integration(const std::string& client_id, const std::string& user_id,
                          const std::string& connector, const std::string& user_identifier);
  // Replaces the record's credentials (found by id, else by its four keys) and returns the stored
  // record; NotFoundException when it no longer exists.
  ThirdPartyIntegrationAuth update_integration_auth(const ThirdPartyIntegrationAuth& record,
                                                    const std::string& auth_string,
                                                    const std::vector<std::string>& auth_scopes);

  // Every record of the connector, of all clients and users, oldest first.
  std::vector<ThirdPartyIntegrationAuth> get_integrations_by_connector(
      const std::string& connector);
  // Deletes the records with these ids in one transaction (ids no longer stored are passed
  // over); a caller left without a default gets its oldest remaining record as the default.
  void delete_integrations(const std::vector<std::string>& ids);

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<EncryptionManager> encryption_;
  std::shared_ptr<CacheService> absence_;
  std::chrono::milliseconds absence_ttl_{0};
};

}  // namespace kivo_core
