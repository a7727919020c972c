#include "kivo_server_plugins/google/services/base.h"

#include <stdexcept>

#include "kivo_server_plugins/google/auth/auth.h"
#include "platform/google_api/methods.h"
#include "platform/http_client/client.h"

namespace kivo::google::services {

namespace {

std::shared_ptr<google_api::ApiClient> build_client(const kivo::auth::AuthenticationScheme& scheme,
                                                    std::string_view name,
                                                    std::string_view version) {
  const auto* credentials = dynamic_cast<const auth::GoogleCredentials*>(&scheme);
  if (credentials == nullptr) throw std::logic_error("Google services need Google credentials");
  if (google_api::find_api(name, version) == nullptr) {
    throw std::logic_error("Unknown Google API " + std::string(name) + " " + std::string(version));
  }
  auto tokens = credentials->get_credentials();
  return std::make_shared<google_api::ApiClient>(credentials->endpoints(), std::move(tokens),
                                                 kivo::http::default_client());
}

}  // namespace

GoogleServiceBase::GoogleServiceBase(const kivo::auth::AuthenticationScheme& credentials,
                                     std::string_view name, std::string_view version)
    : name(name), version(version), service(build_client(credentials, name, version)) {}

boost::json::object GoogleServiceBase::filter_none_params(const boost::json::object& params) const {
  boost::json::object out;
  out.reserve(params.size());
  for (const auto& [key, value] : params) {
    if (!value.is_null()) out.emplace(key, value);
  }
  return out;
}

}  // namespace kivo::google::services
