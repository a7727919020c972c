// Every setting the server reads is in README.md's settings table. Settings are found in the
// sources outside tests and benchmarks: accessor calls (get_string, get_int, ..., getenv, env)
// naming a setting directly or through a constant, and kivo::common::Setting declarations.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/regex.hpp>

namespace {

namespace fs = std::filesystem;

// Folders that hold no server code.
const std::set<std::string> SKIPPED_DIRS = {".git",         "tests",   "bench", "fuzz",
                                            "node_modules", "scripts", "cmake"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Source {
  std::string where;  // path relative to the source root
  std::string text;
};

std::vector<Source> server_sources(const fs::path& root) {
  std::vector<Source> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (SKIPPED_DIRS.count(name) || name.starts_with("build") || name.starts_with("."))
        it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (ext != ".h" && ext != ".hpp" && ext != ".cpp" && ext != ".cc") continue;
    out.push_back({fs::relative(it->path(), root).string(), read_file(it->path())});
  }
  return out;
}

std::size_t line_of(const std::string& text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(
                 std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// Setting name → where it is read.
std::map<std::string, std::vector<std::string>> settings_read(const std::vector<Source>& sources) {
  static const std::string NAME = R"(([A-Z][A-Z0-9_]*[A-Z0-9]))";
  // Accessors of the settings service, the environment, and wrappers named after it (env,
  // envname of command-line options).
  static const std::string ACCESSOR =
      R"(\b(?:get_\w+|\w*getenv|env|envname|env_\w+|\w+_env)\s*\(\s*)";
  static const boost::regex literal_call(ACCESSOR + "\"" + NAME + "\"");
  // Through a constant (UPPER_CASE or kName): a lower-case variable is not followed.
  static const std::string CONSTANT = R"(([A-Z][A-Z0-9_]*|k[A-Z]\w*))";
  static const boost::regex constant_call(ACCESSOR + R"((?:[A-Za-z_]\w*::)*)" + CONSTANT +
                                          R"((?:\.data\(\)|\.c_str\(\))?\s*[,)])");
  // Only constants: a plain variable holding such a text (an error name, say) is no setting.
  static const boost::regex constant_definition(R"(\b(?:constexpr|const)\b[^;=(){}]*?\b)" +
                                                CONSTANT + R"(\s*(?:=\s*|\{\s*)\")" + NAME + "\"");
  static const boost::regex setting_declaration(R"(\bSetting\s*(?:\w+\s*)?\{\s*\")" + NAME + "\"");

  std::map<std::string, std::set<std::string>> constants;  // identifier → the names it holds
  for (const auto& s : sources)
    for (boost::sregex_iterator m(s.text.begin(), s.text.end(), constant_definition), end; m != end;
         ++m)
      constants[(*m)[1]].insert((*m)[2]);

  std::map<std::string, std::vector<std::string>> out;
  auto add = [&](const std::string& name, const Source& s, const boost::smatch& m) {
    out[name].push_back(s.where + ":" +
                        std::to_string(line_of(s.text, static_cast<std::size_t>(m.position()))));
  };
  for (const auto& s : sources) {
    for (boost::sregex_iterator m(s.text.begin(), s.text.end(), literal_call), end; m != end; ++m)
      add((*m)[1], s, *m);
    for (boost::sregex_iterator m(s.text.begin(), s.text.end(), setting_declaration), end; m != end;
         ++m)
      add((*m)[1], s, *m);
    for (boost::sregex_iterator m(s.text.begin(), s.text.end(), constant_call), end; m != end;
         ++m) {
      const auto found = constants.find((*m)[1]);
      if (found == constants.end()) continue;  // a variable or a JSON member, not a setting name
      for (const auto& name : found->second) add(name, s, *m);
    }
  }
  return out;
}

// The names in backticks in the first column of the `| setting | default | meaning |` table.
std::set<std::string> documented_settings(const std::string& readme) {
  std::set<std::string> out;
  std::istringstream in(readme);
  bool in_table = false;
  static const boost::regex name("`([A-Z][A-Z0-9_]*)`");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("| setting | default | meaning |")) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (!line.starts_with("|")) {
      in_table = false;
      continue;
    }
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    for (boost::sregex_iterator m(first.begin(), first.end(), name), end; m != end; ++m)
      out.insert((*m)[1]);
  }
  return out;
}

TEST(SettingsDocumentation, EverySettingReadIsInTheReadmeTable) {
  const fs::path root = KIVO_SOURCE_DIR;
  const auto read = settings_read(server_sources(root));
  const auto documented = documented_settings(read_file(root / "README.md"));
  ASSERT_FALSE(documented.empty()) << "README.md has no settings table";

  // The scan finds settings in each of its forms: a literal, a constant, a Setting declaration.
  for (const char* known : {"KIVO_DATABASE_URL", "GOOGLE_API_ROOT_URL", "CURSOR_API_URL"})
    EXPECT_TRUE(read.count(known)) << "the scan no longer finds " << known;

  for (const auto& [name, places] : read) {
    if (documented.count(name)) continue;
    std::string where;
    for (const auto& p : places) where += "\n  " + p;
    ADD_FAILURE() << name << " is read but not in README.md's settings table:" << where;
  }
}

}  // namespace
