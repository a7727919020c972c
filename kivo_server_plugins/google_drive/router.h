#pragma once
// Router of the Drive plugin: the credentials of the caller's "google_drive" integration and the
// route groups of files, permissions, downloads and Markdown, in that order.
#include <string_view>

#include "kivo_server_plugins/google/router.h"

namespace kivo::google_drive {

class GoogleDriveApiRoutes : public kivo::google::GoogleApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "google_drive";

  using GoogleApiRoutes::GoogleApiRoutes;

  void _init_routes() override;
  std::string_view integration_name() const override { return INTEGRATION_NAME; }
};

}  // namespace kivo::google_drive
