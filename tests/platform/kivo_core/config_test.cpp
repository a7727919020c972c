#include "platform/kivo_core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kivo_core {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("kivo-config-test-" + std::to_string(::getpid()) + ".env");
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    ::unsetenv("KIVO_CONFIG_TEST_FROM_BOTH");
  }
  void write(const std::string& text) { std::ofstream(path_) << text; }

  std::filesystem::path path_;
};

TEST_F(ConfigFileTest, ReadsEnvFileLines) {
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
  const std::pair<const char*, const char*> cases[] = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"DOUBLE", "quoted # not a comment"},
      {"SINGLE", "single"},
      {"UNBALANCED", "\"open"},
      {"URL", "postgresql://u:p@h/db?x=1"},
      {"EMPTY", ""},
      {"REPEATED", "second"},
      {"WINDOWS", "crlf"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(config.get_string(key), expected) << key;
  EXPECT_EQ(config.get_string("no equals sign here"), std::nullopt);
  EXPECT_EQ(config.get_string("# comment"), std::nullopt);
}

TEST_F(ConfigFileTest, EnvironmentWinsOverFile) {
  write("KIVO_CONFIG_TEST_FROM_BOTH=file\n");
  ::setenv("KIVO_CONFIG_TEST_FROM_BOTH", "environment", 1);
  const ConfigService config(path_.string());
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_FROM_BOTH"), "environment");
  EXPECT_EQ(config.get_string("PATH"), std::getenv("PATH"));
}

TEST_F(ConfigFileTest, MissingFileIsNoFailure) {
  const ConfigService config((path_.string() + ".absent"));
  EXPECT_EQ(config.get_string("KIVO_CONFIG_TEST_UNSET"), std::nullopt);
}

TEST(ConfigServiceTest, DefaultsAndOverrides) {
  ConfigService config(std::map<std::string, std::string>{{"A", "1"}, {"EMPTY", ""}});
  EXPECT_EQ(config.get_string("A", "d"), "1");
  EXPECT_EQ(config.get_string("B", "d"), "d");
  EXPECT_EQ(config.get_string("EMPTY", "d"), "");      // set but empty is not unset
  EXPECT_EQ(config.get_string("PATH"), std::nullopt);  // fixed settings ignore the environment
  config.set("A", "2");
  EXPECT_EQ(config.get_string("A"), "2");
}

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
  for (const char* key : {"TEXT", "TRAILING", "EMPTY", "HUGE", "FLOAT"}) {
    EXPECT_THROW(config.get_int(key, 0), std::invalid_argument) << key;
  }
}

}  // namespace
}  // namespace kivo_core
