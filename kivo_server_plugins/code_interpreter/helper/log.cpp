/*
 * Hands out one shared logger, made on the first call and reused by later ones.
 */
#include "kivo_server_plugins/code_interpreter/helper/log.h"

#include "platform/log/logger.h"

namespace kivo::code_interpreter {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = kivo::log::named("kivo_server_plugins.code_interpreter");
  return l;
}

}  // namespace kivo::code_interpreter
