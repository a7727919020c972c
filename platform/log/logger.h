#pragma once
// Named loggers. Modules log through them; only the executable configures sinks.
#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace kivo::log {

// The registered logger of that name, made from the default logger on first use.
// Thread-safe; the executable re-points registered loggers when it sets up its sinks.
std::shared_ptr<spdlog::logger> named(const std::string& name);

// Formats with `pattern` after escaping control characters in the message (CR, LF, tab as
// \r \n \t; other C0 characters and DEL as \xHH; in UTF-8 the C1 controls, NEL among them,
// and the line and paragraph separators as \u0085, \u2028, \u2029), so logged values cannot
// start a line of their own or send terminal sequences.
std::unique_ptr<spdlog::formatter> escaping_formatter(const std::string& pattern);

}  // namespace kivo::log
