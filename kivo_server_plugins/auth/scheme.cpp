#include "kivo_server_plugins/auth/scheme.h"

#include <stdexcept>

#include <boost/json.hpp>

#include "kivo_server_plugins/auth/bearer.h"

namespace kivo::auth {

std::shared_ptr<AuthenticationScheme> AuthenticationScheme::from_json(std::string_view json_str) {
  boost::json::value parsed = boost::json::parse(json_str);
  const boost::json::object& obj = parsed.as_object();
  std::string type = "None";
  if (auto it = obj.find("type"); it != obj.end() && !it->value().is_null())
    type = it->value().is_string() ? std::string(it->value().get_string())
                                   : boost::json::serialize(it->value());
  if (type == "BearerTokenAuthentication") return BearerTokenAuthentication::from_json(json_str);
  throw std::invalid_argument("Unknown authentication scheme type: " + type);
}

}  // namespace kivo::auth
