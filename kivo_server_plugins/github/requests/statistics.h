// Body of POST "/get_user_contribution_statistics".
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivo_server_plugins/github/gql/contributions.h"
#include "kivo_server_plugins/handler/model.h"

namespace kivo::github::requests {

struct StatisticsRequest : kivo::handler::BaseRequestModel {
  std::optional<std::string> organization;
  // Kept as sent: one login or a list of them.
  std::optional<std::variant<std::string, std::vector<std::string>>> username;
  std::optional<std::string> since;  // not checked as a date
  std::optional<std::string> until;
  std::optional<std::vector<FragmentTypes>> statistics;
  std::optional<bool> exclude_breakdown;
  std::optional<bool> exclude_detailed_breakdown;

  static void describe(kivo::record::Binder<StatisticsRequest>& b);
};

}  // namespace kivo::github::requests
