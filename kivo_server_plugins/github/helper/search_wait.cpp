#include "kivo_server_plugins/github/helper/search_wait.h"

#include <string>

#include "platform/taskq/result.h"

namespace kivo::github {

boost::json::value wait_for_search(const kivo::taskq::AsyncResult& handle,
                                   std::chrono::milliseconds timeout) {
  try {
    return handle.get(timeout);
  } catch (const kivo::taskq::ResultTimeout&) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    throw kivo::taskq::ResultTimeout("The search did not finish within " + std::to_string(seconds) +
                                     " s; it goes on, and its result will be cached when it "
                                     "does: repeat the request later.");
  }
}

}  // namespace kivo::github
