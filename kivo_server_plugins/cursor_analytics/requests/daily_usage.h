#pragma once
// Body of POST "/get_daily_usage".
#include <string>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::cursor_analytics {

struct DailyUsageRequest : kivo::handler::BaseRequestModel {
  std::string start_date;  // ISO 8601, kept as received
  std::string end_date;

  static void describe(kivo::record::Binder<DailyUsageRequest>& b);
};

}  // namespace kivo::cursor_analytics
