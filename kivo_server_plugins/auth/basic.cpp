#include "kivo_server_plugins/auth/basic.h"

#include <stdexcept>

#include <boost/json.hpp>

#include "kivo_server_plugins/auth/bearer.h"
#include "platform/codec/codec.h"

namespace kivo::auth {

std::string BasicAuthAuthentication::authorization() const {
  // Text in this system is UTF-8 already, so the key's bytes are its UTF-8 form.
  return kivo::codec::basic_authorization(api_key, "");
}

std::map<std::string, std::string> BasicAuthAuthentication::to_headers() const {
  return {{"Authorization", authorization()}};
}

std::string BasicAuthAuthentication::to_json() const {
  return "{\"type\": " + ascii_json_string(type_name()) +
         ", \"api_key\": " + ascii_json_string(api_key) + "}";
}

std::shared_ptr<BasicAuthAuthentication> BasicAuthAuthentication::from_json(
    std::string_view json_str) {
  const boost::json::value parsed = boost::json::parse(json_str);
  const boost::json::object* obj = parsed.if_object();
  if (obj == nullptr) throw std::invalid_argument("authentication JSON is not an object");
  const boost::json::value* key = obj->if_contains("api_key");
  if (key == nullptr) throw std::invalid_argument("missing member 'api_key'");
  if (!key->is_string()) throw std::invalid_argument("api_key is not a text");
  return std::make_shared<BasicAuthAuthentication>(std::string(key->get_string()));
}

}  // namespace kivo::auth
