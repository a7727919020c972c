#pragma once
// POST "/list_groups": one page of a user's directory groups.
#include <functional>
#include <memory>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::google_admin::routes {

// The documentation text of the handler, which MCP clients see as the tool's description.
extern const char* const LIST_GROUPS_DOC;

// The request's Google credentials, from its headers.
using GetAuthScheme =
    std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>(const kivo::handler::ExposedDefaultHeaders&)>;

class GoogleAdminGroupsRoutes {
 public:
  // Registers "list_groups" for POST "/list_groups" on `router`; the handler keeps
  // `get_auth_scheme` (and what it holds).
  GoogleAdminGroupsRoutes(kivo::handler::Router& router, GetAuthScheme get_auth_scheme);
};

}  // namespace kivo::google_admin::routes
