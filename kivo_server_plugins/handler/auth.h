#pragma once
// The inbound checks: AuthenticationSchema and ApiKeyAuthenticationSchema.
#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/auth/schema.h"
