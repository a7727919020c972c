// The label fragment and its record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_server_plugins/github/gql/fragments/base.h"

namespace kivo::record {
// The declaration alone is enough for the reference parameter of `describe`; code that calls the
// binder's methods needs its full definition.
template <class T>
class Binder;
}

namespace kivo::github {

inline constexpr std::string_view LABEL_FRAGMENT = R"(
    fragment LabelFragment on Label {
        id
        name
        color
        description
        isDefault
    }
)";

// Label model.
struct GQLLabel : GQLBaseModel {
  std::string id;
  std::string name;
  std::string color;
  // Not marked required in `describe`, unlike id, name and color, so a label without a description
  // can still be represented.
  std::optional<std::string> description;
  bool is_default = false;

  static void describe(kivo::record::Binder<GQLLabel>& b);
  static boost::json::object mapping(const boost::json::object& data,
                                     boost::json::storage_ptr sp = {});
  friend bool operator==(const GQLLabel&, const GQLLabel&) = default;
};

}  // namespace kivo::github
