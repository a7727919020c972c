#include "kivo_server_plugins/common/requests.h"

#include "kivo_server_plugins/common/http_url.h"

namespace kivo::common {

void set_default_auth_type(boost::json::value& input) {
  if (auto* obj = input.if_object(); obj && !obj->contains("auth_type"))
    (*obj)["auth_type"] = "oauth2";
}

void Oauth2AuthorizationRequest::describe(kivo::record::Binder<Oauth2AuthorizationRequest>& b) {
  b.name("Oauth2AuthorizationRequest").description("Request model for authorization callback.");
  // The facility hands record validators a copy of the input.
  b.before(set_default_auth_type);
  b.field("auth_type", &Oauth2AuthorizationRequest::auth_type).default_value("oauth2");
  // Checked where the authorization starts (check_http_url).
  callback::http_url_field(b.field("callback_url", &Oauth2AuthorizationRequest::callback_url))
      .description(
          "Where the browser returns after the authorization: an absolute http or "
          "https URL with a host");
}

void CustomConfigurationRequest::describe(kivo::record::Binder<CustomConfigurationRequest>& b) {
  b.name("CustomConfigurationRequest")
      .description("Request model for custom configuration callback.");
  b.field("auth_type", &CustomConfigurationRequest::auth_type).default_value("custom");
  b.field("configuration", &CustomConfigurationRequest::configuration);
}

void AuthorizationRequest::describe(kivo::record::Binder<AuthorizationRequest>& b) {
  b.name("AuthorizationRequest");
  b.root(&AuthorizationRequest::root);
}

AuthorizationRequest AuthorizationRequest::oauth2(std::string callback_url) {
  Oauth2AuthorizationRequest r;
  r.callback_url = std::move(callback_url);
  AuthorizationRequest out;
  out.root = std::move(r);
  return out;
}

AuthorizationRequest AuthorizationRequest::custom(boost::json::object configuration) {
  CustomConfigurationRequest r;
  r.configuration = std::move(configuration);
  AuthorizationRequest out;
  out.root = std::move(r);
  return out;
}

std::string AuthorizationRequest::auth_type() const {
  return std::visit([](const auto& r) { return std::string(r.auth_type.str()); }, root);
}

}  // namespace kivo::common
