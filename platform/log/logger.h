#pragma once
// Named loggers. Modules log through them; only the executable configures sinks.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace kivo::log {

// The registered logger of that name, made from the default logger on first use.
// Thread-safe; the executable re-points registered loggers when it sets up its sinks.
std::shared_ptr<spdlog::logger> named(const std::string& name);

// Formats with `pattern` after escaping control characters in the message (CR, LF, tab as
// \r \n \t; other C0 characters and DEL as \xHH; in UTF-8 the C1 controls, NEL among them,
// and the line and paragraph separators as \u0085, \u2028, \u2029), so logged values cannot
// start a line of their own or send terminal sequences. A line logged for a request (one whose
// context kivo::request::current gives) starts with "request=<id> ": the sink must format in the
// thread that logs.
std::unique_ptr<spdlog::formatter> escaping_formatter(const std::string& pattern);

// Standard error as the executable's sink. On a terminal, lines are written as they come, with
// colours; otherwise each logging thread formats its own lines and, while buffer_lines(true)
// holds, they are kept in memory and written by a thread of the sink's own at least every
// 50 ms (at once from error up, and on flush), so that logging threads never wait on the file.
std::shared_ptr<spdlog::sinks::sink> stderr_sink();
// Turns the buffering of stderr_sink() on (a server once serving) or off, writing what is held.
// Off, lines come in the order of what the program writes to standard error itself.
void buffer_lines(bool on);

}  // namespace kivo::log
