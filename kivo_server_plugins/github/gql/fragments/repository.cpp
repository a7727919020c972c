/*
 * Maps a repository node to its name and its owner's login. For example, name `tools` with owner
 * `{"login": "ana"}` becomes name `tools` and owner `ana`.
 */
#include "kivo_server_plugins/github/gql/fragments/repository.h"

#include <stdexcept>

#include "kivo_server_plugins/github/gql/fragments/base_impl.h"

namespace kivo::github {

namespace json = boost::json;
using namespace gql_mapping;

void GQLRepository::describe(kivo::record::Binder<GQLRepository>& b) {
  b.name("GQLRepository").description("Repository model.");
  b.field("name", &GQLRepository::name).required().description("The name of the repository");
  b.field("owner", &GQLRepository::owner).required().description("The owner of the repository");
}

json::object GQLRepository::mapping(const json::object& data, json::storage_ptr sp) {
  const json::value* owner = member(data, "owner");
  // Checked before any output is built, because `get_object` below requires an object. A missing,
  // null or scalar owner throws here.
  if (!owner || !owner->is_object())
    throw std::invalid_argument("Repository node has no owner object");
  json::object out(sp);
  out.reserve(2);
  out.emplace("name", take(data, "name", sp));
  out.emplace("owner", take(owner->get_object(), "login", sp));
  return out;
}

template std::optional<GQLRepository> from_dict<GQLRepository>(const json::value&);

}  // namespace kivo::github
