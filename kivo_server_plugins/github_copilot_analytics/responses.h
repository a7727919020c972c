#pragma once
// GitHub's answers as the seat routes pass them on, after GitHub's published description of
// the Copilot billing endpoints.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/record/record.h"

namespace kivo::github_copilot_analytics::responses {

struct SeatsCreated {
  std::int64_t seats_created = 0;
  static void describe(kivo::record::Binder<SeatsCreated>& b);
};

struct SeatsCancelled {
  std::int64_t seats_cancelled = 0;
  static void describe(kivo::record::Binder<SeatsCancelled>& b);
};

struct CopilotSeat {
  std::optional<boost::json::object> assignee;
  std::optional<boost::json::object> organization;
  std::optional<boost::json::object> assigning_team;
  std::optional<std::string> pending_cancellation_date;
  std::optional<std::string> last_activity_at;
  std::optional<std::string> last_activity_editor;
  std::optional<std::string> last_authenticated_at;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> plan_type;
  static void describe(kivo::record::Binder<CopilotSeat>& b);
};

struct CopilotSeats {
  std::optional<std::int64_t> total_seats;
  std::optional<std::vector<CopilotSeat>> seats;
  static void describe(kivo::record::Binder<CopilotSeats>& b);
};

}  // namespace kivo::github_copilot_analytics::responses
