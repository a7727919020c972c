#include "platform/mcp/logger.h"

#include <spdlog/spdlog.h>

namespace kivo::mcp {

std::shared_ptr<spdlog::logger> mcp_logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("kivo.mcp")) return existing;
    return spdlog::default_logger()->clone("kivo.mcp");
  }();
  return logger;
}

}  // namespace kivo::mcp
