#pragma once
// Lines the server writes for a request from outside its work (its connection's I/O thread):
// each starts with the request's id, as every line logged for the request does.
#include <chrono>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

#include "platform/request/context.h"

namespace kivo::request {

// `context` may be null: a connection that has read no request yet has none.
template <class... Args>
void log(Context* context, spdlog::logger& logger, spdlog::level::level_enum level,
         spdlog::format_string_t<Args...> format, Args&&... args) {
  if (!logger.should_log(level)) return;
  const Scope scope(context);
  logger.log(level, format, std::forward<Args>(args)...);
}

// The access line of the answer just sent: method, path (no query), status and time taken, the
// client of the caller when its checks found one, and the reason of an answer of 500 and above,
// which is logged as a warning.
void log_access(Context& context, spdlog::logger& logger, std::string_view method,
                std::string_view path, int status, std::chrono::steady_clock::duration took,
                std::string_view reason);

}  // namespace kivo::request
