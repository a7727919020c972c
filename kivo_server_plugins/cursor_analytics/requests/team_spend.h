#pragma once
// Body of POST "/get_team_spend": every field optional, left to the Cursor API's defaults.
#include <cstdint>
#include <optional>
#include <string>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::cursor_analytics {

struct TeamSpendRequest : kivo::handler::BaseRequestModel {
  std::optional<std::string> search_term;
  std::optional<std::string> sort_by;         // "amount", "date" or "user"
  std::optional<std::string> sort_direction;  // "asc" or "desc"
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;

  static void describe(kivo::record::Binder<TeamSpendRequest>& b);
};

}  // namespace kivo::cursor_analytics
