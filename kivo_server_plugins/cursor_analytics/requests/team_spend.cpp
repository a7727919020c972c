#include "kivo_server_plugins/cursor_analytics/requests/team_spend.h"

namespace kivo::cursor_analytics {

void TeamSpendRequest::describe(kivo::record::Binder<TeamSpendRequest>& b) {
  b.inherit<kivo::handler::BaseRequestModel>()
      .name("TeamSpendRequest")
      .description("Request model for getting team spending data.");
  b.field("search_term", &TeamSpendRequest::search_term)
      .description("Search within user names and emails");
  b.field("sort_by", &TeamSpendRequest::sort_by)
      .enum_values({"amount", "date", "user"})
      .description("Sort by amount, date, or user. Defaults to date");
  b.field("sort_direction", &TeamSpendRequest::sort_direction)
      .enum_values({"asc", "desc"})
      .description("Sort direction, either asc or desc. Defaults to desc");
  b.field("page", &TeamSpendRequest::page).description("Page number (1-indexed). Defaults to 1");
  b.field("page_size", &TeamSpendRequest::page_size).description("Number of results per page");
}

}  // namespace kivo::cursor_analytics
