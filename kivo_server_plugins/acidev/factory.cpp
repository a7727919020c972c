/*
 * Reads the apps configured in an ACI.dev project and turns each into a descriptor that can build
 * its plugin later. One client, made in the constructor from the configured key and URL, does all
 * the reading. generate_plugins walks the configurations, fetches the details of each app and
 * passes them to create_plugin_class, which stores them in a function that builds the plugin once
 * it is given the services.
 */
#include "kivo_server_plugins/acidev/factory.h"

#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>

#include "kivo_server_plugins/acidev/plugin.h"
#include "kivo_server_plugins/common/remote/plugin.h"
#include "kivo_server_plugins/common/settings.h"
#include "platform/kivo_core/config.h"

namespace kivo::acidev {

namespace json = boost::json;

namespace {

// An empty reading counts as unset, so a setting cannot be emptied to switch its fallback off.
std::string setting_or(const kivo_core::ConfigService* config, const kivo::common::Setting& setting,
                       const char* fallback) {
  std::string value = kivo::common::read_setting(config, setting);
  return value.empty() ? std::string(fallback) : value;
}

std::unique_ptr<ACI> make_client(const kivo_core::ConfigService* config) {
  return std::make_unique<ACI>(
      setting_or(config, AcidevServerPlugin::API_KEY, AcidevServerPlugin::DEFAULT_API_KEY),
      setting_or(config, AcidevServerPlugin::BASE_URL, AcidevServerPlugin::DEFAULT_ACIDEV_URL));
}

// Absent, null and non-text values all give nothing, so an odd description or logo does not cost
// the app its plugin.
std::optional<std::string> optional_text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

AcidevPluginFactory::AcidevPluginFactory() : AcidevPluginFactory(kivo_core::process_settings()) {}

// The parameter is moved into config_service first, so the later initializers must read the
// member. This relies on config_service being declared before aci in the class.
AcidevPluginFactory::AcidevPluginFactory(
    std::shared_ptr<const kivo_core::ConfigService> config_service_)
    : config_service(std::move(config_service_)),
      aci(make_client(config_service.get())),
      has_key_(!setting_or(config_service.get(), AcidevServerPlugin::API_KEY,
                           AcidevServerPlugin::DEFAULT_API_KEY)
                    .empty()) {}

std::string AcidevPluginFactory::class_name(const std::string& app_name) {
  return "Acidev" + kivo::common::remote::title_case(app_name) + "Plugin";
}

kivo_core::PluginDescriptor AcidevPluginFactory::create_plugin_class(
    const std::string& app_name, const std::optional<std::string>& description,
    const std::optional<std::string>& icon) {
  std::string lower = app_name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The lower-case copy becomes the plugin's name, while app_name keeps the platform's spelling
  // for calls to the platform: MY_APP gives the name my_app.
  AcidevApp app{std::move(lower), app_name, description, icon};
  // The lambda holds its own copy of app, because the descriptor outlives this call and its
  // reference arguments.
  return {class_name(app_name), kivo_core::handler_key<AcidevServerPlugin::handler_type>(),
          [app](const kivo_core::ServiceBundle& services) -> std::unique_ptr<kivo_core::Plugin> {
            return std::make_unique<AcidevServerPlugin>(services, app);
          }};
}

std::vector<kivo_core::PluginDescriptor> AcidevPluginFactory::generate_plugins() const {
  if (!has_key_) {
    spdlog::info("ACI.dev plugins are off: ACIDEV_API_KEY is not set");
    return {};
  }
  // The list is all or nothing: if the third app's details fail to load, the two descriptors
  // already built are dropped as well.
  try {
    std::vector<kivo_core::PluginDescriptor> plugins;
    for (const json::object& configuration : aci->app_configurations.list()) {
      const json::value* app_name = configuration.if_contains("app_name");
      if (!app_name || !app_name->is_string())
        throw std::invalid_argument("an app configuration has no \"app_name\"");
      const std::string name(app_name->get_string());
      const json::object details = aci->apps.get(name);
      plugins.push_back(create_plugin_class(name, optional_text(details, "description"),
                                            optional_text(details, "logo")));
    }
    return plugins;
  } catch (const std::exception& e) {
    spdlog::warn("ACI.dev plugins are off: the ACI.dev apps could not be read: {}", e.what());
    return {};
  }
}

}  // namespace kivo::acidev
