#include "kivo_server_plugins/cursor_analytics/responses.h"

#include <boost/json/array.hpp>

namespace kivo::cursor_analytics::responses {

namespace json = boost::json;

void DailyUsage::describe(kivo::record::Binder<DailyUsage>& b) {
  using D = DailyUsage;
  b.name("CursorDailyUsage").description("One member's usage on one day.");
  b.field("date", &D::date).default_value(nullptr).description("The day, epoch milliseconds");
  b.field("email", &D::email).default_value(nullptr).description("The member");
  b.field("is_active", &D::is_active).default_value(nullptr).description("Used Cursor that day");
  b.field("total_lines_added", &D::total_lines_added)
      .default_value(nullptr)
      .description("Lines added");
  b.field("total_lines_deleted", &D::total_lines_deleted)
      .default_value(nullptr)
      .description("Lines deleted");
  b.field("accepted_lines_added", &D::accepted_lines_added)
      .default_value(nullptr)
      .description("Accepted lines added");
  b.field("accepted_lines_deleted", &D::accepted_lines_deleted)
      .default_value(nullptr)
      .description("Accepted lines deleted");
  b.field("total_applies", &D::total_applies).default_value(nullptr).description("Applies");
  b.field("total_accepts", &D::total_accepts).default_value(nullptr).description("Accepts");
  b.field("total_rejects", &D::total_rejects).default_value(nullptr).description("Rejects");
  b.field("total_tabs_shown", &D::total_tabs_shown)
      .default_value(nullptr)
      .description("Tabs shown");
  b.field("total_tabs_accepted", &D::total_tabs_accepted)
      .default_value(nullptr)
      .description("Tabs accepted");
  b.field("composer_requests", &D::composer_requests)
      .default_value(nullptr)
      .description("Composer requests");
  b.field("chat_requests", &D::chat_requests).default_value(nullptr).description("Chat requests");
  b.field("agent_requests", &D::agent_requests)
      .default_value(nullptr)
      .description("Agent requests");
  b.field("most_used_model", &D::most_used_model)
      .default_value(nullptr)
      .description("The model used most");
}

void UsagePeriod::describe(kivo::record::Binder<UsagePeriod>& b) {
  b.name("CursorUsagePeriod").description("The period asked for.");
  b.field("start_date", &UsagePeriod::start_date)
      .default_value(nullptr)
      .description("From, epoch milliseconds");
  b.field("end_date", &UsagePeriod::end_date)
      .default_value(nullptr)
      .description("Until, epoch milliseconds");
}

void DailyUsageData::describe(kivo::record::Binder<DailyUsageData>& b) {
  b.name("CursorDailyUsageData").description("The team's usage per member and day.");
  b.field("data", &DailyUsageData::data)
      .default_factory([] { return json::array(); })
      .description("One entry per member and day");
  b.field("period", &DailyUsageData::period).default_value(nullptr).description("The period");
}

void MemberSpend::describe(kivo::record::Binder<MemberSpend>& b) {
  b.name("CursorMemberSpend").description("One member's spending in the cycle.");
  b.field("email", &MemberSpend::email).default_value(nullptr).description("The member");
  b.field("name", &MemberSpend::name).default_value(nullptr).description("The member's name");
  b.field("role", &MemberSpend::role).default_value(nullptr).description("The member's role");
  b.field("spend_cents", &MemberSpend::spend_cents)
      .default_value(nullptr)
      .description("Spent, in cents");
  b.field("fast_premium_requests", &MemberSpend::fast_premium_requests)
      .default_value(nullptr)
      .description("Fast premium requests");
}

void TeamSpend::describe(kivo::record::Binder<TeamSpend>& b) {
  b.name("CursorTeamSpend").description("One page of the team's spending.");
  b.field("team_member_spend", &TeamSpend::team_member_spend)
      .default_factory([] { return json::array(); })
      .description("The members of the page");
  b.field("subscription_cycle_start", &TeamSpend::subscription_cycle_start)
      .default_value(nullptr)
      .description("Start of the billing cycle, epoch milliseconds");
  b.field("total_members", &TeamSpend::total_members)
      .default_value(nullptr)
      .description("Members in all");
  b.field("total_pages", &TeamSpend::total_pages).default_value(nullptr).description("Pages");
}

}  // namespace kivo::cursor_analytics::responses
