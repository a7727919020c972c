#pragma once
// Test-only serving glue: mounts a plugin's routes on a web App through the response wrapper.
// A stand-in for the HTTP serving handler.
#include <memory>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/auth/schema.h"
#include "kivo_server_plugins/handler/router.h"
#include "platform/web/app.h"

namespace kivo::test_support {

// Each route at `prefix` + its path; headers, path values, JSON bodies and the raw request are
// passed by parameter kind; failures answer as the host maps them (validation errors 422).
// With `check`, every route not marked public needs credentials that it accepts.
void mount_routes(kivo::web::App& app, const std::string& prefix,
                  const std::vector<kivo::handler::RouteEntry>& routes,
                  std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> check = nullptr);
// One handler at `method` `path` (the connector callback address, for instance).
void mount_route(kivo::web::App& app, const std::string& method, const std::string& path,
                 const kivo::handler::RouteHandler& handler,
                 std::shared_ptr<const kivo::handler::auth::AuthenticationSchema> check = nullptr);

}  // namespace kivo::test_support
