#pragma once
// Client of the E2B code sandbox service: the control plane (create and kill sandboxes, key in
// X-API-KEY) and each sandbox's envd agent (files over REST, filesystem and process calls over
// the Connect protocol with the JSON codec, token in X-Access-Token). Every call is blocking
// and has its own time-out. Errors are SandboxError; their texts never hold the key or token.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sandbox/attachment.h"

namespace kivo::sandbox {

// A failure of the service or of the way to it. status: the HTTP status of the answer, 0 when
// there was none (transport failure, failed install, malformed answer).
class SandboxError : public std::runtime_error {
 public:
  SandboxError(long status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// Where the service is, read with the domain at each creation.
struct Connection {
  std::string api_url;  // control plane root; empty: "https://api." + domain
  // Empty: each sandbox at "https://<port>-<sandboxID>.<domain>". Set: every sandbox call goes
  // to this root, naming the sandbox in E2b-Sandbox-Id and E2b-Sandbox-Port.
  std::string sandbox_url;
};

std::string control_plane_url(const Connection& connection, const std::string& domain);
// The root of a sandbox's envd; its port is 49983, its domain the one the create answer gave,
// else the configured one.
std::string envd_url(const Connection& connection, const std::string& sandbox_id,
                     const std::string& domain, const std::string& answered_domain = "");

enum class ExecutionStatus { SUCCESS, ERROR, TIMEOUT };
// "success", "error", "timeout".
std::string_view value_of(ExecutionStatus status);

struct ExecutionResult {
  ExecutionStatus status = ExecutionStatus::SUCCESS;
  std::string code;
  std::string std_out;
  std::string std_err;
  // Empty on success; else the last non-empty stderr line, or envd's text for the end.
  std::string error;
  std::int64_t duration_ms = 0;
};

struct FilesystemEvent {
  std::string name;  // relative to the watched directory
  std::string type;  // "FilesystemEventType.CREATE", ".WRITE", ".REMOVE", ...

  std::string text() const;  // "FilesystemEvent(name='a.png', type=FilesystemEventType.CREATE)"
};

namespace detail {
struct Envd;
}

// A watch registered with envd; its events are kept there until read.
class WatchHandle {
 public:
  WatchHandle(std::shared_ptr<detail::Envd> envd, std::string watcher_id)
      : envd_(std::move(envd)), watcher_id_(std::move(watcher_id)) {}
  // The events since the watch started or was last read, in order.
  std::vector<FilesystemEvent> get_new_events();
  void stop();

 private:
  std::shared_ptr<detail::Envd> envd_;
  std::string watcher_id_;
};

struct Download {
  std::string data;                 // empty: nothing to download (gone, a directory)
  bool too_large = false;           // more than the limit asked for; data then empty
  std::optional<std::size_t> size;  // when too large: its size, when read whole or declared
};

class E2BSandbox {
 public:
  // The lifetime asked for a new sandbox: installs, the longest run and the collection.
  static constexpr std::chrono::seconds LIFETIME{720};
  static constexpr std::chrono::seconds INSTALL_TIMEOUT{300};

  // Starts a sandbox of `template_id` ("base" when empty) and installs the packages with pip.
  // Only "python" is a language. A failed install kills the sandbox and throws SandboxError
  // naming the packages and pip's last error line.
  static std::unique_ptr<E2BSandbox> create(
      const std::string& api_key, const std::string& domain, const std::string& template_id,
      const std::string& language,
      const std::optional<std::vector<std::string>>& additional_packages,
      const Connection& connection = {});

  E2BSandbox(const E2BSandbox&) = delete;
  E2BSandbox& operator=(const E2BSandbox&) = delete;

  const std::string& sandbox_id() const;

  // An existing directory is no failure.
  void make_dir(const std::string& path);
  std::shared_ptr<WatchHandle> watch_dir(const std::string& path, bool recursive);

  // Uploads each file to "/files/" + its name, runs the code with python3 for at most
  // `timeout_seconds` (then kills it: status timeout, output so far kept).
  ExecutionResult execute_code(const std::string& code, int timeout_seconds,
                               const std::optional<std::vector<Attachment>>& files = std::nullopt);
  // The file's bytes; empty when the path is gone or is a directory; too_large past max_bytes.
  Download download_file(const std::string& path, std::size_t max_bytes = std::size_t(25) << 20);
  // Kills the sandbox; one that is already gone is no failure. Runs even when the request it
  // serves was abandoned.
  void terminate();

 private:
  explicit E2BSandbox(std::shared_ptr<detail::Envd> envd) : envd_(std::move(envd)) {}
  void install(const std::vector<std::string>& packages);

  std::shared_ptr<detail::Envd> envd_;
};

}  // namespace kivo::sandbox
