#pragma once
// Settings from the process environment and an optional .env file, and their start-up checks.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_core {

class ConfigService {
 public:
  // The environment first, then the KEY=VALUE lines of `env_file` (`#` comments, optional
  // `export `, quotes stripped) for keys the environment lacks. The file is read once, here (a
  // missing file is no failure); the environment is read at every lookup. An empty `env_file`
  // gives the environment alone.
  explicit ConfigService(const std::string& env_file = ".env");
  // Fixed settings, for tests and tools; the environment is not read.
  explicit ConfigService(std::map<std::string, std::string> values);

  // The setting's text, or nothing when it is unset. The first source that names the key decides,
  // and an empty value there is an unset one (an empty environment variable leaves a value of
  // the .env file unread too).
  std::optional<std::string> get_string(std::string_view key) const;
  // The setting's text, or `default_value` when it is unset (or empty).
  std::string get_string(std::string_view key, std::string_view default_value) const;
  // As get_string, without a copy: empty when unset. The view holds until the setting changes.
  std::string_view get_view(std::string_view key) const;
  // Integer setting; `default_value` when unset; std::invalid_argument when not a number.
  long long get_int(std::string_view key, long long default_value) const;

  // The lines of the .env file that were passed over, each as "<file> line <n> is ignored: ...".
  const std::vector<std::string>& env_file_problems() const { return env_file_problems_; }
  // The .env file read (empty: none), and the number of the line of it that set `key` (0: none).
  const std::string& env_file() const { return env_file_; }
  int env_file_line(std::string_view key) const;

  // Every name this service holds a value for (environment, .env, overrides), sorted.
  std::vector<std::string> names() const;

  // Overrides a setting in this instance (for tests and command-line flags); call it before
  // the service is shared between threads.
  void set(std::string key, std::string value);

 private:
  bool read_environment_ = false;
  std::map<std::string, std::string, std::less<>> overrides_;    // set(); immutable after start-up
  std::map<std::string, std::string, std::less<>> file_values_;  // .env, or the fixed values
  std::map<std::string, int, std::less<>> file_lines_;           // .env: the line of each
  std::string env_file_;
  std::vector<std::string> env_file_problems_;
};

// The settings of this process: the environment and `.env` in the working folder, read at the
// first call. Every part of the server that is not handed a ConfigService reads this one.
std::shared_ptr<ConfigService> process_settings();

// What a setting's text must be, checked before anything starts.
enum class SettingKind {
  text,       // any text
  integer,    // decimal integer within [min, max]
  boolean,    // true, false, 1 or 0
  http_url,   // absolute http:// or https:// URL with a host
  redis_url,  // a URL that kivo::redis::parse_url takes
  host,       // a host name (dot-separated labels of letters, digits and hyphens) or IPv4 address
  choice,     // one of `choices` (a space-separated list)
  custom,     // `check` answers what is accepted when the text is refused
};

struct SettingForm {
  SettingKind kind = SettingKind::text;
  long long min = 0;
  long long max = 0;
  const char* choices = nullptr;
  // For `custom`: nothing when the text is accepted, otherwise what is accepted.
  std::optional<std::string> (*check)(std::string_view text) = nullptr;
  bool secret = false;  // the start-up line does not show the value
};

// The forms a declaration names: `{"NAME", "default", "meaning", setting_form::http_url}`.
namespace setting_form {
inline constexpr SettingForm secret{.secret = true};
inline constexpr SettingForm boolean{.kind = SettingKind::boolean};
inline constexpr SettingForm http_url{.kind = SettingKind::http_url};
inline constexpr SettingForm redis_url{.kind = SettingKind::redis_url};
inline constexpr SettingForm host{.kind = SettingKind::host};
constexpr SettingForm integer(long long min, long long max) {
  return {.kind = SettingKind::integer, .min = min, .max = max};
}
constexpr SettingForm choice(const char* choices) {
  return {.kind = SettingKind::choice, .choices = choices};
}
constexpr SettingForm custom(std::optional<std::string> (*check)(std::string_view),
                             bool secret = false) {
  return {.kind = SettingKind::custom, .check = check, .secret = secret};
}
}  // namespace setting_form

// A setting, declared once by the part that reads it, with its rule.
struct Setting {
  const char* name;
  const char* default_value;  // nullptr: unset unless configured
  const char* meaning;
  SettingForm form{};
};

// The settings one part declares. A part exposes its list as a function answering a span over
// a static array of pointers; the start-up check walks every part's list.
using SettingList = std::span<const Setting* const>;

// The first set setting that breaks its rule, as one line: the setting, its value and what is
// accepted (`KIVO_LOG_LEVEL="verbose" is not accepted: expected one of trace, debug, ...`);
// the password of a URL and the value of a secret setting are not shown.
// Unset settings, empty ones among them, are not checked.
// Settings are checked in the order given.
std::optional<std::string> first_invalid_setting(const ConfigService& config, SettingList settings);

// One line for each configured name that no setting of `declared` has but that looks like a
// mistake in one: it has the prefix of declared names (the text up to the first "_") and lies
// within two edits of one of them, the closest named: "Unknown setting KIVO_LOGLEVEL: did you
// mean KIVO_LOG_LEVEL?". Under KIVO_, the server's own prefix, every other undeclared name is
// named too, with its closest ("KIVO_PORT"), except the harness's and the README's shell
// variables (KIVO_TEST_*, KIVO_BIN, KIVO_KEY ...). Other prefixes are shared with other tools
// (GITHUB_TOKEN, GOOGLE_APPLICATION_CREDENTIALS): names far from every declared one pass, unless
// a line of the .env file sets them, which nothing but kivo reads. A name from that file has its
// line named: "Unknown setting PORT: kivo reads no such setting (.env line 3)".
std::vector<std::string> unknown_setting_warnings(const ConfigService& config,
                                                  SettingList declared);

// Whether `text` is a host name or IPv4 address as a `host` setting takes it.
bool is_host_name(std::string_view text);

// The boolean text of a `boolean` setting, or nothing when it is none.
std::optional<bool> parse_boolean_setting(std::string_view text);

}  // namespace kivo_core
