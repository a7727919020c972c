/*
 * Covers the steps around a queued summary task. The account's e-mail is read from Google first,
 * because the credentials are then parked in the cache under a key built from it. A caller that
 * waits gets the task's value or an empty optional.
 */
#include "kivo_server_plugins/google_drive/helper/summary_dispatch.h"

#include <stdexcept>

#include "kivo_server_plugins/auth/scheme.h"
#include "kivo_server_plugins/google/services/user_info.h"
#include "kivo_server_plugins/google_drive/constant.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/taskq/queue.h"
#include "platform/taskq/result.h"

namespace kivo::google_drive::helper {

std::string summary_account_email(const kivo::auth::AuthenticationScheme& auth_scheme) {
  const auto info = kivo::google::services::GoogleUserInfoService(auth_scheme).get_user_info();
  // A missing key, a non-string value and an empty string all end in the same 502.
  const auto* email = info.if_contains("email");
  if (email == nullptr || !email->is_string() || email->get_string().empty())
    throw kivo_core::KivoException(
        "Google's user information for these credentials has no e-mail address: file summaries "
        "are kept per account and cannot be made without one",
        502);
  return std::string(email->get_string());
}

void _save_auth_scheme(const std::string& email,
                       const kivo::auth::AuthenticationScheme& auth_scheme,
                       kivo_core::CacheService& cache_service) {
  // Checked before the cache is touched, so a queue without an encryption manager stores nothing.
  const auto& encryption = kivo::taskq::current_queue()->services().encryption_manager;
  if (!encryption) throw std::runtime_error("The task queue has no encryption manager");
  cache_service.set(utils::google_auth_cache_key(email), encryption->encrypt(auth_scheme.to_json()),
                    GOOGLE_AUTH_CACHE_TTL);
}

std::optional<boost::json::value> wait_for_summary(const kivo::taskq::AsyncResult& handle) {
  try {
    // Only the timeout becomes an empty optional; other exceptions pass through, so a failed task
    // is not taken for a slow one.
    return handle.get(SUMMARY_WAIT_TIMEOUT);
  } catch (const kivo::taskq::ResultTimeout&) {
    return std::nullopt;
  }
}

}  // namespace kivo::google_drive::helper
