/*
 * Recovers the Google credentials cached for an e-mail and quotes ids for Drive queries. A cached
 * value goes through decryption and then from_json; a missing, empty or undecryptable one ends in
 * the same runtime_error.
 */
#include "kivo_server_plugins/google_drive/tasks/common.h"

#include <optional>
#include <stdexcept>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/log/logger.h"
#include "platform/taskq/task.h"

namespace kivo::google_drive::tasks {

std::shared_ptr<kivo::google::auth::GoogleCredentials> load_parked_credentials(
    const kivo::taskq::TaskContext& context, std::string_view email) {
  const auto parked = context.cache_service().get(utils::google_auth_cache_key(email));
  std::optional<std::string> decrypted;
  if (parked && !parked->empty()) {
    try {
      // Only std::invalid_argument is absorbed; other exceptions from decrypt go to the caller.
      decrypted = context.encryption_manager().decrypt(*parked);
    } catch (const std::invalid_argument&) {
      // Not the caller's fault: a value that cannot be read counts as none parked.
      kivo::log::named("kivo_server_plugins.google_drive.tasks")
          ->warn("Parked Google credentials cannot be read; counted as none parked");
    }
  }
  if (!decrypted)
    throw std::runtime_error("No Google credentials are parked for " + std::string(email) +
                             " (expired or never stored)");
  return kivo::google::auth::GoogleCredentials::from_json(*decrypted,
                                                          context.services().config_service);
}

std::string drive_query_string(std::string_view id) {
  std::string quoted = "'";
  for (const char c : id) {
    // A bare quote would end the string early, and a trailing backslash would escape the closing
    // quote. The id a'b becomes 'a\'b'.
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace kivo::google_drive::tasks
