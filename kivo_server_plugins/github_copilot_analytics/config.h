// The custom configuration of a Copilot integration: a token and an organization.
#pragma once

#include <string>

#include "platform/record/record.h"

namespace kivo::github_copilot_analytics {

struct GithubCopilotAnalyticsConfig : kivo::record::Model {
  std::string github_token;
  std::string organization;

  static void describe(kivo::record::Binder<GithubCopilotAnalyticsConfig>& b);
};

}  // namespace kivo::github_copilot_analytics
