#pragma once
// What the plugins that keep their integrations in the host store share.
#include <string>

#include <boost/json/object.hpp>

#include "platform/kivo_core/integration.h"

namespace kivo::common::helper {

// The canonical text of a UUID; std::runtime_error "invalid uuid string" for other text.
std::string canonical_uuid(const std::string& id);

// The stored record as JSON, members in the record's order; auth_string only when asked.
boost::json::object integration_record_json(const kivo_core::ThirdPartyIntegrationAuth& record,
                                            bool with_auth_string = true);

// The caller's record `user_identifier` of `connector`; IntegrationDoesNotExistException when
// there is none (the store's NotFoundException nested). Other host failures pass through.
kivo_core::ThirdPartyIntegrationAuth get_stored_integration(
    kivo_core::ThirdPartyIntegrationService& store, const std::string& client_id,
    const std::string& user_id, const std::string& connector, const std::string& user_identifier);

// Delete or select the caller's integration `user_identifier` of `connector`; the store's
// NotFoundException becomes IntegrationDoesNotExistException.
void remove_stored_integration(kivo_core::ThirdPartyIntegrationService& store,
                               const std::string& client_id, const std::string& user_id,
                               const std::string& connector, const std::string& user_identifier);
void select_stored_integration(kivo_core::ThirdPartyIntegrationService& store,
                               const std::string& client_id, const std::string& user_id,
                               const std::string& connector, const std::string& user_identifier);

}  // namespace kivo::common::helper
