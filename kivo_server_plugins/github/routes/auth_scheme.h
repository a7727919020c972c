#pragma once
// What every GitHub route group is given by the router to find a caller's credentials.
#include <functional>
#include <memory>

#include "kivo_server_plugins/handler/header.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::github::routes {

// The router's credential function: the caller's GitHub credentials for its headers.
using GetAuthScheme = std::function<std::shared_ptr<kivo::auth::AuthenticationScheme>(
    const kivo::handler::ExposedDefaultHeaders&)>;

}  // namespace kivo::github::routes
