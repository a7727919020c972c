#include "kivo_server_plugins/github_copilot_analytics/requests/seat_info.h"

namespace kivo::github_copilot_analytics {

void SeatInfoRequest::describe(kivo::record::Binder<SeatInfoRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("SeatInfoRequest")
      .description("Request model for getting Copilot seat information.");
  b.field("page", &SeatInfoRequest::page).description("Page number for pagination (optional)");
  b.field("per_page", &SeatInfoRequest::per_page)
      .description("Number of items per page (optional, default: 30)");
}

}  // namespace kivo::github_copilot_analytics
