/*
 * Checks how settings are found, parsed and validated. The file cases write a temporary .env file,
 * build a ConfigService from its path and compare its answers with the process environment; others
 * pass a fixed map, for which the environment does not count. The rule tests declare small tables
 * of Setting constants and hand them, with a configuration, to first_invalid_setting or
 * unknown_setting_warnings, whose exact wording they compare. The environment is shared by the
 * whole process, so variables set by a test have to be unset again.
 */
#include "platform/kivo_core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo_core {
namespace {

// Gives each test a file path of its own process. The file exists only once a test calls write,
// which comes before building the ConfigService.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The process id keeps test programs that run at the same time from overwriting each other's
  // file.
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("kivo-config-test-" + std::to_string(::getpid()) + ".env");
  }
  // Runs after failed tests too, so neither the file nor the variable reaches the next test.
  // Removing a file that was never written is no error.
  void TearDown() override {
    std::filesystem::remove(path_);
    ::unsetenv("KIVO_CONFIG_TEST_FROM_BOTH");
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // ConfigService reads it. A second call replaces the file's contents.
  void write(const std::string& text) { std::ofstream(path_) << text; }

  std::filesystem::path path_;
};

TEST_F(ConfigFileTest, ReadsEnvFileLines) {
  // The position of the lines matters: the two malformed ones are the 11th and 12th, and the
  // expected problems name these numbers. Add new lines below them.
  write(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED  =  padded value  \n"
      "export EXPORTED=yes\n"
      "DOUBLE=\"quoted # not a comment\"\n"
      "SINGLE='single'\n"
      "UNBALANCED=\"open\n"
      "URL=postgresql://u:p@h/db?x=1\n"
      "EMPTY=\n"
      "no equals sign here\n"
      "=no key\n"
      "REPEATED=first\n"
      "REPEATED=second\n"
      "WINDOWS=crlf\r\n");
  const ConfigService config(path_.string());
  // Blanks around name and value go, those inside stay. Quotes are removed only as a pair, so
  // UNBALANCED keeps its opening one. The first equals sign splits the line, which leaves "x=1" in
  // the URL whole, and the later of two equal names wins.
  const std::pair<const char*, const char*> cases[] = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"DOUBLE", "quoted # not a comment"},
      {"SINGLE", "single"},
      {"UNBALANCED", "\"open"},
      {"URL", "postgresql://u:p@h/db?x=1"},
      {"REPEATED", "second"},
      {"WINDOWS", "crlf"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(config.get_string(key), expected) << key;
  EXPECT_EQ(config.get_string("EMPTY"), std::nullopt);  // an empty value is an unset one
  EXPECT_EQ(config.get_string("no equals sign here"), std::nullopt);
  // Lines 11 and 12 name no setting: each is reported with its number.
  EXPECT_EQ(config.env_file_problems(),
            (std::vector<std::string>{
                path_.string() + " line 11 is ignored: expected NAME=value",
                path_.string() + " line 12 is ignored: no setting name before \"=\""}));
  // A comment line defines no setting, and it is not among the reported problems either.
  EXPECT_EQ(config.get_string("# comment"), std::nullopt);
}

TEST_F(ConfigFileTest, EnvironmentWinsOverFile) {
  write("KIVO_CONFIG_TEST_FROM_BOTH=file\n");
  ::setenv("KIVO_CONFIG_TEST_FROM_BOTH", "environment", 1);
  const ConfigService config(path_.string());
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_FROM_BOTH"), "environment");
  // PATH is not in the file, so this value can come from the environment alone.
  EXPECT_EQ(config.get_string("PATH"), std::getenv("PATH"));
  // Set but empty, the variable is unset, and still comes before the file.
  ::setenv("KIVO_CONFIG_TEST_FROM_BOTH", "", 1);
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_FROM_BOTH"), std::nullopt);
  // The caller's default applies and not "file": an empty variable hides the file's entry instead
  // of giving way to it.
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_FROM_BOTH", "default"), "default");
}

