#include "platform/web/logger.h"
#include "platform/log/logger.h"

#include <spdlog/spdlog.h>

namespace kivo::web {

std::shared_ptr<spdlog::logger> web_logger() {
  static const auto instance = kivo::log::named("kivo.web");
  return instance;
}

}  // namespace kivo::web
