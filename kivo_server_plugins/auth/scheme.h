#pragma once
// Outbound credentials of an outside service.
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::auth {

class AuthenticationScheme {
 public:
  virtual ~AuthenticationScheme() = default;
  virtual std::string get_token() const = 0;
  // The headers to add to an outgoing request; a new map at every call.
  virtual std::map<std::string, std::string> to_headers() const = 0;
  // The JSON form: an object whose member "type" names the scheme's class.
  virtual std::string to_json() const = 0;

  // Rebuilds a scheme from its JSON form. JSON errors pass through; a "type" other than a
  // known scheme throws std::invalid_argument("Unknown authentication scheme type: <type>").
  static std::shared_ptr<AuthenticationScheme> from_json(std::string_view json_str);
};

}  // namespace kivo::auth
