#pragma once
// Cursor's answers as the analytics routes pass them on (member names in snake_case), after the
// Admin API's description; members Cursor may leave out are optional.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/record/record.h"

namespace kivo::cursor_analytics::responses {

struct DailyUsage {
  std::optional<std::int64_t> date;
  std::optional<std::string> email;
  std::optional<bool> is_active;
  std::optional<std::int64_t> total_lines_added;
  std::optional<std::int64_t> total_lines_deleted;
  std::optional<std::int64_t> accepted_lines_added;
  std::optional<std::int64_t> accepted_lines_deleted;
  std::optional<std::int64_t> total_applies;
  std::optional<std::int64_t> total_accepts;
  std::optional<std::int64_t> total_rejects;
  std::optional<std::int64_t> total_tabs_shown;
  std::optional<std::int64_t> total_tabs_accepted;
  std::optional<std::int64_t> composer_requests;
  std::optional<std::int64_t> chat_requests;
  std::optional<std::int64_t> agent_requests;
  std::optional<std::string> most_used_model;
  static void describe(kivo::record::Binder<DailyUsage>& b);
};

struct UsagePeriod {
  std::optional<std::int64_t> start_date;
  std::optional<std::int64_t> end_date;
  static void describe(kivo::record::Binder<UsagePeriod>& b);
};

struct DailyUsageData {
  std::vector<DailyUsage> data;
  std::optional<UsagePeriod> period;
  static void describe(kivo::record::Binder<DailyUsageData>& b);
};

struct MemberSpend {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::int64_t> spend_cents;
  std::optional<std::int64_t> fast_premium_requests;
  static void describe(kivo::record::Binder<MemberSpend>& b);
};

struct TeamSpend {
  std::vector<MemberSpend> team_member_spend;
  std::optional<std::int64_t> subscription_cycle_start;
  std::optional<std::int64_t> total_members;
  std::optional<std::int64_t> total_pages;
  static void describe(kivo::record::Binder<TeamSpend>& b);
};

}  // namespace kivo::cursor_analytics::responses
