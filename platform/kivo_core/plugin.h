#pragma once
// Plugins, serving handlers and the registry that binds them.
// A plugin base binds all its subclasses to a handler with `using handler_type = SomeHandler;`;
// each concrete class is then registered once with register_plugin<P>("ClassName") (or
// Plugin::for_handler<H, P>), and the host builds them from
// PluginRegistry::for_handler(handler_key<H>()).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/kivo_core/config.h"
#include "platform/kivo_core/services.h"

namespace kivo_core {

class Plugin;

// Registry key of handler type H.
template <class H>
std::string handler_key() {
  return demangled_type_name(typeid(H));
}

struct PluginDescriptor {
  std::string class_name;
  std::string handler;
  std::function<std::unique_ptr<Plugin>(const ServiceBundle&)> factory;
};

// Thread-safe; registration order is kept, and registering a class again for the same handler
// replaces its descriptor in place.
class PluginRegistry {
 public:
  static PluginRegistry& instance();

  void add(PluginDescriptor descriptor);
  std::vector<PluginDescriptor> for_handler(std::string_view handler_name) const;
  // The settings a plugin reads, for the start-up check: each list once, however many plugins
  // share it. The lists live as long as the program.
  void add_settings(SettingList settings);
  std::vector<const Setting*> settings() const;
  // Drops every descriptor (tests).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<PluginDescriptor> descriptors_;  // guarded by mutex_
  std::vector<SettingList> settings_;          // guarded by mutex_
};

class Plugin {
 public:
  // Makes no virtual call: a subclass pulls what it needs from `services` and the host calls
  // initialize() once the object is complete.
  explicit Plugin(const ServiceBundle& services) : services_(services) {}
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Second phase of construction, run by the host after the constructor.
  virtual void initialize() {}

  const ServiceBundle& services() const { return services_; }

  // Declares P (constructible from `const ServiceBundle&`) a plugin of handler H.
  template <class H, class P>
  static void for_handler(std::string class_name);

  std::string name;
  std::string version;
  std::string description;
  std::string icon;

 private:
  ServiceBundle services_;  // copy: the plugin does not depend on the host bundle's lifetime
};

class PluginHandler {
 public:
  virtual ~PluginHandler() = default;
  // Services to add to the host's bundle before each plugin is constructed (factories included).
  virtual ServiceBundle create_injections() { return {}; }
  // Called once per constructed and initialised plugin.
  virtual void initialize_plugin(Plugin& plugin) { (void)plugin; }
};

template <class H, class P>
void Plugin::for_handler(std::string class_name) {
  static_assert(std::is_base_of_v<Plugin, P>, "a plugin class derives from kivo_core::Plugin");
  PluginRegistry::instance().add({std::move(class_name), handler_key<H>(),
                                  [](const ServiceBundle& services) -> std::unique_ptr<Plugin> {
                                    return std::make_unique<P>(services);
                                  }});
}

// Registers P for the handler its base declared with `using handler_type = ...`, with the
// settings it reads and the registration of its background tasks: a plugin is this one line.
template <class P>
void register_plugin(std::string class_name, SettingList settings = {},
                     void (*register_tasks)() = nullptr) {
  Plugin::for_handler<typename P::handler_type, P>(std::move(class_name));
  if (!settings.empty()) PluginRegistry::instance().add_settings(settings);
  if (register_tasks != nullptr) register_tasks();
}

// Runs the descriptor's factory, then the plugin's initialize().
std::unique_ptr<Plugin> construct_plugin(const PluginDescriptor& descriptor,
                                         const ServiceBundle& services);

}  // namespace kivo_core
