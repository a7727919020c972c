// The factory: one descriptor per configured app, read from the platform at start-up.
#include "kivo_server_plugins/acidev/factory.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "kivo_server_plugins/acidev/plugin.h"
#include "platform/kivo_core/config.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_acidev/fake_acidev.h"

namespace kivo::acidev {
namespace {

using kivo::testing::FakeAcidev;

// Captures what the root logger writes while it lives.
class RootLog {
 public:
  // Keeps the current default logger and puts one in its place that writes to out_. Captures can
  // overlap in a scope: they are destroyed in reverse order, so each restores the logger it found.
  RootLog() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>(
        "", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // Level and message alone, with no timestamp, so tests can look for fixed text such as
    // "warning ACI.dev plugins are off".
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  // The logger is put back before out_ is destroyed, since the sink holds a reference to that
  // stream.
  ~RootLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Fills a fresh loopback platform with the sample apps, which are configured as they are added,
// MY_APP before App2Go.
class AcidevFactoryTest : public ::testing::Test {
 protected:
  AcidevFactoryTest() {
    for (auto& app : kivo::testing::sample_acidev_apps()) fake_.add_app(std::move(app));
  }
  // Builds a new factory on each call, with settings that point at the loopback platform; a test
  // passes another key to see it refused or missing.
  AcidevPluginFactory factory(std::string key = FakeAcidev::API_KEY) const {
    return AcidevPluginFactory(
        std::make_shared<const kivo_core::ConfigService>(std::map<std::string, std::string>{
            {"ACIDEV_API_KEY", std::move(key)}, {"ACIDEV_BASE_URL", fake_.base_url()}}));
  }
  // Lists the requests as "METHOD path" in the order they arrived, so a test can check which apps
  // were asked for and when the reading stopped.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  FakeAcidev fake_;
};

TEST(AcidevFactoryNames, ClassNamesFollowTitleCase) {
  // A letter is upper case at the start of a run of letters and lower case inside it, and a digit
  // or an underscore ends the run: "MY_APP" gives "My_App" and "APP2GO" gives "App2Go".
  EXPECT_EQ(AcidevPluginFactory::class_name("MY_APP"), "AcidevMy_AppPlugin");
  EXPECT_EQ(AcidevPluginFactory::class_name("APP2GO"), "AcidevApp2GoPlugin");
  EXPECT_EQ(AcidevPluginFactory::class_name("gmail"), "AcidevGmailPlugin");
}

TEST_F(AcidevFactoryTest, OneDescriptorPerConfigurationInOrder) {
  fake_.configure("MY_APP");  // configured twice: two descriptors, not merged
  const auto plugins = factory().generate_plugins();
  std::vector<std::string> names;
  for (const auto& d : plugins) names.push_back(d.class_name);
  EXPECT_EQ(names, (std::vector<std::string>{"AcidevMy_AppPlugin", "AcidevApp2GoPlugin",
                                             "AcidevMy_AppPlugin"}));
  // One listing, then one read per configuration; MY_APP is read twice because an app's details
  // are not kept between configurations.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /app-configurations", "GET /apps/MY_APP",
                                               "GET /apps/App2Go", "GET /apps/MY_APP"}));

  // A descriptor builds the app's plugin.
  kivo::test_support::TestHost host;
  kivo_core::ServiceBundle bundle = host.bundle();
  // Index 1 is App2Go. Its plugin name is lower-cased for use on this side, while app_name keeps
  // the spelling the platform knows; its missing logo becomes an empty icon.
  auto plugin = plugins[1].factory(bundle);
  auto* acidev = dynamic_cast<AcidevServerPlugin*>(plugin.get());
  ASSERT_TRUE(acidev);
  EXPECT_EQ(acidev->name, "app2go");
  EXPECT_EQ(acidev->app_name, "App2Go");
  EXPECT_EQ(acidev->description, "Trips on the go");
  EXPECT_EQ(acidev->icon, "");
  EXPECT_EQ(acidev->version, "1.0.0");
  EXPECT_EQ(plugins[0].factory(bundle)->icon, "https://logos.example/my_app.svg");
}

TEST_F(AcidevFactoryTest, AnyFailureGivesNoPluginsAndAWarning) {
  // THIRD comes after App2Go, whose read fails. The requests are then the listing, MY_APP and
  // App2Go, and MY_APP is dropped too although it was read.
  fake_.add_app({"THIRD", std::nullopt, std::nullopt, {"no_auth"}, {}});
  fake_.fail_next("/apps/App2Go", 404, "App not found");
  RootLog log;
  EXPECT_TRUE(factory().generate_plugins().empty());
  EXPECT_EQ(paths().size(), 3u);  // the third app is not asked
  EXPECT_NE(log.text().find("warning ACI.dev plugins are off: the ACI.dev apps could not be read: "
                            "ACI.dev answered 404: App not found"),
            std::string::npos)
      << log.text();

  // This second capture takes over from log, so its text holds the refused key's run alone. The
  // platform's 401 is logged, but the key must not appear in it.
  RootLog refused;
  EXPECT_TRUE(factory("wrong-key").generate_plugins().empty());
  EXPECT_NE(refused.text().find("ACI.dev answered 401: Invalid API key"), std::string::npos);
  EXPECT_EQ(refused.text().find("wrong-key"), std::string::npos);
}

TEST_F(AcidevFactoryTest, WithoutAKeyThePlatformIsNotAsked) {
  RootLog log;
  EXPECT_TRUE(factory("").generate_plugins().empty());
  // The empty key is noticed before the configurations are listed. Leaving the key out is an
  // ordinary setup, so it is logged as info and not as a warning.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_NE(log.text().find("info ACI.dev plugins are off: ACIDEV_API_KEY is not set"),
            std::string::npos);
}

TEST(AcidevSettings, EmptySettingsTakeTheDefaults) {
  // Both settings are present but empty, which must count the same as not being set; otherwise the
  // client would get an empty base URL.
  const auto empty = std::make_shared<kivo_core::ConfigService>(
      std::map<std::string, std::string>{{"ACIDEV_API_KEY", ""}, {"ACIDEV_BASE_URL", ""}});
  EXPECT_EQ(AcidevPluginFactory(empty).aci->base_url(), AcidevServerPlugin::DEFAULT_ACIDEV_URL);

  kivo::test_support::TestHost host;
  kivo_core::ServiceBundle bundle = host.bundle();
  // The settings go into the bundle before the plugin is built from it. Without an app the plugin
  // takes its generic name and description.
  bundle.put<kivo_core::ConfigService>(empty);
  AcidevServerPlugin plugin(bundle);
  EXPECT_EQ(plugin.name, "acidev");
  EXPECT_EQ(plugin.description, "ACI Dev Plugin");
  EXPECT_EQ(plugin.base_url, AcidevServerPlugin::DEFAULT_ACIDEV_URL);
  EXPECT_EQ(plugin.aci->base_url(), AcidevServerPlugin::DEFAULT_ACIDEV_URL);
  EXPECT_TRUE(plugin.tools().empty());  // nothing loads before initialize()
}

}  // namespace
}  // namespace kivo::acidev
