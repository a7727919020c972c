#include "platform/log/logger.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kivo::log {

std::shared_ptr<spdlog::logger> named(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

}  // namespace kivo::log
