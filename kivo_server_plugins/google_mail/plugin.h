#pragma once
// The Gmail plugin "google_mail": links a Gmail mailbox through Google's OAuth 2.0 flow and
// carries the Gmail routes; "/userinfo" of the Google base comes last.
#include <string_view>

#include "kivo_server_plugins/google/plugin.h"

namespace kivo::google_mail {

class GoogleMailApiPlugin : public kivo::google::GoogleApiPlugin {
 public:
  static constexpr std::string_view CACHE_STATE_PREFIX = "google-mail-cache-state-";
  static constexpr const char* NAME = "google_mail";

  explicit GoogleMailApiPlugin(const kivo_core::ServiceBundle& services);

  // The Gmail routes, then the base's "/userinfo".
  void _set_routes() override;
};

// Google's scope identifiers the plugin asks for, in order.
const std::vector<std::string>& gmail_scopes();

}  // namespace kivo::google_mail
