// Body of POST "/get_seat_info".
#pragma once

#include <cstdint>
#include <optional>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::github_copilot_analytics {

struct SeatInfoRequest : kivo::handler::BaseRequestModel {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;

  static void describe(kivo::record::Binder<SeatInfoRequest>& b);
};

}  // namespace kivo::github_copilot_analytics
