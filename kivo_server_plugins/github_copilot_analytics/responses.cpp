#include "kivo_server_plugins/github_copilot_analytics/responses.h"

namespace kivo::github_copilot_analytics::responses {

namespace json = boost::json;

namespace {
const json::object DATE{{"format", "date"}};
const json::object DATE_TIME{{"format", "date-time"}};
}  // namespace

void SeatsCreated::describe(kivo::record::Binder<SeatsCreated>& b) {
  b.name("CopilotSeatsCreated").description("Seats created for the users named");
  b.field("seats_created", &SeatsCreated::seats_created).required().description("How many");
}

void SeatsCancelled::describe(kivo::record::Binder<SeatsCancelled>& b) {
  b.name("CopilotSeatsCancelled").description("Seats set to pending cancellation");
  b.field("seats_cancelled", &SeatsCancelled::seats_cancelled).required().description("How many");
}

void CopilotSeat::describe(kivo::record::Binder<CopilotSeat>& b) {
  using S = CopilotSeat;
  b.name("CopilotSeat").description("A Copilot seat assignment");
  b.field("assignee", &S::assignee).default_value(nullptr).description("The GitHub account");
  b.field("organization", &S::organization)
      .default_value(nullptr)
      .description("The organization paying for it");
  b.field("assigning_team", &S::assigning_team)
      .default_value(nullptr)
      .description("The team it was granted through");
  b.field("pending_cancellation_date", &S::pending_cancellation_date)
      .default_value(nullptr)
      .schema_extra(DATE)
      .description("When a cancelled seat ends");
  b.field("last_activity_at", &S::last_activity_at)
      .default_value(nullptr)
      .schema_extra(DATE_TIME)
      .description("The user's last Copilot activity");
  b.field("last_activity_editor", &S::last_activity_editor)
      .default_value(nullptr)
      .description("The editor of that activity");
  b.field("last_authenticated_at", &S::last_authenticated_at)
      .default_value(nullptr)
      .schema_extra(DATE_TIME)
      .description("The user's last sign-in to Copilot");
  b.field("created_at", &S::created_at)
      .required()
      .schema_extra(DATE_TIME)
      .description("When the seat was granted");
  b.field("updated_at", &S::updated_at)
      .default_value(nullptr)
      .schema_extra(DATE_TIME)
      .description("When it last changed (closing down at GitHub)");
  b.field("plan_type", &S::plan_type)
      .default_value(nullptr)
      .description("business, enterprise or unknown");
}

void CopilotSeats::describe(kivo::record::Binder<CopilotSeats>& b) {
  b.name("CopilotSeats").description("The organization's Copilot seats");
  b.field("total_seats", &CopilotSeats::total_seats)
      .default_value(nullptr)
      .description("Seats being billed");
  b.field("seats", &CopilotSeats::seats).default_value(nullptr).description("This page's seats");
}

}  // namespace kivo::github_copilot_analytics::responses
