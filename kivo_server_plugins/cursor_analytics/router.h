#pragma once
// Router for Cursor Analytics API: each request's Cursor credentials come from the caller's
// stored integration; master keys are refused, since there is no server-wide Cursor key.
#include <functional>
#include <string>

#include "kivo_server_plugins/auth/basic.h"
#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"

namespace kivo::cursor_analytics {

class CursorAnalyticsRouter {
 public:
  static constexpr const char* INTEGRATION_NAME = "cursor_analytics";

  // Registers POST "/get_daily_usage" and POST "/get_team_spend" on the context's router.
  CursorAnalyticsRouter(const kivo::common::PluginContext& context, std::string api_url);
  CursorAnalyticsRouter(const CursorAnalyticsRouter&) = delete;
  CursorAnalyticsRouter& operator=(const CursorAnalyticsRouter&) = delete;

  // The caller's stored Cursor API key as Basic credentials: the integration x-kivo-integration
  // names, else the caller's default one. A master key is IntegrationDoesNotExistException
  // ("Master key not supported") before any host service is asked; no integration is
  // IntegrationDoesNotExistException naming the requested identifier.
  kivo::auth::BasicAuthAuthentication _get_auth_scheme(
      const kivo::handler::ExposedDefaultHeaders& headers) const;
  // The configured base URL, whatever the headers.
  std::string _get_api_url(const kivo::handler::ExposedDefaultHeaders& headers) const;

  const kivo::common::PluginContext& context;
  const std::string api_url;

 private:
  const std::function<void()> on_master_key_;  // made once, not for each call
};

}  // namespace kivo::cursor_analytics
