#pragma once
// Named loggers. Modules log through them; only the executable configures sinks.
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace kivo::log {

// The registered logger of that name, made from the default logger on first use.
// Thread-safe; the executable re-points registered loggers when it sets up its sinks.
std::shared_ptr<spdlog::logger> named(const std::string& name);

}  // namespace kivo::log
