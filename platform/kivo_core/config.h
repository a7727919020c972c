#pragma once
// Settings from the process environment and an optional .env file.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core {

class ConfigService {
 public:
  // Reads the environment; values from `env_file` (KEY=VALUE lines, `#` comments, optional
  // `export `, quotes stripped) fill keys the environment lacks. A missing file is no failure.
  explicit ConfigService(const std::string& env_file = ".env");
  // Fixed settings, for tests and tools; the environment is not read.
  explicit ConfigService(std::map<std::string, std::string> values);

  // The setting's text, or nothing when it is unset.
  std::optional<std::string> get_string(std::string_view key) const;
  // The setting's text, or `default_value` when it is unset.
  std::string get_string(std::string_view key, std::string_view default_value) const;
  // Integer setting; `default_value` when unset; std::invalid_argument when not a number.
  long long get_int(std::string_view key, long long default_value) const;

  // Overrides a setting in this instance (for tests and command-line flags); call it before
  // the service is shared between threads.
  void set(std::string key, std::string value);

 private:
  std::map<std::string, std::string, std::less<>> values_;  // immutable after start-up
};

}  // namespace kivo_core
