// An organisation's GraphQL node id, cached without expiry.
#pragma once

#include <string>

namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo_core {
class CacheService;
}

namespace kivo::github {

// Cache key "github:organization:id:<login>" (login as given). Errors cache nothing;
// kivo_core::NotFoundException when GitHub's data hold no id.
std::string get_organization_node_id_from_name(const kivo::auth::AuthenticationScheme& auth_scheme,
                                               kivo_core::CacheService& cache_service,
                                               const std::string& organization_name);

// The node-id query for one login (the login written as a GraphQL string value).
std::string organization_node_id_query(const std::string& organization_name);

}  // namespace kivo::github
