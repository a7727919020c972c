#pragma once
// The module's named logger; sinks are configured by the executable, never here.
#include <memory>

#include <spdlog/logger.h>

namespace kivo::mcp {

std::shared_ptr<spdlog::logger> mcp_logger();

}  // namespace kivo::mcp
