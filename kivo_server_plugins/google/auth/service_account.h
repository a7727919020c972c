#pragma once
// Credentials of the server's Google service account, optionally acting for a subject user.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google/auth/auth.h"

namespace kivo::google::auth {

// Settings: GOOGLE_SERVICE_ACCOUNT_CREDENTIAL (the JSON key Google issues, a secret) and
// GOOGLE_SERVICE_ACCOUNT_SUBJECT (the user to act for; empty: the account itself). They are
// read at every get_credentials call, never by the constructor.
class ServiceAccountGoogleCredentials : public GoogleCredentials {
 public:
  static constexpr std::string_view CREDENTIAL_KEY = "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL";
  static constexpr std::string_view SUBJECT_KEY = "GOOGLE_SERVICE_ACCOUNT_SUBJECT";

  // Settings from the configuration service; the key text and the subject are trimmed.
  ServiceAccountGoogleCredentials(std::shared_ptr<const kivo_core::ConfigService> config,
                                  std::vector<std::string> scopes);
  // Settings from a mapping: the key entry is a JSON object ({} when missing), the subject
  // is used as it stands ("" when missing).
  ServiceAccountGoogleCredentials(boost::json::object mapping, std::vector<std::string> scopes);

  // Signs a JWT with the key (RS256) for the scopes and the subject and exchanges it at the
  // key's token_uri. Fails for an unset or unreadable key, or one that lacks what the flow
  // needs; the messages never hold the key.
  std::shared_ptr<google_api::TokenSource> get_credentials() const override;
  google_api::Endpoints endpoints() const override;

  // {"type": "ServiceAccountGoogleCredentials", "scopes", "config_data"}: with a configuration
  // service the trimmed key text and subject, with a mapping the mapping. It holds the private
  // key: whoever parks it encrypts it.
  std::string to_json() const override;
  // From "scopes" (required); type and config_data are not read.
  static std::shared_ptr<ServiceAccountGoogleCredentials> from_json(
      std::string_view json_str, std::shared_ptr<const kivo_core::ConfigService> config);

  const std::vector<std::string>& scopes() const noexcept { return scopes_; }

 private:
  struct Settings {
    boost::json::value key;
    std::string subject;
  };
  Settings settings() const;

  const std::optional<boost::json::object> mapping_;  // set when built from a mapping
  const std::vector<std::string> scopes_;
};

}  // namespace kivo::google::auth
