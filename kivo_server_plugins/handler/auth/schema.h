#pragma once
// The inbound check of a request's headers.
#include "kivo_server_plugins/handler/header.h"

namespace kivo::handler::auth {

class AuthenticationSchema {
 public:
  virtual ~AuthenticationSchema() = default;
  // True when the request carries acceptable credentials.
  virtual bool is_authenticated(const HttpHeaders& headers,
                                bool only_whitelisted = false) const = 0;
  // Returns when the request is accepted; throws the host's UnauthorizedException otherwise.
  virtual void verify_authenticated(const HttpHeaders& headers,
                                    bool only_whitelisted = false) const = 0;
};

}  // namespace kivo::handler::auth
