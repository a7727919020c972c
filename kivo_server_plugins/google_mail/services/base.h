#pragma once
// Base of the Gmail services: the Gmail v1 client of one caller's credentials. Every call names
// the mailbox "me", runs at once and blocks until Gmail answers; Gmail's errors pass through.
#include <string_view>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google/services/base.h"
#include "platform/google_api/methods.h"

namespace kivo::google_mail::services {

class GoogleMailServiceBase : public kivo::google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view NAME = "gmail";
  static constexpr std::string_view VERSION = "v1";

 protected:
  explicit GoogleMailServiceBase(const kivo::auth::AuthenticationScheme& credentials);

  // `method` with userId "me" and `args` (path parameters, query parameters, "body").
  boost::json::object call(const google_api::MethodSpec& method,
                           boost::json::object args = {}) const;
  // `method` with userId "me" and every member of `params` as a query parameter; a member named
  // like a path parameter of the method (userId, id) is refused with std::invalid_argument.
  boost::json::object call_with_query(const google_api::MethodSpec& method,
                                      const boost::json::object& params,
                                      boost::json::object fixed = {}) const;
  // {"body": params} without the null members of params; the members are moved, not copied
  // (a message's `raw` is the size of the mail).
  static boost::json::object body_without_nulls(boost::json::object params);
};

}  // namespace kivo::google_mail::services
