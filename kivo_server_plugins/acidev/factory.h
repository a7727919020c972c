#pragma once
// Turns the apps configured in the ACI.dev project into plugin descriptors: one
// AcidevServerPlugin per app, named after the app in lower case.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/acidev/client.h"
#include "platform/kivo_core/plugin.h"

namespace kivo_core {
class ConfigService;
}

namespace kivo::acidev {

class AcidevPluginFactory {
 public:
  // Settings from the environment (and .env), as the server reads them.
  AcidevPluginFactory();
  explicit AcidevPluginFactory(std::shared_ptr<const kivo_core::ConfigService> config_service);

  // One descriptor per configured app, in the platform's order. Any failure gives none and a
  // warning; without an API key the platform is not asked.
  std::vector<kivo_core::PluginDescriptor> generate_plugins() const;

  // "Acidev" + the app name in title case + "Plugin": MY_APP gives AcidevMy_AppPlugin.
  static std::string class_name(const std::string& app_name);
  static kivo_core::PluginDescriptor create_plugin_class(
      const std::string& app_name, const std::optional<std::string>& description,
      const std::optional<std::string>& icon);

  const std::shared_ptr<const kivo_core::ConfigService> config_service;
  const std::unique_ptr<ACI> aci;

 private:
  bool has_key_ = false;
};

}  // namespace kivo::acidev
