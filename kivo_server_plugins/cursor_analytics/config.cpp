#include "kivo_server_plugins/cursor_analytics/config.h"

namespace kivo::cursor_analytics {

void CursorAnalyticsConfig::describe(kivo::record::Binder<CursorAnalyticsConfig>& b) {
  b.name("CursorAnalyticsConfig")
      .description(
          "Configuration for Cursor Analytics integration.\n\n"
          "Attributes:\n"
          "    api_key (str): Cursor API key for authentication.\n"
          "    user_identifier (str): The user identifier for the integration.");
  b.field("api_key", &CursorAnalyticsConfig::api_key)
      .required()
      .description("Cursor API key for authentication");
  b.field("user_identifier", &CursorAnalyticsConfig::user_identifier)
      .required()
      .description("The user identifier for the integration. Must be a non-empty string.");
}

}  // namespace kivo::cursor_analytics