// The environment is read at each lookup: a variable set later still wins over the file.
TEST_F(ConfigFileTest, EnvironmentIsReadAtEachLookup) {
  write("KIVO_CONFIG_TEST_FROM_BOTH=file\n");
  const ConfigService config(path_.string());
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_FROM_BOTH"), "file");
  ::setenv("KIVO_CONFIG_TEST_FROM_BOTH", "environment", 1);
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_FROM_BOTH"), "environment");
  ::unsetenv("KIVO_CONFIG_TEST_FROM_BOTH");
  // Removing the variable, unlike setting it to empty, brings the file's value back.
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_FROM_BOTH"), "file");
}

// Names past the room a lookup keeps on the stack are read from the environment alike.
TEST_F(ConfigFileTest, LongNamesAreReadFromTheEnvironment) {
  const ConfigService config(path_.string());
  // With its terminating NUL a name of 127 characters takes 128 bytes, and one of 128 takes one
  // more, so the first two lengths lie on either side of that edge; 200 is well past it.
  for (const std::size_t length : {127, 128, 200}) {
    // The prefix has 17 characters, so the whole name gets exactly the wanted length.
    const std::string name = "KIVO_CONFIG_TEST_" + std::string(length - 17, 'X');
    ::setenv(name.c_str(), "environment", 1);
    EXPECT_EQ(config.get_string(name), "environment") << length;
    // One character longer than the variable that is set: a lookup that cut the name short would
    // wrongly find that one.
    EXPECT_EQ(config.get_string(name + "X"), std::nullopt) << length;
    ::unsetenv(name.c_str());
  }
}

// Nothing is written here, and the suffix makes the path one that no test creates. Building the
// service must not throw, and an unknown name is simply unset.
TEST_F(ConfigFileTest, MissingFileIsNoFailure) {
  const ConfigService config((path_.string() + ".absent"));
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_UNSET"), std::nullopt);
}

TEST(ConfigServiceTest, DefaultsAndOverrides) {
  // Naming the map type selects the constructor for fixed settings, not the one that takes a file
  // path.
  ConfigService config(std::map<std::string, std::string>{{"A", "1"}, {"EMPTY", ""}});
  EXPECT_EQ(config.get_string("A", "d"), "1");
  EXPECT_EQ(config.get_string("B", "d"), "d");
  EXPECT_EQ(config.get_string("EMPTY", "d"), "d");  // empty is unset: the default applies
  EXPECT_EQ(config.get_string("EMPTY"), std::nullopt);
  EXPECT_EQ(config.get_string("PATH"), std::nullopt);  // fixed settings ignore the environment
  // set replaces a value in place, and the next lookup sees it.
  config.set("A", "2");
  EXPECT_EQ(config.get_string("A"), "2");
  config.set("A", "");  // an empty override makes it unset
  EXPECT_EQ(config.get_string("A"), std::nullopt);
  EXPECT_EQ(config.get_string("A", "d"), "d");
}

// An unset or empty setting gives the default, while text that is present but no integer throws,
// so that a typing error does not silently turn into the default.
TEST(ConfigServiceTest, GetInt) {
  const ConfigService config(std::map<std::string, std::string>{{"N", "42"},
                                                                {"NEG", "-7"},
                                                                {"PADDED", " 8 "},
                                                                {"TEXT", "abc"},
                                                                {"TRAILING", "12abc"},
                                                                {"EMPTY", ""},
                                                                {"HUGE", "99999999999999999999"},
                                                                {"FLOAT", "1.5"}});
  EXPECT_EQ(config.get_int("N", 0), 42);
  EXPECT_EQ(config.get_int("NEG", 0), -7);
  EXPECT_EQ(config.get_int("PADDED", 0), 8);
  EXPECT_EQ(config.get_int("UNSET", 5), 5);
  EXPECT_EQ(config.get_int("EMPTY", 5), 5);
  // The whole text must be a number: "12abc" is not read as 12, nor "1.5" as 1. HUGE has 20 digits
  // and is beyond the 64-bit range.
  for (const char* key : {"TEXT", "TRAILING", "HUGE", "FLOAT"}) {
    EXPECT_THROW(config.get_int(key, 0), std::invalid_argument) << key;
  }
}

