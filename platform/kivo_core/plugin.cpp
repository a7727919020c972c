#include "platform/kivo_core/plugin.h"

#include <algorithm>
#include <stdexcept>

namespace kivo_core {

PluginRegistry& PluginRegistry::instance() {
  static PluginRegistry registry;
  return registry;
}

void PluginRegistry::add(PluginDescriptor descriptor) {
  if (descriptor.class_name.empty() || descriptor.handler.empty() || !descriptor.factory) {
    throw std::invalid_argument("plugin descriptor needs a class name, a handler and a factory");
  }
  std::lock_guard lock(mutex_);
  auto same =
      std::find_if(descriptors_.begin(), descriptors_.end(), [&](const PluginDescriptor& d) {
        return d.class_name == descriptor.class_name && d.handler == descriptor.handler;
      });
  if (same != descriptors_.end()) {
    *same = std::move(descriptor);
  } else {
    descriptors_.push_back(std::move(descriptor));
  }
}

std::vector<PluginDescriptor> PluginRegistry::for_handler(std::string_view handler_name) const {
  std::lock_guard lock(mutex_);
  std::vector<PluginDescriptor> out;
  for (const auto& d : descriptors_) {
    if (d.handler == handler_name) out.push_back(d);
  }
  return out;
}

void PluginRegistry::add_settings(SettingList settings) {
  std::lock_guard lock(mutex_);
  for (const SettingList& known : settings_)
    if (known.data() == settings.data()) return;
  settings_.push_back(settings);
}

std::vector<const Setting*> PluginRegistry::settings() const {
  std::lock_guard lock(mutex_);
  std::vector<const Setting*> out;
  for (const SettingList& list : settings_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

void PluginRegistry::clear() {
  std::lock_guard lock(mutex_);
  descriptors_.clear();
}

std::unique_ptr<Plugin> construct_plugin(const PluginDescriptor& descriptor,
                                         const ServiceBundle& services) {
  auto plugin = descriptor.factory(services);
  if (!plugin)
    throw std::logic_error("plugin factory of " + descriptor.class_name + " returned nothing");
  plugin->initialize();
  return plugin;
}

}  // namespace kivo_core
