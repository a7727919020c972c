/*
 * Puts the host store's lookup, delete and select behind functions that report a missing
 * integration in one way, and renders a stored record as JSON. The three store wrappers turn
 * NotFoundException into IntegrationDoesNotExistException and let other exceptions through.
 * canonical_uuid stands apart from them and touches no store.
 */
#include "kivo_server_plugins/common/helper/stored.h"

#include <exception>

#include <boost/json/array.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "kivo_server_plugins/common/exception.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::common::helper {

namespace json = boost::json;

std::string canonical_uuid(const std::string& id) {
  // Parsing and printing again brings different spellings together: upper case, braces or missing
  // dashes all come out as lowercase 8-4-4-4-12 text, so results can be compared as strings.
  return boost::uuids::to_string(boost::uuids::string_generator()(id));
}

json::object integration_record_json(const kivo_core::ThirdPartyIntegrationAuth& record,
                                     bool with_auth_string) {
  json::array scopes;
  for (const auto& scope : record.auth_scopes) scopes.emplace_back(scope);
  // The "id" member is present even for a record without an id, as null.
  json::object out{{"id", record.id ? json::value(*record.id) : json::value(nullptr)},
                   {"client_id", record.client_id},
                   {"user_id", record.user_id},
                   {"connector", record.connector},
                   {"user_identifier", record.user_identifier}};
  // Added between the other members, not at the end, to keep the record's order; without it
  // "auth_scopes" directly follows "user_identifier".
  if (with_auth_string) out.emplace("auth_string", record.auth_string);
  out.emplace("auth_scopes", std::move(scopes));
  return out;
}

kivo_core::ThirdPartyIntegrationAuth get_stored_integration(
    kivo_core::ThirdPartyIntegrationService& store, const std::string& client_id,
    const std::string& user_id, const std::string& connector, const std::string& user_identifier) {
  std::optional<kivo_core::ThirdPartyIntegrationAuth> found;
  try {
    found = store.get_integration(client_id, user_id, connector, user_identifier);
  } catch (const kivo_core::NotFoundException&) {
    // Must be called inside the handler, since it nests the exception being handled at that
    // moment.
    std::throw_with_nested(IntegrationDoesNotExistException(connector, user_identifier));
  }
  // The store can also report absence by an empty result. There is no exception to nest in that
  // case.
  if (!found) throw IntegrationDoesNotExistException(connector, user_identifier);
  return std::move(*found);
}

void remove_stored_integration(kivo_core::ThirdPartyIntegrationService& store,
                               const std::string& client_id, const std::string& user_id,
                               const std::string& connector, const std::string& user_identifier) {
  // No lookup comes first; the store's NotFoundException is the only sign of a missing record that
  // is read here.
  try {
    store.delete_integration(client_id, user_id, connector, user_identifier);
  } catch (const kivo_core::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(connector, user_identifier));
  }
}

void select_stored_integration(kivo_core::ThirdPartyIntegrationService& store,
                               const std::string& client_id, const std::string& user_id,
                               const std::string& connector, const std::string& user_identifier) {
  try {
    store.set_selected_integration(client_id, user_id, connector, user_identifier);
  } catch (const kivo_core::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(connector, user_identifier));
  }
}

}  // namespace kivo::common::helper