TEST(SettingRulesTest, FirstInvalidSettingNamesTheValueAndWhatIsAccepted) {
  // The constants are static because the constexpr table below stores their addresses, which must
  // be known at compile time. After the name come the default, the description and the accepted
  // form.
  static constexpr Setting N{"N", nullptr, "", setting_form::integer(1, 10)};
  static constexpr Setting B{"B", nullptr, "", setting_form::boolean};
  static constexpr Setting U{"U", nullptr, "", setting_form::http_url};
  static constexpr Setting R{"R", nullptr, "", setting_form::redis_url};
  static constexpr Setting L{"L", nullptr, "", setting_form::choice("info warn")};
  static constexpr Setting H{"H", nullptr, "", setting_form::host};
  // The form is spelled out field by field to add the secret flag to the same range as N. Its
  // value must then be left out of the message.
  static constexpr Setting S{
      "S", nullptr, "", {.kind = SettingKind::integer, .min = 1, .max = 10, .secret = true}};
  // The order counts: when several settings are invalid, the first one in this table is reported.
  static constexpr const Setting* rules[] = {&N, &B, &U, &R, &L, &H, &S};
  // One setting with its value and the exact line expected. The cases also fix how a bad value is
  // shown: credentials in a Redis URL become ***, a line break is written as \x0a so that the
  // message stays on one line, and a secret is not shown at all.
  struct Case {
    const char* name;
    const char* value;
    const char* line;  // nullptr: accepted
  } cases[] = {
      {"N", "1", nullptr},
      {"N", " 10 ", nullptr},
      {"N", "0", "N=\"0\" is not accepted: expected an integer from 1 to 10"},
      {"N", "11", "N=\"11\" is not accepted: expected an integer from 1 to 10"},
      {"N", "", nullptr},  // empty: unset
      {"B", "0", nullptr},
      {"B", "", nullptr},
      {"B", "yes", "B=\"yes\" is not accepted: expected true, false, 1 or 0"},
      {"U", "", nullptr},  // empty: unset
      {"U", "https://kivo.example.com/base", nullptr},
      {"U", "ftp://host",
       "U=\"ftp://host\" is not accepted: expected an absolute http:// or https:// URL"},
      {"U", "http://",
       "U=\"http://\" is not accepted: expected an absolute http:// or https:// URL"},
      {"R", "redis://:pw@127.0.0.1:6379/2", nullptr},
      {"R", "redis://user:pw@ host/0",
       "R=\"redis://***@ host/0\" is not accepted: expected "
       "redis://[[user]:password@]host[:port][/db] (not a URL)"},
      {"H", "e2b.app", nullptr},
      {"H", "127.0.0.1", nullptr},
      {"H", "https://e2b.app",
       "H=\"https://e2b.app\" is not accepted: expected a host name such as example.com"},
      {"H", "e2b..app", "H=\"e2b..app\" is not accepted: expected a host name such as example.com"},
      {"H", "-e2b.app", "H=\"-e2b.app\" is not accepted: expected a host name such as example.com"},
      {"L", "warn", nullptr},
      {"L", "", nullptr},
      {"L", "Warn", "L=\"Warn\" is not accepted: expected one of info, warn"},
      {"L", "nfo", "L=\"nfo\" is not accepted: expected one of info, warn"},  // a part of one
      {"L", "info warn", "L=\"info warn\" is not accepted: expected one of info, warn"},
      {"L", "a\nb", "L=\"a\\x0ab\" is not accepted: expected one of info, warn"},
      {"S", "secret", "S (value not shown) is not accepted: expected an integer from 1 to 10"},
  };
  for (const auto& c : cases) {
    // The configuration holds this one setting, so a reported line can only be about it; the other
    // rules find their settings unset.
    const ConfigService config(std::map<std::string, std::string>{{c.name, c.value}});
    const auto line = first_invalid_setting(config, rules);
    if (c.line) {
      EXPECT_EQ(line, c.line) << c.name << "=" << c.value;
    } else {
      EXPECT_EQ(line, std::nullopt) << c.name << "=" << c.value;
    }
  }
  // Unset settings are not checked; the first broken one in table order is named.
  EXPECT_EQ(first_invalid_setting(ConfigService(std::map<std::string, std::string>{}), rules),
            std::nullopt);
  // Both values are invalid. The map sorts L before N, so naming N shows that the table's order
  // decides and not the map's.
  const ConfigService two(std::map<std::string, std::string>{{"L", "x"}, {"N", "x"}});
  EXPECT_TRUE(first_invalid_setting(two, rules)->starts_with("N="));
}

