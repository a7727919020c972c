#pragma once
// A custom configuration form whose fields the plugin's configuration record defines.
#include "kivo_server_plugins/common/auth/auth.h"
#include "platform/record/record.h"

namespace kivo::common::auth {

inline constexpr const char* CUSTOM_AUTHENTICATION_SCHEME_DESCRIPTION =
    "Custom authentication scheme.";

// Custom authentication scheme.
class CustomAuthenticationScheme : public PluginAuthenticationScheme {
 public:
  // `config` is the configuration record type itself; a null type or a `type` other than
  // "custom" throws kivo::record::ValidationError.
  explicit CustomAuthenticationScheme(kivo::record::RecordTypePtr config,
                                      const std::string& type = "custom");

  template <class ConfigRecord>
  static CustomAuthenticationScheme of() {
    return CustomAuthenticationScheme(kivo::record::record_type<ConfigRecord>());
  }

  const kivo::record::RecordTypePtr& config() const noexcept { return config_; }

 private:
  kivo::record::RecordTypePtr config_;
};

}  // namespace kivo::common::auth
