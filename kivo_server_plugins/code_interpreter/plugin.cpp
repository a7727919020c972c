/*
 * Sets up the plugin around one server-wide key and refuses whatever would need an integration per
 * user. The constructor reads the key and the domain, wraps the key in a bearer scheme, and
 * registers the callback route and the code route. The code route fetches its credential through a
 * getter that calls auth_scheme(), so a scheme given to set_auth_scheme reaches later requests
 * without registering anything again. Since that can happen while requests run, mutex_ guards the
 * pointer.
 */
#include "kivo_server_plugins/code_interpreter/plugin.h"

#include <stdexcept>

#include "kivo_server_plugins/code_interpreter/constant.h"
#include "kivo_server_plugins/code_interpreter/helper/log.h"
#include "kivo_server_plugins/code_interpreter/service/sandbox_creator.h"
#include "kivo_server_plugins/common/exception.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/web/request.h"

namespace kivo::code_interpreter {

namespace json = boost::json;

namespace {

// Null and the empty text both count as unset.
std::optional<std::string> read_required(const kivo_core::ConfigService* config, const char* name) {
  // A null config service reads as an unset value, so it leads to the same warning instead of a
  // crash.
  std::optional<std::string> value = config ? config->get_string(name) : std::nullopt;
  if (value && value->empty()) value.reset();
  // Warns and returns nothing instead of throwing, so the plugin still loads. Each setting is read
  // by its own call, so two missing settings give two warnings.
  if (!value)
    logger()->warn("Missing required environment variables: {}. Code Interpreter will be disabled.",
                   name);
  return value;
}

constexpr const char* CUSTOM_CONFIGURATION_MESSAGE =
    "\n"
    "            Custom configuration not supported by this plugin. \n"
    "            Code Interpreter automatically enabled for all clients. If this error occurs, "
    "this means that\n"
    "            the plugin is not enabled for everyone.\n"
    "            ";

}  // namespace

// The base class is built first, so its context is ready when api_key and domain are read from it.
// Both are const: a changed setting needs a new plugin object to be seen.
CodeInterpreterPlugin::CodeInterpreterPlugin(const kivo_core::ServiceBundle& services)
    : ThirdPartyIntegrationPlugin(services, {.store = true, .config = true}),
      api_key(read_required(context.config.get(), E2B_API_KEY_ENV)),
      domain(read_required(context.config.get(), E2B_DOMAIN_ENV)) {
  name = NAME;
  version = VERSION;
  description = DESCRIPTION;
  // Without a key the scheme stays null, which _get_auth_scheme in the router turns into its
  // "disabled" error at request time.
  if (api_key) auth_scheme_ = std::make_shared<kivo::auth::BearerTokenAuthentication>(*api_key);
  kivo::handler::own_routes(*router, this)
      .get("/success-authorize-callback", "success_authorize_callback",
           "Handle successful authorization callback.",
           &CodeInterpreterPlugin::_handle_unknown_state_callback, {"request"})
      .public_route()
      // Documented as every plugin's callback, although every state is refused here.
      .result_type(kivo::handler::type_of<std::shared_ptr<kivo::handler::RedirectResponse>>());
  // The getter keeps a plain pointer to this plugin, which also owns the routes object, so it must
  // not be called once the plugin is gone. The spelled-out return type converts the bearer pointer
  // to the base scheme pointer that AuthSchemeGetter returns.
  routes = std::make_unique<CodeInterpreterApiRoutes>(
      context, [this]() -> std::shared_ptr<const kivo::auth::AuthenticationScheme> {
        return auth_scheme();
      });
}

std::shared_ptr<const kivo::auth::BearerTokenAuthentication> CodeInterpreterPlugin::auth_scheme()
    const {
  // The pointer is copied under the lock, and the caller then holds its own reference. A request
  // that already has the old scheme can finish with it after set_auth_scheme has put in another.
  std::lock_guard lock(mutex_);
  return auth_scheme_;
}

void CodeInterpreterPlugin::set_auth_scheme(
    std::shared_ptr<const kivo::auth::BearerTokenAuthentication> scheme) {
  std::lock_guard lock(mutex_);
  auth_scheme_ = std::move(scheme);
}

// Tests only that both values are present; that is enough because read_required has already turned
// empty texts into absent ones. A key without a domain gives false.
bool CodeInterpreterPlugin::enabled() const { return api_key && domain; }

void CodeInterpreterPlugin::_check_plugin_enabled() const {
  if (!enabled()) throw std::runtime_error(DISABLED_MESSAGE);
}

kivo::common::auth::PluginAuthenticationSchemeResponse
CodeInterpreterPlugin::available_auth_schemes() const {
  return kivo::common::auth::PluginAuthenticationSchemeResponse(
      std::vector<kivo::common::auth::AuthSchemeEntry>{});
}

std::string CodeInterpreterPlugin::initialize_authorization(const std::string&,
                                                            const ExposedDefaultHeaders&) {
  // The order of the two throws decides what callers see: std::runtime_error while the plugin is
  // disabled, NotImplementedError once it is enabled. The other refusing methods below keep the
  // same order, and none of them returns normally.
  _check_plugin_enabled();
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Code Interpreter automatically enabled "
      "for all clients.");
}

json::value CodeInterpreterPlugin::initialize_custom_configuration(const json::object&,
                                                                   const ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw kivo_core::NotImplementedError(CUSTOM_CONFIGURATION_MESSAGE);
}

// The GET route named after this method does not lead here: the constructor binds it to
// _handle_unknown_state_callback.
std::string CodeInterpreterPlugin::success_authorize_callback(const json::object&) {
  _check_plugin_enabled();
  throw kivo_core::NotImplementedError(
      "OAuth2 authorization not supported by this plugin. Use success_custom_configuration "
      "instead.");
}

void CodeInterpreterPlugin::remove_integration(const std::string&, const ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw kivo_core::NotImplementedError(
      "Removing integration not supported by this plugin. Code Interpreter automatically enabled "
      "for all clients.");
}

bool CodeInterpreterPlugin::user_has_integration(const ExposedDefaultHeaders&) { return enabled(); }

void CodeInterpreterPlugin::select_integration(const std::string&, const ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw kivo_core::NotImplementedError(
      "Selecting integration not supported by this plugin. Code Interpreter automatically "
      "enabled for all clients.");
}

json::value CodeInterpreterPlugin::get_integration(const std::string&,
                                                   const ExposedDefaultHeaders&) {
  _check_plugin_enabled();
  throw kivo_core::NotImplementedError(
      "Getting integration not supported by this plugin. Code Interpreter automatically enabled "
      "for all clients.");
}

// Unlike the methods above, this skips the enabled check, so a callback gets the same
// invalid-state answer whether or not the plugin is enabled.
json::value CodeInterpreterPlugin::_handle_unknown_state_callback(const kivo::web::Request&) {
  throw kivo::common::InvalidOAuth2StateException();
}

// Just the two values that enabled() tests; settings() below also lists those the plugin can start
// without.
std::vector<kivo::common::Setting> CodeInterpreterPlugin::required_settings() const {
  return {E2B_API_KEY, E2B_DOMAIN};
}

kivo::common::SettingList settings() {
  // Static, so the array outlives the call even if the returned list only refers to it.
  static constexpr const kivo::common::Setting* LIST[] = {
      &E2B_API_KEY, &E2B_DOMAIN, &E2B_TEMPLATE_PYTHON, &SandboxSettings::API_URL,
      &SandboxSettings::SANDBOX_URL};
  return LIST;
}

}  // namespace kivo::code_interpreter
