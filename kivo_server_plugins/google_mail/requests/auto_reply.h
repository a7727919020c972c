/*
 * Declares the body that configures the vacation auto-reply. Every setting is a std::optional, so
 * a field that was left out stays distinct from one sent as false or as an empty string.
 */
#pragma once
// Body of the vacation auto-reply setting.
#include <optional>
#include <string>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::google_mail::requests {

struct SetAutoReplySettingsRequest : kivo::handler::BaseRequestModel {
  std::optional<bool> enable_auto_reply;
  std::optional<std::string> response_subject;
  std::optional<std::string> response_body;
  std::optional<std::string> response_body_html;
  std::optional<bool> restrict_to_contacts;
  std::optional<bool> restrict_to_domain;
  std::optional<std::string> start_time;  // "YYYY-MM-DD"
  std::optional<std::string> end_time;    // "YYYY-MM-DD"
  static void describe(kivo::record::Binder<SetAutoReplySettingsRequest>& b);
};

}  // namespace kivo::google_mail::requests
