#pragma once
// The module's named logger; sinks are configured by the executable, never here.
#include <memory>

#include <spdlog/logger.h>

namespace kivo::web {

std::shared_ptr<spdlog::logger> web_logger();

}  // namespace kivo::web
