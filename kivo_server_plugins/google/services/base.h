#pragma once
// Base of the Google API services: one API client, built once from the request's credentials.
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/google_api/api_client.h"

namespace kivo::auth {
class AuthenticationScheme;
}

namespace kivo::google::services {

// A service object serves one request or task and is not shared.
class GoogleServiceBase {
 public:
  virtual ~GoogleServiceBase() = default;

  // Parameters of one request without the entries whose value is null (top level only), in
  // their order; false, 0, "" and empty containers stay.
  boost::json::object filter_none_params(const boost::json::object& params) const;

  const std::string name;     // the API's service name, "oauth2"
  const std::string version;  // its version, "v2"
  // The client of that API; set once by the constructor.
  const std::shared_ptr<google_api::ApiClient> service;

 protected:
  // A subclass passes its API's name and version (an intermediate base may fix the name and
  // take the version from the class below it). `credentials` is a GoogleCredentials (or a
  // derived one), whose get_credentials() is called exactly once. std::logic_error for an
  // API the client layer does not know or for credentials that are not Google credentials.
  GoogleServiceBase(const kivo::auth::AuthenticationScheme& credentials, std::string_view name,
                    std::string_view version);
};

}  // namespace kivo::google::services
