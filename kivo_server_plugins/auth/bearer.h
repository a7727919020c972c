#pragma once
// The bearer-token scheme.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_server_plugins/auth/scheme.h"

namespace kivo::auth {

class BearerTokenAuthentication : public AuthenticationScheme {
 public:
  explicit BearerTokenAuthentication(std::string token) : token(std::move(token)) {}

  const std::string token;  // held unchanged; a scheme never changes after construction

  std::string get_token() const override { return token; }
  // {"Authorization": "Bearer " + token}
  std::map<std::string, std::string> to_headers() const override;
  // {"type": "BearerTokenAuthentication", "token": "..."}, pure ASCII.
  std::string to_json() const override;

  // Reads the member "token"; "type" is not read. A missing or non-text token throws
  // std::invalid_argument.
  static std::shared_ptr<BearerTokenAuthentication> from_json(std::string_view json_str);
};

// JSON text of `s` with every character outside printable ASCII escaped ("\u00e9", surrogate
// pairs beyond the Basic Multilingual Plane); std::invalid_argument for invalid UTF-8.
std::string ascii_json_string(std::string_view s);

}  // namespace kivo::auth
