/*
 * Formats the access line of one answer and logs it under the request's context.
 */
#include "platform/request/log.h"

namespace kivo::request {

void log_access(Context& context, spdlog::logger& logger, std::string_view method,
                std::string_view path, int status, std::chrono::steady_clock::duration took,
                std::string_view reason) {
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  const std::string_view client = context.client_id;
  // With client c1 and reason "busy" the line ends in "ms client=c1: busy"; an empty part drops
  // its label too.
  log(&context, logger, status >= 500 ? spdlog::level::warn : spdlog::level::info,
      "{} {} {} {:.1f} ms{}{}{}{}", method, path, status, ms,
      client.empty() ? "" : " client=", client, reason.empty() ? "" : ": ", reason);
}

}  // namespace kivo::request
