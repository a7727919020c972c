#pragma once
// Google Mail v1 API Routes Module: the router of the Gmail plugin and the credential callable
// its route groups share.
#include <functional>
#include <memory>
#include <string_view>

#include "kivo_server_plugins/google/router.h"

namespace kivo::google_mail {

// From a request's headers to the caller's credentials of the connector "google_mail".
using GetAuthScheme = std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>(
    const kivo::handler::ExposedDefaultHeaders&)>;

// Google Mail API Routes.
class GoogleMailApiRoutes : public kivo::google::GoogleApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "google_mail";

  using GoogleApiRoutes::GoogleApiRoutes;

  // The six Gmail route groups: drafts, labels, messages, threads, auto-reply, attachments.
  // No "/userinfo": the plugin adds the base router's afterwards.
  void _init_routes() override;
  std::string_view integration_name() const override { return INTEGRATION_NAME; }

  // _get_auth_scheme of this router, for the groups.
  GetAuthScheme auth_scheme_getter() const;
};

}  // namespace kivo::google_mail
