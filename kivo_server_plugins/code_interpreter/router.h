#pragma once
// Router of the code interpreter: who may run code, and with which sandbox credential.
#include <functional>
#include <memory>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"

namespace kivo::code_interpreter {

using AuthSchemeGetter = std::function<std::shared_ptr<const kivo::auth::AuthenticationScheme>()>;

// Members are set by the constructor and only read afterwards.
class CodeInterpreterApiRoutes {
 public:
  static constexpr const char* INTEGRATION_NAME = "code_interpreter";

  // Registers POST "/execute_code" on the context's router. The getter is asked afresh at
  // every request.
  CodeInterpreterApiRoutes(const kivo::common::PluginContext& context,
                           AuthSchemeGetter get_default_auth_scheme);
  CodeInterpreterApiRoutes(const CodeInterpreterApiRoutes&) = delete;
  CodeInterpreterApiRoutes& operator=(const CodeInterpreterApiRoutes&) = delete;

  // A master key passes at once; any other caller only once HeaderHelper has identified it.
  // Then the plugin's credential, or std::invalid_argument("Code Interpreter Plugin is
  // disabled.") when it has none.
  std::shared_ptr<const kivo::auth::AuthenticationScheme> _get_auth_scheme(
      const kivo::handler::ExposedDefaultHeaders& headers) const;

  const kivo::common::PluginContext& context;

 private:
  const AuthSchemeGetter _get_default_auth_scheme;
};

}  // namespace kivo::code_interpreter
