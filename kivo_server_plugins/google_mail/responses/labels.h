/*
 * A flat record with plain members instead of optionals, so a value that was not supplied shows as
 * an empty text or 0.
 */
#pragma once
// One label's statistics, as the label-statistics route delivers them.
#include <cstdint>
#include <string>

#include "platform/record/record.h"

namespace kivo::google_mail::responses {

struct LabelStatsResponse : kivo::record::Model {
  std::string id;
  std::string name;
  std::string type;
  std::string label_list_visibility;
  std::string message_list_visibility;
  // The initializers keep a newly made record from holding indeterminate counts.
  std::int64_t messages_total = 0;
  std::int64_t messages_unread = 0;
  std::int64_t messages_read = 0;
  std::int64_t threads_total = 0;
  std::int64_t threads_unread = 0;
  std::int64_t threads_read = 0;
  std::string bg_color;
  std::string text_color;
  static void describe(kivo::record::Binder<LabelStatsResponse>& b);
};

}  // namespace kivo::google_mail::responses
