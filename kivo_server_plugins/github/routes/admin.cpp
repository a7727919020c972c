/*
 * Withdraws the stored GitHub integrations in one pass for a master-key holder. The handler checks
 * the caller first, then revokes the tokens one by one while collecting the ids of records that
 * may go. Deletion is a single call after the loop, and refusals are reported only after that, so
 * successful revocations are cleaned up even when the answer is an error.
 */
#include "kivo_server_plugins/github/routes/admin.h"

#include <string>

#include <spdlog/logger.h>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/common/context.h"
#include "kivo_server_plugins/github/constant.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "kivo_server_plugins/github/helper/revoke.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"

namespace kivo::github::routes {

namespace {

constexpr const char* REVOKE_INTEGRATIONS_DOC =
    "Revoke all Github integrations (admin only).\n\n"
    "Args:\n"
    "    http_headers: The HTTP headers object.";

// {"result": "ok"}, or "no integrations found" when none was stored.
struct RevokeOutcome {
  std::string result;
  static void describe(kivo::record::Binder<RevokeOutcome>& b) {
    b.name("GithubRevokeOutcome").description("The stored GitHub integrations withdrawn");
    b.field("result", &RevokeOutcome::result)
        .required()
        .description("ok, or no integrations found");
  }
};

const std::shared_ptr<spdlog::logger>& admin_logger() {
  // A function-local static is created on first use, and its initialization is thread-safe.
  static const auto logger = kivo::log::named("kivo_server_plugins.github.routes.admin");
  return logger;
}

}  // namespace

void GithubAdminRoutes::declare_routes(kivo::handler::RouteTable<GithubAdminRoutes>& routes) {
  routes
      .post("/admin/revoke_integrations", "revoke_integrations", REVOKE_INTEGRATIONS_DOC,
            &GithubAdminRoutes::revoke_integrations, {"http_headers"})
      .result_type(kivo::handler::type_of<RevokeOutcome>())
      .exclude_from_mcp();
}

boost::json::value GithubAdminRoutes::revoke_integrations(
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  // This check comes before the service is touched, so a caller without a master key learns
  // nothing about what is stored.
  if (!kivo::common::PluginContext::is_master_key(http_headers))
    throw kivo_core::UnauthorizedException("you are not allowed to access this endpoint");
  if (!config_) throw std::logic_error("The GitHub admin routes have no settings");

  const auto integrations =
      third_party_integration_service->get_integrations_by_connector("github");
  if (integrations.empty()) return boost::json::object{{"result", "no integrations found"}};

  std::vector<std::string> revoked;
  std::size_t refused = 0;
  for (const auto& integration : integrations) {
    try {
      revoke_github_access_token(*config_, integration.auth_string);
    } catch (const GithubStatusError& e) {
      // A 404 falls through to the deletion list: the grant is already gone at GitHub, so keeping
      // the record would serve no purpose. Other statuses keep it.
      if (e.status() != STATUS_CODE_NOT_FOUND) {
        admin_logger()->info("Failed to revoke integration for {}: {}", integration.user_id,
                             e.what());
        ++refused;  // kept, so a later run can try again
        continue;
      }
    }
    // Deletion goes by id, so a record without one cannot be listed.
    if (integration.id) revoked.push_back(*integration.id);
  }
  third_party_integration_service->delete_integrations(revoked);
  // With 5 integrations and 2 refusals, up to 3 records have been deleted by now, and the 502 says
  // "Failed to revoke 2 of 5".
  if (refused > 0)
    throw kivo_core::KivoException("Failed to revoke " + std::to_string(refused) + " of " +
                                       std::to_string(integrations.size()) +
                                       " GitHub integrations; they were kept",
                                   502);
  return boost::json::object{{"result", "ok"}};
}

}  // namespace kivo::github::routes
