#pragma once
// Starts a sandbox for one run from the server-wide settings and the sandbox credentials, paired
// with a file watcher on it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/code_interpreter/constant.h"
#include "kivo_server_plugins/code_interpreter/helper/file_watcher.h"
#include "kivo_server_plugins/common/settings.h"
#include "platform/sandbox/e2b.h"

namespace kivo_core {
class ConfigService;
}

namespace kivo::code_interpreter {

struct SandboxSettings {
  static constexpr kivo::common::Setting API_URL{
      "E2B_API_URL", nullptr,
      "E2B control plane root of the `code_interpreter` plugin; unset: \"https://api.\" + "
      "E2B_DOMAIN",
      kivo::common::setting_form::http_url};
  static constexpr kivo::common::Setting SANDBOX_URL{
      "E2B_SANDBOX_URL", nullptr,
      "one root for every E2B sandbox call, naming the sandbox in headers; unset: each "
      "sandbox's own host under its domain",
      kivo::common::setting_form::http_url};
};

// A sandbox and its watcher; the watcher refers to the sandbox, so they travel together.
struct SandboxPair {
  std::unique_ptr<kivo::sandbox::E2BSandbox> sandbox;
  std::unique_ptr<E2BFileWatcher> watcher;
};

// Lives for one request: the settings are those read when it was built.
class SandboxCreatorService {
 public:
  SandboxCreatorService(std::shared_ptr<const kivo::auth::AuthenticationScheme> auth_scheme,
                        std::shared_ptr<const kivo_core::ConfigService> config_service);

  // std::invalid_argument("E2B domain is not configured.") when the domain is unset or empty,
  // before anything else; the library's failures pass through.
  SandboxPair create_sandbox(
      const std::string& language = DEFAULT_LANGUAGE,
      const std::optional<std::vector<std::string>>& additional_packages = std::nullopt);

  const std::shared_ptr<const kivo::auth::AuthenticationScheme> auth_scheme;
  const std::shared_ptr<const kivo_core::ConfigService> config_service;
  const std::optional<std::string> template_id;
  const std::optional<std::string> e2b_domain;
  const kivo::sandbox::Connection connection;
};

}  // namespace kivo::code_interpreter
