#pragma once
// Google Drive Server Plugin: "google_drive" links Google accounts with Drive scopes through
// OAuth 2.0 and serves Drive's files, folders, uploads, permissions, downloads and Markdown.
#include "kivo_server_plugins/google/plugin.h"

namespace kivo::google_drive {

class GoogleDriveApiPlugin : public kivo::google::GoogleApiPlugin {
 public:
  static constexpr const char* CACHE_STATE_PREFIX = "google-drive-cache-state-";

  explicit GoogleDriveApiPlugin(const kivo_core::ServiceBundle& services);

  void _set_routes() override;
};

}  // namespace kivo::google_drive
