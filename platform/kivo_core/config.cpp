#include "platform/kivo_core/config.h"

#include <charconv>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace kivo_core {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Lines without "=" are ignored; later lines replace earlier ones.
void read_env_file(const std::string& path, std::map<std::string, std::string, std::less<>>& out) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.starts_with("export ")) text = trim(text.substr(7));
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim(text.substr(0, eq));
    if (key.empty()) continue;
    out.insert_or_assign(std::string(key), std::string(unquote(trim(text.substr(eq + 1)))));
  }
}

}  // namespace

ConfigService::ConfigService(const std::string& env_file) {
  if (!env_file.empty()) read_env_file(env_file, values_);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values_.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
}

ConfigService::ConfigService(std::map<std::string, std::string> values)
    : values_(values.begin(), values.end()) {}

std::optional<std::string> ConfigService::get_string(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string ConfigService::get_string(std::string_view key, std::string_view default_value) const {
  const auto it = values_.find(key);
  return it == values_.end() ? std::string(default_value) : it->second;
}

long long ConfigService::get_int(std::string_view key, long long default_value) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return default_value;
  const std::string_view text = trim(it->second);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw std::invalid_argument("Setting " + std::string(key) + " is not an integer");
  }
  return value;
}

void ConfigService::set(std::string key, std::string value) {
  values_.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace kivo_core
