// The repository fragment and its record (the owner flattened to its login).
#pragma once

#include <string>
#include <string_view>

#include "kivo_server_plugins/github/gql/fragments/base.h"

namespace kivo::record {
template <class T>
class Binder;
}

namespace kivo::github {

inline constexpr std::string_view REPOSITORY_FRAGMENT = R"(
    fragment RepositoryFragment on Repository {
        name
        owner {
            login
        }
    }
)";

// Repository model.
struct GQLRepository : GQLBaseModel {
  std::string name;
  std::string owner;  // the owner's login

  static void describe(kivo::record::Binder<GQLRepository>& b);
  // std::invalid_argument when the node holds no `owner` object.
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  friend bool operator==(const GQLRepository&, const GQLRepository&) = default;
};

}  // namespace kivo::github
