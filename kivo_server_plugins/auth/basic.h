#pragma once
// HTTP Basic credentials (RFC 7617) made from an API key: the key is the user name, the
// password is empty.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_server_plugins/auth/scheme.h"

namespace kivo::auth {

// Basic authentication for Cursor API using API key.
class BasicAuthAuthentication : public AuthenticationScheme {
 public:
  // Kept exactly as given: no trimming, no check for emptiness.
  explicit BasicAuthAuthentication(std::string api_key) : api_key(std::move(api_key)) {}

  std::string api_key;  // not const: a scheme moves with its key

  std::string get_api_key() const { return api_key; }
  std::string get_token() const override { return api_key; }
  // {"Authorization": authorization()}
  std::map<std::string, std::string> to_headers() const override;
  // "Basic " + Base64(UTF-8 of api_key + ":")
  std::string authorization() const;
  // {"type": "<class name>", "api_key": "..."}, pure ASCII.
  std::string to_json() const override;

  // Reads the member "api_key"; "type" is not read. JSON syntax errors pass through; a top
  // level that is no object, a missing or non-text api_key throw std::invalid_argument.
  static std::shared_ptr<BasicAuthAuthentication> from_json(std::string_view json_str);

 protected:
  // The "type" member of the JSON form; a subclass names itself.
  virtual std::string type_name() const { return "BasicAuthAuthentication"; }
};

}  // namespace kivo::auth
