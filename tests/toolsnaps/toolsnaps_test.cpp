// What agents see of every shipped plugin: each MCP tool's name, description and input schema,
// compared with tests/toolsnaps/<tool>.json. KIVO_UPDATE_TOOLSNAPS=1 rewrites the files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "apps/kivo/plugins.h"
#include "kivo_server_plugins/handler/interface.h"
#include "kivo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "kivo_server_plugins/handler/mcp/mcp_generator.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/plugin.h"
#include "platform/web/app.h"
#include "tests/support/common/test_plugin.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Two-space indentation, members in their order, so a change reads as a small diff.
void write_pretty(std::string& out, const json::value& v, int indent) {
  // Members sit two spaces deeper than the closing bracket: at indent 0 the pad is two spaces and
  // the close is empty.
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  const std::string close(static_cast<std::size_t>(indent), ' ');
  // Empty objects and arrays fail these tests and reach the last branch, which prints them on one
  // line as {} or [].
  if (const auto* o = v.if_object(); o && !o->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& m : *o) {
      // The comma is written before every member but the first, so none trails the last one.
      if (!first) out += ",\n";
      first = false;
      // Serializing the key as a JSON string adds the quotes and escapes what needs it.
      out += pad + json::serialize(json::string(m.key())) + ": ";
      write_pretty(out, m.value(), indent + 2);
    }
    out += "\n" + close + "}";
  } else if (const auto* a = v.if_array(); a && !a->empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      write_pretty(out, e, indent + 2);
    }
    out += "\n" + close + "]";
  } else {
    out += json::serialize(v);
  }
}

std::string pretty(const json::value& v) {
  std::string out;
  write_pretty(out, v, 0);
  // The final newline is part of the compared text, so a snapshot edited by hand must keep it.
  out += "\n";
  return out;
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps line endings as they are, matching how the snapshots are written. A file
  // that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines that differ, "-" expected, "+" actual, with their line numbers.
std::string line_diff(const std::string& expected, const std::string& actual) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline strips the newline, so a last line gives the same entry with or without one.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto e = lines(expected);
  const auto a = lines(actual);
  std::string out;
  // Lines are paired by position, not realigned. Expected "a, b" against actual "a, x, b" gives "2
  // - b", "2 + x" and "3 + b", so one inserted line can mark everything after it.
  for (std::size_t i = 0; i < std::max(e.size(), a.size()); ++i) {
    const std::string* el = i < e.size() ? &e[i] : nullptr;
    const std::string* al = i < a.size() ? &a[i] : nullptr;
    if (el && al && *el == *al) continue;
    if (el) out += std::to_string(i + 1) + " - " + *el + "\n";
    if (al) out += std::to_string(i + 1) + " + " + *al + "\n";
  }
  return out;
}

// Every shipped plugin built as `kivo serve` builds it, on a test host, with its MCP server.
struct Shipped {
  Shipped() {
    // Registration comes first because the loop below takes its descriptors from the registry.
    kivo::app::register_shipped_plugins();
    kivo_core::ServiceBundle bundle = host.bundle();
    bundle.put<kivo_core::ConfigService>(
        std::make_shared<kivo_core::ConfigService>(std::map<std::string, std::string>{}));
    // No handler object exists here; the cast only gives the null pointer its type. The merge must
    // precede the loop, which constructs the plugins from this bundle.
    bundle.merge(kivo::handler::HttpHandler::create_injections(
        static_cast<const kivo::handler::HttpHandler*>(nullptr)));
    for (const auto& descriptor : kivo_core::PluginRegistry::instance().for_handler(
             kivo_core::handler_key<kivo::handler::HttpHandler>()))
      plugins.push_back(kivo_core::construct_plugin(descriptor, bundle));
    // Borrowed pointers; the plugins member keeps ownership.
    std::vector<kivo_core::Plugin*> raw;
    for (const auto& p : plugins) raw.push_back(p.get());
    // The generator has to run before the handler is built, since its mcps and mcp_apps are what
    // the handler is given. Plugins are initialized last because that step needs the handler.
    generator.generate_fastmcp(raw);
    mcp = std::make_unique<kivo::handler::mcp::McpFastApiHandler>(
        app, generator.mcps, generator.mcp_apps, nullptr, "/api/", nullptr);
    for (auto* p : raw) kivo::handler::mcp::McpFastApiHandler::initialize_plugin(mcp.get(), *p);
  }

