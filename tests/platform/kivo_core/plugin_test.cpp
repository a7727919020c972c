// Service bundle and plugin registry.
#include <gtest/gtest.h>

#include "platform/kivo_core/plugin.h"
#include "platform/kivo_core/services.h"

namespace kivo_core {
namespace {

struct Counter {
  int value = 0;
};
struct FakeRouter {
  std::vector<std::string> paths;
};

class FakeHttpHandler : public PluginHandler {
 public:
  // Puts in a factory, not an instance, so each plugin's lookup yields its own router.
  ServiceBundle create_injections() override {
    ServiceBundle b;
    b.put_factory<FakeRouter>([] { return std::make_shared<FakeRouter>(); });
    return b;
  }
  void initialize_plugin(Plugin& plugin) override { seen.push_back(plugin.name); }
  std::vector<std::string> seen;
};
class OtherHandler : public PluginHandler {};

// A plugin base that binds every subclass to FakeHttpHandler.
class BasePlugin : public Plugin {
 public:
  using handler_type = FakeHttpHandler;
  // services must already hold FakeRouter, since get throws std::logic_error for a missing type.
  // The router is looked up once and kept, because another lookup would run the factory again and
  // return a different one.
  explicit BasePlugin(const ServiceBundle& services)
      : Plugin(services), router(services.get<FakeRouter>()) {}
  // Needs name, which subclass constructors set in their body, and the virtual route(); neither
  // the name nor the subclass override is in effect while the base constructor runs.
  void initialize() override { router->paths.push_back("/" + name + "/" + route()); }
  virtual std::string route() const { return "base"; }
  std::shared_ptr<FakeRouter> router;
};

class AlphaPlugin : public BasePlugin {
 public:
  explicit AlphaPlugin(const ServiceBundle& s) : BasePlugin(s) { name = "alpha"; }
  std::string route() const override { return "alpha_route"; }
};
class BetaPlugin : public BasePlugin {
 public:
  explicit BetaPlugin(const ServiceBundle& s) : BasePlugin(s) { name = "beta"; }
};
// Derives from Plugin directly and so gets no handler_type from BasePlugin; the test binds it by
// naming the handler.
class GammaPlugin : public Plugin {
 public:
  explicit GammaPlugin(const ServiceBundle& s) : Plugin(s) { name = "gamma"; }
};

TEST(ServiceBundle, GetFindAndFactories) {
  ServiceBundle bundle;
  auto counter = std::make_shared<Counter>();
  bundle.put(counter);
  EXPECT_EQ(bundle.get<Counter>(), counter);
  EXPECT_EQ(bundle.find<FakeRouter>(), nullptr);
  EXPECT_FALSE(bundle.contains<FakeRouter>());
  try {
    bundle.get<FakeRouter>();
    FAIL() << "missing service returned";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("FakeRouter"), std::string::npos) << e.what();
  }

  int calls = 0;
  bundle.put_factory<FakeRouter>([&] {
    ++calls;
    return std::make_shared<FakeRouter>();
  });
  // get and find each run the factory, hence two different routers and two calls.
  auto r1 = bundle.get<FakeRouter>();
  auto r2 = bundle.find<FakeRouter>();
  EXPECT_NE(r1, r2);
  EXPECT_EQ(calls, 2);

  // Merged entries replace those of the same type and keep the rest.
  ServiceBundle extra;
  auto replacement = std::make_shared<Counter>();
  extra.put(replacement);
  bundle.merge(extra);
  EXPECT_EQ(bundle.get<Counter>(), replacement);
  EXPECT_TRUE(bundle.contains<FakeRouter>());
}

TEST(PluginRegistry, HandlersGetTheirPluginsInRegistrationOrder) {
  // The registry is one shared instance, so the test clears it before and after use; leftover
  // entries would change the sizes checked below.
  auto& registry = PluginRegistry::instance();
  registry.clear();
  register_plugin<BetaPlugin>("BetaPlugin");  // bound through the base's handler_type
  Plugin::for_handler<OtherHandler, GammaPlugin>("GammaPlugin");
  Plugin::for_handler<FakeHttpHandler, AlphaPlugin>("AlphaPlugin");
  register_plugin<BetaPlugin>("BetaPlugin");  // again: replaced in place

  auto http = registry.for_handler(handler_key<FakeHttpHandler>());
  // Four registrations leave two here: GammaPlugin belongs to the other handler, and the second
  // BetaPlugin takes the first one's slot, ahead of AlphaPlugin.
  ASSERT_EQ(http.size(), 2u);
  EXPECT_EQ(http[0].class_name, "BetaPlugin");
  EXPECT_EQ(http[1].class_name, "AlphaPlugin");
  auto other = registry.for_handler(handler_key<OtherHandler>());
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].class_name, "GammaPlugin");
  EXPECT_TRUE(registry.for_handler("nobody").empty());
  EXPECT_THROW(registry.add({"", "h", nullptr}), std::invalid_argument);

  // The host's road: handler injections, construct, initialise, then initialize_plugin.
  FakeHttpHandler handler;
  ServiceBundle services;
  services.put(std::make_shared<Counter>());
  // The merge must precede construction, because BasePlugin's constructor asks for the FakeRouter
  // that the handler supplies.
  services.merge(handler.create_injections());
  std::vector<std::unique_ptr<Plugin>> plugins;
  for (const auto& d : http) {
    plugins.push_back(construct_plugin(d, services));
    handler.initialize_plugin(*plugins.back());
  }
  EXPECT_EQ(handler.seen, (std::vector<std::string>{"beta", "alpha"}));
  // The casts hold because both plugins bound to this handler derive from BasePlugin; the order
  // follows http, beta first.
  auto& beta = static_cast<BasePlugin&>(*plugins[0]);
  auto& alpha = static_cast<BasePlugin&>(*plugins[1]);
  EXPECT_NE(beta.router, alpha.router);  // each plugin its own fresh router
  // initialize() ran after construction, so it saw the subclass's name and override.
  EXPECT_EQ(alpha.router->paths, std::vector<std::string>{"/alpha/alpha_route"});
  EXPECT_EQ(beta.router->paths, std::vector<std::string>{"/beta/base"});
  // Counter was put in as an instance, so the plugin and the host's bundle give the same object,
  // unlike the router.
  EXPECT_EQ(alpha.services().get<Counter>(), services.get<Counter>());
  registry.clear();
}

}  // namespace
}  // namespace kivo_core
