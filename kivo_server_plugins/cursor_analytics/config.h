#pragma once
// The configuration form a user fills in to connect a Cursor API key.
#include <string>

#include "platform/record/record.h"

namespace kivo::cursor_analytics {

struct CursorAnalyticsConfig : kivo::record::Model {
  std::string api_key;
  std::string user_identifier;

  static void describe(kivo::record::Binder<CursorAnalyticsConfig>& b);
};

}  // namespace kivo::cursor_analytics
