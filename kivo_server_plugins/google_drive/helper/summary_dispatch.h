#pragma once
// What both summary dispatches share: the account's e-mail, parking the credentials for the
// task, and the bounded wait for a queued task.
#include <chrono>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace kivo_core {
class CacheService;
}
namespace kivo::auth {
class AuthenticationScheme;
}
namespace kivo::taskq {
class AsyncResult;
}

namespace kivo::google_drive::helper {

// How long a waiting caller waits for a queued summary before it gets the still-processing
// answer (the task runs on).
inline constexpr std::chrono::seconds SUMMARY_WAIT_TIMEOUT{300};

// The e-mail of the Google account behind the credentials. Without one every such account
// would share keys (and so credentials and results): refused with a 502 before anything is
// parked.
std::string summary_account_email(const kivo::auth::AuthenticationScheme& auth_scheme);

// Parks the credentials' JSON form, encrypted with the queue's EncryptionManager, for 1800 s.
void _save_auth_scheme(const std::string& email,
                       const kivo::auth::AuthenticationScheme& auth_scheme,
                       kivo_core::CacheService& cache_service);

// The task's value, or nothing when it has not finished within SUMMARY_WAIT_TIMEOUT; the task's
// error is raised.
std::optional<boost::json::value> wait_for_summary(const kivo::taskq::AsyncResult& handle);

}  // namespace kivo::google_drive::helper