  // Members are destroyed in reverse order, so mcp goes first, and the plugins go before the host
  // whose bundle they were built from.
  kivo::test_support::TestHost host;
  std::vector<std::unique_ptr<kivo_core::Plugin>> plugins;
  kivo::handler::mcp::McpGenerator generator;
  std::shared_ptr<kivo::web::App> app = std::make_shared<kivo::web::App>();
  std::unique_ptr<kivo::handler::mcp::McpFastApiHandler> mcp;
};

TEST(ToolSnapshots, EveryShippedToolMatchesItsSnapshot) {
  const char* update_flag = std::getenv("KIVO_UPDATE_TOOLSNAPS");
  // Only the exact value "1" turns rewriting on; "true" or "0" leaves the test comparing.
  const bool update = update_flag && std::string(update_flag) == "1";
  const fs::path dir = KIVO_TOOLSNAPS_DIR;

  Shipped shipped;
  // A wrong count ends the test here, before any snapshot is written or removed, so an update run
  // with plugins missing cannot delete their files. Adding or dropping a shipped plugin means
  // changing this number.
  ASSERT_EQ(shipped.plugins.size(), 12u);
  std::set<std::string> seen;
  for (const auto& [plugin, server] : shipped.generator.mcps) {
    for (const auto& tool : server->tools()) {
      const json::object described = tool->describe();
      // Only these three keys are kept, in this order, so other keys in the description never
      // cause a difference. A tool with no description is recorded as null, while a missing name
      // or schema makes at() throw.
      json::object snapshot{
          {"name", described.at("name")},
          {"description",
           described.contains("description") ? described.at("description") : nullptr},
          {"inputSchema", described.at("inputSchema")}};
      const std::string name = tool->name;
      // Tools from all plugins share one directory and the name is the file name, so two with the
      // same name would use the same snapshot. The check does not stop the loop.
      EXPECT_TRUE(seen.insert(name).second) << "two tools named " << name;
      const fs::path file = dir / (name + ".json");
      const std::string actual = pretty(snapshot);
      if (update) {
        // The temporary stream truncates the old file and closes at the end of the statement.
        std::ofstream(file, std::ios::binary) << actual;
        continue;
      }
      // A missing snapshot is recorded as a failure and the loop goes on, so one run reports every
      // tool that needs attention.
      if (!fs::exists(file)) {
        ADD_FAILURE() << "no snapshot " << file.string() << " for tool " << name << " of plugin "
                      << plugin << " (run with KIVO_UPDATE_TOOLSNAPS=1 to write it)";
        continue;
      }
      const std::string expected = read_file(file);
      EXPECT_EQ(expected, actual) << "tool " << name << " differs from " << file.string() << ":\n"
                                  << line_diff(expected, actual)
                                  << "(run with KIVO_UPDATE_TOOLSNAPS=1 if the change is meant)";
    }
  }
  // A snapshot without a tool is a tool that went away.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    // The stem undoes the naming above: "echo.json" gives "echo", which must be among the names
    // seen.
    const std::string tool = entry.path().stem().string();
    if (seen.count(tool)) continue;
    // An update run deletes the leftover file; a normal run fails and leaves it in place.
    if (update)
      fs::remove(entry.path());
    else
      ADD_FAILURE() << "snapshot " << entry.path().filename().string() << " names no shipped tool";
  }
}

}  // namespace
