#include "kivo_server_plugins/code_interpreter/service/sandbox_creator.h"

#include <stdexcept>

#include "platform/kivo_core/config.h"

namespace kivo::code_interpreter {
namespace {

std::optional<std::string> setting(const kivo_core::ConfigService* config, const char* name) {
  if (!config) return std::nullopt;
  return config->get_string(name);
}

}  // namespace

SandboxCreatorService::SandboxCreatorService(
    std::shared_ptr<const kivo::auth::AuthenticationScheme> auth_scheme,
    std::shared_ptr<const kivo_core::ConfigService> config_service)
    : auth_scheme(std::move(auth_scheme)),
      config_service(std::move(config_service)),
      template_id(setting(this->config_service.get(), E2B_TEMPLATE_PYTHON_ENV)),
      e2b_domain(setting(this->config_service.get(), E2B_DOMAIN_ENV)),
      connection{
          kivo::common::read_setting(this->config_service.get(), SandboxSettings::API_URL),
          kivo::common::read_setting(this->config_service.get(), SandboxSettings::SANDBOX_URL)} {}

SandboxPair SandboxCreatorService::create_sandbox(
    const std::string& language,
    const std::optional<std::vector<std::string>>& additional_packages) {
  if (!e2b_domain || e2b_domain->empty())
    throw std::invalid_argument("E2B domain is not configured.");
  const std::string token = auth_scheme->get_token();
  SandboxPair pair;
  pair.sandbox = kivo::sandbox::E2BSandbox::create(token, *e2b_domain, template_id.value_or(""),
                                                   language, additional_packages, connection);
  pair.watcher = std::make_unique<E2BFileWatcher>(*pair.sandbox);
  return pair;
}

}  // namespace kivo::code_interpreter
