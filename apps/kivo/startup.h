#pragma once
// What `kivo serve` and `kivo worker` check before anything starts: every setting, the listen
// address, and the store, cache and broker they need. A mistake ends the command with one line
// on standard error and a status of its own.
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kivo_core/config.h"

namespace kivo::app {

inline constexpr int EXIT_BAD_SETTING = 2;  // a setting or option the command refuses
inline constexpr int EXIT_UNAVAILABLE = 1;  // a store, cache, broker or port that is not there

class StartupError : public std::runtime_error {
 public:
  StartupError(int status, const std::string& line) : std::runtime_error(line), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The settings the app reads itself.
extern const kivo_core::Setting LOG_LEVEL;
extern const kivo_core::Setting DATA_DIR;
extern const kivo_core::Setting ADMIN_API_KEY;
extern const kivo_core::Setting MAX_BODY_BYTES;
extern const kivo_core::Setting MAX_HEADER_BYTES;
extern const kivo_core::Setting IO_THREADS;
extern const kivo_core::Setting MAX_CONCURRENT_REQUESTS;
extern const kivo_core::Setting MAX_BODY_BYTES_IN_FLIGHT;
extern const kivo_core::Setting MAX_ANSWER_BYTES_IN_FLIGHT;
extern const kivo_core::Setting ACCESS_LOG;
extern const kivo_core::Setting REQUEST_TIMEOUT;
extern const kivo_core::Setting MAX_UNFINISHED_HEADS_PER_PEER;
extern const kivo_core::Setting BLOCKING_THREADS;
extern const kivo_core::Setting GLIBC_TUNABLES;
kivo_core::SettingList app_settings();

// Every setting of the server, its plugins and its workers: each part's list, in turn.
std::span<const kivo_core::Setting* const> declared_settings();

// StartupError(EXIT_BAD_SETTING) naming the first setting that breaks its rule.
void check_settings(const kivo_core::ConfigService& config);

// A warning line for each configured name that looks meant for this server but that no part
// declares (kivo_core::unknown_setting_warnings).
std::vector<std::string> unknown_settings(const kivo_core::ConfigService& config);

// StartupError(EXIT_BAD_SETTING) when `host` is neither an address nor a name that resolves;
// StartupError(EXIT_UNAVAILABLE) when `port` (not 0) cannot be bound there.
void check_listen_address(const std::string& host, unsigned port);

// StartupError(EXIT_UNAVAILABLE) naming `setting` and the address when the Redis server at
// `url` does not answer.
void check_redis(const char* setting, const std::string& url);

// The store's address as the start-up line names it (no credentials).
std::string store_address(const std::string& url);

// Runs a command's start-up and serving; a StartupError or any other exception becomes one
// line on standard error ("error: ...") and the exit status (1 for anything unexpected).
int run_command(const std::function<int()>& command);

}  // namespace kivo::app
