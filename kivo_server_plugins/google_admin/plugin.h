#pragma once
// The Google Admin plugin "google_admin": a user's directory groups, read with the server's
// service account (GOOGLE_SERVICE_ACCOUNT_CREDENTIAL, acting for
// GOOGLE_SERVICE_ACCOUNT_SUBJECT). It keeps no integrations: the management routes answer
// as if every caller had one.
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/plugin.h"
#include "kivo_server_plugins/google_admin/router.h"

namespace kivo::google_admin {

using kivo::handler::ExposedDefaultHeaders;

class GoogleAdminApiPlugin : public kivo::common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr const char* NAME = "google_admin";
  static constexpr const char* VERSION = "0.1.0";
  static constexpr const char* DESCRIPTION = "Google Admin API plugin";
  static constexpr const char* ICON = "//google.png";
  static constexpr const char* GROUP_READONLY_SCOPE =
      "https://www.googleapis.com/auth/admin.directory.group.readonly";

  // Reads no setting: a plugin without service-account settings still starts.
  explicit GoogleAdminApiPlugin(const kivo_core::ServiceBundle& services);
  // The service account's key.
  std::vector<kivo::common::Setting> required_settings() const override;

  // No authorization URL: POST "/integrations" answers {"url": null}.
  std::string initialize_authorization(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  boost::json::value authorization_url(const std::string& callback_url,
                                       const ExposedDefaultHeaders& headers) override;
  // Null.
  boost::json::value initialize_custom_configuration(const boost::json::object& configuration,
                                                     const ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const boost::json::object& params) override;
  void remove_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  // True for every caller.
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier,
                          const ExposedDefaultHeaders& headers) override;
  // Null.
  boost::json::value get_integration(const std::string& user_identifier,
                                     const ExposedDefaultHeaders& headers) override;
  // There is no OAuth state to look a callback up in: every callback is an unknown state.
  boost::json::value _handle_unknown_state_callback(const kivo::web::Request& request);

  const std::vector<std::string> scope{GROUP_READONLY_SCOPE};
  std::unique_ptr<GoogleAdminApiRoutes> routes;
};

}  // namespace kivo::google_admin
