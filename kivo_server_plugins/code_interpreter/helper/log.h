#pragma once
// The code interpreter's logger.
#include <memory>

#include <spdlog/logger.h>

namespace kivo::code_interpreter {

const std::shared_ptr<spdlog::logger>& logger();

}  // namespace kivo::code_interpreter
