#include "platform/web/logger.h"

#include <spdlog/spdlog.h>

namespace kivo::web {

std::shared_ptr<spdlog::logger> web_logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("kivo.web")) return existing;
    return spdlog::default_logger()->clone("kivo.web");
  }();
  return logger;
}

}  // namespace kivo::web
