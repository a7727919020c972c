/*
 * Looks settings up by name and checks them for start-up. A look-up tries the overrides, then the
 * live environment, then the values taken from the file at construction, and the string and
 * integer getters build on that one view. The checks use the same service: `first_invalid_setting`
 * stops at the first declared setting whose text its form refuses, and `unknown_setting_warnings`
 * compares the names present with the declared ones. Apart from the creation of the process-wide
 * instance nothing here is synchronised, so `set` has to come before threads share a service.
 */
#include "platform/kivo_core/config.h"
#include "platform/codec/codec.h"

#include "platform/redis/url.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kivo_core {
namespace {

std::string_view trim(std::string_view text) { return kivo::codec::trim(text, " \t\r\n"); }

// Takes off one pair of matching quotes; a lone quote or a mismatched pair is returned as it is.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Later lines replace earlier ones; a line that names no setting is passed over and said so in
// `problems`. `lines` has the number of the line each value came from.
void read_env_file(const std::string& path, std::map<std::string, std::string, std::less<>>& out,
                   std::map<std::string, int, std::less<>>& lines,
                   std::vector<std::string>& problems) {
  // A file that cannot be opened yields no line, so the loop does not run.
  std::ifstream in(path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.starts_with("export ")) text = trim(text.substr(7));
    // The first "=" splits the line, so `A=b=c` sets A to `b=c`.
    const auto eq = text.find('=');
    const auto key = eq == std::string_view::npos ? std::string_view() : trim(text.substr(0, eq));
    if (key.empty()) {
      problems.push_back(
          path + " line " + std::to_string(number) + " is ignored: " +
          (eq == std::string_view::npos ? "expected NAME=value" : "no setting name before \"=\""));
      continue;
    }
    // Trimmed before unquoting, so spaces inside the quotes survive. Key and value may be views
    // into `line`, which the next `getline` overwrites, hence the copies.
    out.insert_or_assign(std::string(key), std::string(unquote(trim(text.substr(eq + 1)))));
    lines.insert_or_assign(std::string(key), number);
  }
}

std::optional<long long> parse_integer(std::string_view text) {
  text = trim(text);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: `12ms` stops early, `+5` does not start, and a value too
  // large for long long sets `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_url_with_host(std::string_view text, std::initializer_list<std::string_view> schemes) {
  // A relative reference fails to parse here; the scheme is then compared letter for letter with
  // the names given.
  auto url = boost::urls::parse_absolute_uri(text);
  return url && !url->host().empty() &&
         std::find(schemes.begin(), schemes.end(), url->scheme()) != schemes.end();
}

// What a rule accepts, in the words of the start-up line.
std::string accepted(const SettingForm& rule) {
  switch (rule.kind) {
    case SettingKind::integer:
      return "expected an integer from " + std::to_string(rule.min) + " to " +
             std::to_string(rule.max);
    case SettingKind::boolean:
      return "expected true, false, 1 or 0";
    case SettingKind::http_url:
      return "expected an absolute http:// or https:// URL";
    case SettingKind::redis_url:
      return "expected " + std::string(kivo::redis::URL_FORM);
    case SettingKind::host:
      return "expected a host name such as example.com";
    case SettingKind::choice: {
      std::string list(rule.choices ? rule.choices : "");
      // Stepping by 2 passes the ", " just written; a step of 1 would find its space again and the
      // loop would not end. `a b` becomes `a, b`.
      for (std::size_t at = 0; (at = list.find(' ', at)) != std::string::npos; at += 2)
        list.replace(at, 1, ", ");
      return "expected one of " + list;
    }
    // `refusal` answers for these two kinds itself and does not come here for their wording.
    case SettingKind::text:
    case SettingKind::custom:
      break;
  }
  return "not accepted";
}

// Nothing when `text` keeps the rule, otherwise what the rule accepts.
std::optional<std::string> refusal(const SettingForm& rule, std::string_view text) {
  switch (rule.kind) {
    case SettingKind::text:
      return std::nullopt;
    case SettingKind::integer: {
      const auto value = parse_integer(text);
      if (value && *value >= rule.min && *value <= rule.max) return std::nullopt;
      break;
    }
    case SettingKind::boolean:
      if (parse_boolean_setting(text)) return std::nullopt;
      break;
    case SettingKind::http_url:
      if (is_url_with_host(text, {"http", "https"})) return std::nullopt;
      break;
    case SettingKind::redis_url: {
      const auto problem = kivo::redis::url_problem(text);
      if (!problem) return std::nullopt;
      return accepted(rule) + " (" + *problem + ")";
    }
    case SettingKind::host:
      if (is_host_name(text)) return std::nullopt;
      break;
    // The surrounding spaces rule out partial matches: `bug` is not found in the list `debug
    // info`.
    case SettingKind::choice:
      // A word of the list: no space in it, and a space or an end on each side of it there.
      if (!text.empty() && text.find(' ') == std::string_view::npos &&
          (" " + std::string(rule.choices ? rule.choices : "") + " ")
                  .find(" " + std::string(text) + " ") != std::string::npos)
        return std::nullopt;
      break;
    case SettingKind::custom:
      // The check words its own refusal; a form without a check takes any text.
      return rule.check ? rule.check(text) : std::nullopt;
  }
  return accepted(rule);
}

