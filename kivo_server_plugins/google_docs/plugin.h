#pragma once
// Google Docs plugin: "google_docs" links Google accounts with the Docs and Drive scopes through
// OAuth 2.0 and serves reading, listing, creating, updating and copying documents, the Markdown
// update and the comment listing and summary.
#include "kivo_server_plugins/google/plugin.h"

namespace kivo::google_docs {

class GoogleDocsApiPlugin : public kivo::google::GoogleApiPlugin {
 public:
  static constexpr const char* CACHE_STATE_PREFIX = "google-docs-cache-state-";

  explicit GoogleDocsApiPlugin(const kivo_core::ServiceBundle& services);

  void _set_routes() override;
};

// The settings the plugin reads, each with its rule.
kivo::common::SettingList settings();

}  // namespace kivo::google_docs
