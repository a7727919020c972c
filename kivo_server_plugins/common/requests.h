#pragma once
// The body of POST "/integrations": an OAuth 2.0 authorization or a custom configuration.
#include <string>
#include <variant>

#include <boost/json/object.hpp>

#include "platform/record/record.h"

namespace kivo::common {

// Request model for authorization callback.
struct Oauth2AuthorizationRequest : kivo::record::Model {
  kivo::record::Literal<"oauth2"> auth_type;
  std::string callback_url;

  static void describe(kivo::record::Binder<Oauth2AuthorizationRequest>& b);
};

// Request model for custom configuration callback.
struct CustomConfigurationRequest : kivo::record::Model {
  kivo::record::Literal<"custom"> auth_type;
  boost::json::object configuration;

  static void describe(kivo::record::Binder<CustomConfigurationRequest>& b);
};

// Set auth_type to oauth2 if missing for backwards compatibility. Works on a copy: the
// caller's input is left as it was.
void set_default_auth_type(boost::json::value& input);

// Union of the two requests, tried in this order.
struct AuthorizationRequest : kivo::record::Model {
  std::variant<Oauth2AuthorizationRequest, CustomConfigurationRequest> root;

  static AuthorizationRequest oauth2(std::string callback_url);
  static AuthorizationRequest custom(boost::json::object configuration);

  // "oauth2" or "custom".
  std::string auth_type() const;
  const Oauth2AuthorizationRequest* as_oauth2() const {
    return std::get_if<Oauth2AuthorizationRequest>(&root);
  }
  const CustomConfigurationRequest* as_custom() const {
    return std::get_if<CustomConfigurationRequest>(&root);
  }

  static void describe(kivo::record::Binder<AuthorizationRequest>& b);
};

}  // namespace kivo::common
