#include "kivo_server_plugins/github/helper/repositories.h"

#include <memory>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/github/helper/rest_client.h"
#include "kivo_server_plugins/github/helper/token_digest.h"
#include "platform/kivo_core/cache.h"

namespace kivo::github {

namespace json = boost::json;

std::vector<std::string> get_organization_members(
    const kivo::auth::AuthenticationScheme& auth_scheme, kivo_core::CacheService& cache_service,
    const std::string& organization) {
  const std::string key = kivo_core::CacheService::build_key(
      {"github", "organization", "members", organization, token_digest(auth_scheme)});
  if (const auto cached = cache_service.get(key)) {
    const json::value stored = json::parse(*cached);
    if (!stored.is_array()) throw std::invalid_argument("Cached member list is not a list");
    std::vector<std::string> logins;
    for (const json::value& login : stored.get_array())
      logins.emplace_back(json::value_to<std::string>(login));
    return logins;
  }
  // The client keeps a copy of the scheme only for this call.
  const GithubRestClient client(std::shared_ptr<const kivo::auth::AuthenticationScheme>(
      &auth_scheme, [](const kivo::auth::AuthenticationScheme*) {}));
  std::vector<std::string> logins;
  json::array stored;
  client.get_organization(organization).list_members([&](json::value&& member) {
    const json::object* record = member.if_object();
    const json::value* login = record ? record->if_contains("login") : nullptr;
    if (!login || !login->is_string()) return;
    logins.emplace_back(login->get_string());
    stored.emplace_back(login->get_string());
  });
  cache_service.set(key, json::serialize(stored), MEMBERS_CACHE_TTL);
  return logins;
}

}  // namespace kivo::github
