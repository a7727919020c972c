// The failure of a GitHub GraphQL query whose result carries errors.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "platform/kivo_core/exceptions.h"

namespace kivo::github {

// Status 400; `extra_dict` is answered beside "detail".
class GraphQLError : public kivo_core::KivoException {
 public:
  explicit GraphQLError(std::string message,
                        std::optional<boost::json::object> extra_dict = std::nullopt);
};

}  // namespace kivo::github
