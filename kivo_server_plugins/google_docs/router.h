#pragma once
// Router of the Docs plugin: the credentials of the caller's "google_docs" integration, the
// document routes, then the comment routes. No user-information route.
#include <string_view>

#include "kivo_server_plugins/google/router.h"

namespace kivo::google_docs {

class GoogleDocsApiRoutes : public kivo::google::GoogleApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "google_docs";

  using GoogleApiRoutes::GoogleApiRoutes;

  void _init_routes() override;
  std::string_view integration_name() const override { return INTEGRATION_NAME; }
};

}  // namespace kivo::google_docs
