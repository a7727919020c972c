/*
 * Moves the optional extra_dict into a shared immutable object for KivoException; without one a
 * null pointer is passed, while an empty object stays non-null.
 */
#include "kivo_server_plugins/github/gql/exception.h"

#include <memory>
#include <utility>

namespace kivo::github {

GraphQLError::GraphQLError(std::string message, std::optional<boost::json::object> extra_dict)
    : KivoException(std::move(message), 400,
                    extra_dict ? std::make_shared<const boost::json::object>(std::move(*extra_dict))
                               : nullptr) {}

}  // namespace kivo::github
