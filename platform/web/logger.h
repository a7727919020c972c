#pragma once
// The module's named logger; sinks are configured by the executable, never here.
#include <memory>

#include <spdlog/logger.h>

#include "platform/log/logger.h"

namespace kivo::web {

inline const std::shared_ptr<spdlog::logger>& web_logger() {
  static const auto instance = kivo::log::named("kivo.web");
  return instance;
}

}  // namespace kivo::web