TEST(SettingRulesTest, DeclaredSettingsAreCheckedByTheirForm) {
  static constexpr Setting URL{"X_URL", nullptr, "a root", setting_form::http_url};
  static constexpr Setting COUNT{"X_COUNT", "1", "a count", setting_form::integer(1, 3)};
  static constexpr Setting NOTE{"X_NOTE", nullptr, "any text"};
  static constexpr const Setting* LIST[] = {&NOTE, &URL, &COUNT};
  const ConfigService fine(std::map<std::string, std::string>{
      {"X_URL", "https://a.example"}, {"X_COUNT", "3"}, {"X_NOTE", "?? anything"}});
  EXPECT_EQ(first_invalid_setting(fine, LIST), std::nullopt);
  // Both values break their rule: one lacks a scheme, the other is above 3. X_URL stands before
  // X_COUNT in the list and is the one reported.
  const ConfigService bad(
      std::map<std::string, std::string>{{"X_URL", "a.example"}, {"X_COUNT", "4"}});
  EXPECT_EQ(first_invalid_setting(bad, LIST),
            "X_URL=\"a.example\" is not accepted: expected an absolute http:// or https:// URL");
}

TEST(SettingRulesTest, UnknownNamesThatLookMeantForTheServerAreWarnedWithTheClosestName) {
  static constexpr Setting LOG_LEVEL{"KIVO_LOG_LEVEL", "info", "log level"};
  static constexpr Setting IO_THREADS{"KIVO_IO_THREADS", "0", "threads"};
  static constexpr Setting KIVO_URL{"KIVO_API_URL", nullptr, "public URL"};
  static constexpr Setting API_URL{"GITHUB_API_URL", nullptr, "REST root"};
  // The declared names also supply the prefixes: with GITHUB_API_URL here, names that start with
  // GITHUB_ are compared, while GOOGLE_ matches none and stays quiet.
  static constexpr const Setting* DECLARED[] = {&LOG_LEVEL, &IO_THREADS, &KIVO_URL, &API_URL};
  // Under KIVO_ even a name far from all declared ones is warned of, apart from the two exceptions
  // marked below. Under GITHUB_ only a near miss counts: the swapped letters of GITHUB_API_ULR are
  // reported, GITHUB_TOKEN is not.
  const struct {
    const char* name;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"KIVO_LOGLEVEL", "Unknown setting KIVO_LOGLEVEL: did you mean KIVO_LOG_LEVEL?"},
      {"KIVO_API_ULR", "Unknown setting KIVO_API_ULR: did you mean KIVO_API_URL?"},
      {"KIVO_PORT",  // a guess, far from every declared name
       "Unknown setting KIVO_PORT: kivo reads no such setting (the closest is KIVO_API_URL)"},
      {"KIVO_TOKEN", nullptr},           // the README's shell variable
      {"KIVO_TEST_REDIS_URL", nullptr},  // the test harness's
      {"GITHUB_API_ULR", "Unknown setting GITHUB_API_ULR: did you mean GITHUB_API_URL?"},
      {"KIVO_LOG_LEVEL", nullptr},                  // declared
      {"GITHUB_TOKEN", nullptr},                    // another tool's, far from every declared name
      {"GOOGLE_APPLICATION_CREDENTIALS", nullptr},  // a prefix no declared name has
      {"PATH", nullptr},
      {"HOME", nullptr},
  };
  for (const auto& c : cases) {
    // Only the name is judged here, so any value that is not empty will do.
    const ConfigService config(std::map<std::string, std::string>{{c.name, "x"}});
    const auto lines = unknown_setting_warnings(config, DECLARED);
    if (c.warning) {
      EXPECT_EQ(lines, std::vector<std::string>{c.warning}) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines.front());
    }
  }
}