// The value as the start-up line shows it: quoted, control characters escaped, long ones cut,
// the user information of a URL (a password) masked.
std::string shown(std::string_view text) {
  constexpr std::size_t MAX_SHOWN = 80;
  // Declared outside the block because `text` may view it until the loop below is done.
  std::string masked;
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const auto at = text.rfind('@');
    if (at != std::string_view::npos && at > scheme_end) {
      masked = std::string(text.substr(0, scheme_end + 3)) + "***" + std::string(text.substr(at));
      text = masked;
    }
  }
  std::string out = "\"";
  // The limit counts bytes before escaping. Masking has to come first, because a cut could drop
  // the "@" and leave a password in view.
  for (std::size_t i = 0; i < text.size() && i < MAX_SHOWN; ++i) {
    // Unsigned, so bytes from 0x80 up pass through unchanged instead of comparing as negative,
    // below 0x20.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += c == '"' ? "\\\"" : "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      kivo::codec::append_hex(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > MAX_SHOWN) out += "...";
  return out + "\"";
}

}  // namespace

ConfigService::ConfigService(const std::string& env_file)
    : read_environment_(true), env_file_(env_file) {
  if (!env_file.empty()) read_env_file(env_file, file_values_, file_lines_, env_file_problems_);
}

int ConfigService::env_file_line(std::string_view key) const {
  const auto it = file_lines_.find(key);
  // Lines count from 1, which leaves 0 free to mean that the file did not set the key.
  return it == file_lines_.end() ? 0 : it->second;
}

// `read_environment_` keeps its default of false, and with no file lines recorded `env_file_line`
// gives 0 for any key.
ConfigService::ConfigService(std::map<std::string, std::string> values)
    : file_values_(values.begin(), values.end()) {}

