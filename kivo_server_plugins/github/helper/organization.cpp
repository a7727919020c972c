/*
 * Resolves an organisation's login to its GraphQL node id, asking the cache first and GitHub only
 * on a miss. The lookup sends the text made by the query builder, digs the id out of the answer
 * and stores it before returning.
 */
#include "kivo_server_plugins/github/helper/organization.h"

#include "kivo_server_plugins/github/gql/common.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::github {

std::string organization_node_id_query(const std::string& organization_name) {
  return "{\n  organization(login: " + graphql_string(organization_name) + ") {\n    id\n  }\n}";
}

std::string get_organization_node_id_from_name(const kivo::auth::AuthenticationScheme& auth_scheme,
                                               kivo_core::CacheService& cache_service,
                                               const std::string& organization_name) {
  const std::string key =
      kivo_core::CacheService::build_key({"github", "organization", "id", organization_name});
  // An empty cached text counts as a miss, and the fresh id then overwrites it.
  if (auto cached = cache_service.get(key); cached && !cached->empty()) return *cached;

  // The header asks GitHub for ids in its newer global format.
  const boost::json::object data =
      query_github_gql(auth_scheme, organization_node_id_query(organization_name), std::nullopt,
                       HeaderMap{{"X-Github-Next-Global-ID", "1"}});
  const boost::json::value* organization = data.if_contains("organization");
  // GraphQL's null for an unknown login is not an object, so it ends in the same exception as a
  // missing id.
  const boost::json::value* id = organization && organization->is_object()
                                     ? organization->get_object().if_contains("id")
                                     : nullptr;
  if (!id || !id->is_string())
    throw kivo_core::NotFoundException("GitHub organization not found: " + organization_name);
  std::string node_id(id->get_string());
  cache_service.set(key, node_id);
  return node_id;
}

}  // namespace kivo::github
