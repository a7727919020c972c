#pragma once
// Router base of the Google plugins: which outbound credentials a request uses.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/handler/header.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::google {

// Members are set by the constructor and only read afterwards.
class GoogleApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "google";

  using GetDefaultAuthScheme = std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>()>;

  GoogleApiRoutes(const kivo::common::PluginContext& context,
                  GetDefaultAuthScheme get_default_auth_scheme);
  virtual ~GoogleApiRoutes() = default;
  GoogleApiRoutes(const GoogleApiRoutes&) = delete;
  GoogleApiRoutes& operator=(const GoogleApiRoutes&) = delete;

  // Constructs R and runs its _init_routes once, after every member is set.
  template <class R, class... A>
  static std::shared_ptr<R> create(A&&... args) {
    auto routes = std::make_shared<R>(std::forward<A>(args)...);
    routes->_init_routes();
    return routes;
  }

  // A master key (KIVO_WHITELISTED_KEYS) gets the plugin's default credentials; any other
  // caller the GoogleCredentials of its stored integration: the one x-kivo-integration names,
  // else its default one for integration_name(). Reads only: a token Google refuses later is
  // renewed through the stored record and written back.
  std::shared_ptr<kivo::auth::AuthenticationScheme> _get_auth_scheme(
      const kivo::handler::ExposedDefaultHeaders& headers) const;

  // Builds the route groups on the context's router: here the user-information route.
  // Derived routers replace it as a whole.
  virtual void _init_routes();
  // The connector whose integrations _get_auth_scheme reads; derived routers name their own.
  virtual std::string_view integration_name() const { return INTEGRATION_NAME; }

  const kivo::common::PluginContext& context;

 private:
  const GetDefaultAuthScheme get_default_auth_scheme_;
};

}  // namespace kivo::google
