/*
 * Prepares arguments for the Gmail client on behalf of the derived services. It fixes the mailbox
 * to the caller's own and keeps body, path and query arguments apart.
 */
#include "kivo_server_plugins/google_mail/services/base.h"

#include <stdexcept>
#include <string>

namespace kivo::google_mail::services {

namespace json = boost::json;

GoogleMailServiceBase::GoogleMailServiceBase(const kivo::auth::AuthenticationScheme& credentials)
    : GoogleServiceBase(credentials, NAME, VERSION) {}

json::object GoogleMailServiceBase::call(const google_api::MethodSpec& method,
                                         json::object args) const {
  // Set last, so it replaces any userId already in args.
  args["userId"] = "me";
  return service->execute(method, args);
}

json::object GoogleMailServiceBase::call_with_query(const google_api::MethodSpec& method,
                                                    const json::object& params,
                                                    json::object fixed) const {
  fixed["userId"] = "me";
  for (const auto& [key, value] : params) {
    // With fixed {"id": "7"}, an "id" in params throws before anything is sent. "body" is refused
    // even when fixed has none.
    if (fixed.contains(key) || key == "body") {
      throw std::invalid_argument("Got multiple values for parameter '" + std::string(key) + "'");
    }
    fixed.emplace(key, value);
  }
  return service->execute(method, fixed);
}

json::object GoogleMailServiceBase::body_without_nulls(json::object params) {
  for (auto it = params.begin(); it != params.end();) {
    // After an erase the returned iterator is examined next; advancing it too would skip a member.
    if (it->value().is_null())
      it = params.erase(it);
    else
      ++it;
  }
  json::object args;
  args["body"] = std::move(params);
  return args;
}

}  // namespace kivo::google_mail::services