// Only kivo reads its .env file: each line of it that names no setting is warned of with its
// number, also under a prefix no setting has or with no prefix at all.
TEST_F(ConfigFileTest, EnvFileLinesThatNameNoSettingAreWarnedWithTheirNumber) {
  static constexpr Setting LOG_LEVEL{"KIVO_LOG_LEVEL", "info", "log level"};
  static constexpr Setting KIVO_URL{"KIVO_API_URL", nullptr, "public URL"};
  static constexpr const Setting* DECLARED[] = {&LOG_LEVEL, &KIVO_URL};
  write(
      "# comment\n"
      "KIVO_LOG_LEVEL=info\n"
      "PORT=9000\n"
      "KIVO_LOGLEVEL=warn\n"
      "\n"
      "KIVO_CONFIG_TEST_PORT=1\n"
      "GITHUB_TOKEN=t\n"
      "KIVO_TOKEN=t\n");
  const ConfigService config(path_.string());
  const auto lines = unknown_setting_warnings(config, DECLARED);
  const std::string file = path_.string();
  // GITHUB_TOKEN and KIVO_TOKEN, which pass without a warning in the test above, are reported here
  // because they stand in the file. A close name is suggested, a distant one is only mentioned,
  // and some lines mention none.
  const std::vector<std::string> expected = {
      "Unknown setting PORT: kivo reads no such setting (" + file + " line 3)",
      "Unknown setting KIVO_LOGLEVEL: did you mean KIVO_LOG_LEVEL? (" + file + " line 4)",
      "Unknown setting KIVO_CONFIG_TEST_PORT: kivo reads no such setting (the closest is "
      "KIVO_LOG_LEVEL; " +
          file + " line 6)",
      "Unknown setting GITHUB_TOKEN: kivo reads no such setting (" + file + " line 7)",
      "Unknown setting KIVO_TOKEN: kivo reads no such setting (" + file + " line 8)",
  };
  // Checks that each line is contained and not that the lists are equal, because the environment
  // of the test run may add warnings of its own.
  for (const auto& line : expected) EXPECT_THAT(lines, ::testing::Contains(line));
  // A declared setting must not be reported. The colon matters: a warning about it would read
  // "Unknown setting KIVO_LOG_LEVEL:", while as a suggestion the name is followed by "?" or ";".
  for (const auto& line : lines) EXPECT_EQ(line.find("KIVO_LOG_LEVEL:"), std::string::npos) << line;
}

TEST_F(ConfigFileTest, NamesComeFromTheEnvironmentAndTheEnvFile) {
  write("KIVO_FROM_FILE=1\n");
  ::setenv("KIVO_FROM_ENVIRONMENT", "1", 1);
  const ConfigService config(path_.string());
  // Collected while the variable is still set. It is unset right after, before the checks, because
  // TearDown does not clear this one.
  const auto names = config.names();
  ::unsetenv("KIVO_FROM_ENVIRONMENT");
  // Searched for by name, as the list also holds whatever else the environment contains.
  EXPECT_NE(std::find(names.begin(), names.end(), "KIVO_FROM_FILE"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "KIVO_FROM_ENVIRONMENT"), names.end());
}

}  // namespace
}  // namespace kivo_core
