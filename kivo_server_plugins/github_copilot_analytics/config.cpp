#include "kivo_server_plugins/github_copilot_analytics/config.h"

#include "platform/kivo_core/path_segment.h"

namespace kivo::github_copilot_analytics {

void GithubCopilotAnalyticsConfig::describe(kivo::record::Binder<GithubCopilotAnalyticsConfig>& b) {
  b.name("GithubCopilotAnalyticsConfig")
      .description(
          "Configuration for GitHub Copilot Analytics integration.\n\n"
          "Attributes:\n"
          "    github_token (str): GitHub Personal Access Token with manage_billing:copilot or "
          "read:org scope.\n"
          "    organization (str): GitHub organization name.");
  b.field("github_token", &GithubCopilotAnalyticsConfig::github_token)
      .required()
      .description("GitHub Personal Access Token with manage_billing:copilot or read:org scope");
  // A path segment of every Copilot call: an empty name would only be refused there.
  kivo_core::path_segment_field(
      b.field("organization", &GithubCopilotAnalyticsConfig::organization).required())
      .description("GitHub organization name");
}

}  // namespace kivo::github_copilot_analytics
