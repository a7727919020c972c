#pragma once
// Base of the Docs API services: "docs" at "v1".
#include <string_view>

#include "kivo_server_plugins/google/services/base.h"

namespace kivo::google_docs::services {

class GoogleDocsServiceBase : public kivo::google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view NAME = "docs";
  static constexpr std::string_view VERSION = "v1";

 protected:
  explicit GoogleDocsServiceBase(const kivo::auth::AuthenticationScheme& credentials);
};

}  // namespace kivo::google_docs::services