std::string_view ConfigService::get_view(std::string_view key) const {
  // The view points into the map's own string, which a later `set` of the same key replaces.
  if (const auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  // The environment holds C strings: a key with a NUL in it names no variable.
  if (read_environment_ && !key.empty() && key.find('\0') == std::string_view::npos) {
    // `getenv` needs a terminating NUL, which a view does not promise; a name of up to 127
    // characters fits with it without a heap allocation.
    boost::container::small_vector<char, 128> name(key.begin(), key.end());
    name.push_back('\0');
    if (const char* value = std::getenv(name.data())) return value;
  }
  if (const auto it = file_values_.find(key); it != file_values_.end()) return it->second;
  return {};
}

std::optional<std::string> ConfigService::get_string(std::string_view key) const {
  const std::string_view value = get_view(key);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string ConfigService::get_string(std::string_view key, std::string_view default_value) const {
  auto value = get_string(key);
  return value ? std::move(*value) : std::string(default_value);
}

long long ConfigService::get_int(std::string_view key, long long default_value) const {
  const auto text = get_string(key);
  if (!text) return default_value;
  const auto value = parse_integer(*text);
  // Reached by text that is set but is no whole number, or one outside the range of long long. An
  // empty value counts as unset and has already given the default.
  if (!value) throw std::invalid_argument("Setting " + std::string(key) + " is not an integer");
  return *value;
}

void ConfigService::set(std::string key, std::string value) {
  overrides_.insert_or_assign(std::move(key), std::move(value));
}

// Callers share one object, so a `set` on it is seen by all of them. If the construction throws,
// `call_once` lets the next call try again.
std::shared_ptr<ConfigService> process_settings() {
  static std::once_flag once;
  static std::shared_ptr<ConfigService> settings;
  std::call_once(once, [] { settings = std::make_shared<ConfigService>(".env"); });
  return settings;
}

// Walks the labels between the dots; `a..b` and a trailing dot both give an empty label and are
// refused. An IPv4 address passes because its numbers are valid labels.
bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label) {
      const auto u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up are let through, so names written in UTF-8 pass. `isalnum` is defined
      // for the unsigned value, not for a negative char.
      if (!(std::isalnum(u) || c == '-' || u >= 0x80)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<bool> parse_boolean_setting(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

namespace {

std::optional<std::string> invalid_line(const ConfigService& config, const char* name,
                                        const SettingForm& form) {
  const auto text = config.get_string(name);
  if (!text) return std::nullopt;
  auto expected = refusal(form, *text);
  if (!expected) return std::nullopt;
  // The rule's words are printed for a secret too, so a custom check on one has to keep the value
  // out of its answer.
  return std::string(name) + (form.secret ? " (value not shown)" : "=" + shown(*text)) +
         " is not accepted: " + *expected;
}

// Edits (insertions, deletions, replacements) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the full table is enough: after pass `i`, `row[j]` is the distance from the first
  // `i` characters of `a` to the first `j` of `b`. `KIVO_LOGLEVEL` against `KIVO_LOG_LEVEL` ends
  // at 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, as the next column needs it as its diagonal neighbour.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The underscore belongs to the prefix: `KIVO_PORT` gives `KIVO_`, and `PORT` gives an empty one.
std::string_view name_prefix(std::string_view name) {
  const auto underscore = name.find('_');
  return underscore == std::string_view::npos ? std::string_view() : name.substr(0, underscore + 1);
}

}  // namespace

// Names with an empty value are listed too, although `get_string` treats them as unset.
std::vector<std::string> ConfigService::names() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : overrides_) out.push_back(key);
  for (const auto& [key, value] : file_values_) out.push_back(key);
  if (read_environment_)
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view text(*entry);
      // An entry without "=" is taken whole, since `find` then gives npos.
      out.emplace_back(text.substr(0, text.find('=')));
    }
  // `unique` drops only neighbouring duplicates, so the sort has to come first; one name may stand
  // in several sources.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> first_invalid_setting(const ConfigService& config,
                                                 SettingList settings) {
  for (const Setting* setting : settings)
    if (auto line = invalid_line(config, setting->name, setting->form)) return line;
  return std::nullopt;
}

namespace {

// Names under the server's own prefix that are not settings: the test harness's and the shell
// variables the README has an operator export.
bool tool_name(std::string_view name) {
  static constexpr std::string_view NAMES[] = {"KIVO_BIN", "KIVO_NODE", "KIVO_KEY", "KIVO_USER",
                                               "KIVO_TOKEN"};
  return name.starts_with("KIVO_TEST_") ||
         std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

}  // namespace

std::vector<std::string> unknown_setting_warnings(const ConfigService& config,
                                                  SettingList declared) {
  constexpr std::size_t NEAR = 2;
  std::vector<std::string> out;
  // Without this, an empty list would have each name from the file reported as unknown.
  if (declared.empty()) return out;
  for (const auto& name : config.names()) {
    const auto prefix = name_prefix(name);
    // A line of the .env file is read by kivo alone: one that names no setting is said so,
    // whatever the name.
    const int line = config.env_file_line(name);
    // A name without an underscore, such as PATH, is of interest only when the file sets it.
    if (prefix.empty() && line == 0) continue;
    bool known = false;
    const Setting* closest = nullptr;  // of the names with the same prefix
    std::size_t distance = 0;
    for (const Setting* setting : declared) {
      const std::string_view candidate(setting->name);
      if (candidate == name) known = true;
      // Names without an underscore share the empty prefix, so they are compared with each other.
      if (name_prefix(candidate) != prefix) continue;
      const auto d = edit_distance(name, candidate);
      // Strictly less, so the setting declared first wins a tie.
      if (!closest || d < distance) closest = setting, distance = d;
    }
    if (known) continue;
    const std::string place = line == 0 ? "" : config.env_file() + " line " + std::to_string(line);
    // Tested before `tool_name`, so a tool's name this near to a declared one is still reported.
    if (closest && distance <= NEAR) {
      out.push_back("Unknown setting " + name + ": did you mean " + closest->name + "?" +
                    (place.empty() ? "" : " (" + place + ")"));
    } else if (closest && prefix == "KIVO_" && !tool_name(name)) {
      out.push_back("Unknown setting " + name + ": kivo reads no such setting (the closest is " +
                    closest->name + (place.empty() ? "" : "; " + place) + ")");
    } else if (!place.empty()) {
      out.push_back("Unknown setting " + name + ": kivo reads no such setting (" + place + ")");
    }
  }
  return out;
}

}  // namespace kivo_core
