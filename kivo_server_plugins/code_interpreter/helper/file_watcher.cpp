/*
 * Finds the files a run creates by watching sandbox directories. setup_monitoring must come before
 * the run, since it opens the watches, and process_events after it, since it reads each watch once
 * and then stops it. The paths gather in _created_files, from which get_created_files hands out a
 * copy. Trouble with one directory is logged and leaves the others working.
 */
#include "kivo_server_plugins/code_interpreter/helper/file_watcher.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kivo_server_plugins/code_interpreter/constant.h"
#include "kivo_server_plugins/code_interpreter/helper/log.h"
#include "platform/fiber/fiber.h"

namespace kivo::code_interpreter {

// Each pair of slashes becomes one and the scan moves past both, so "/out/" with "a.csv" gives
// "/out/a.csv", while a run of three slashes still leaves two.
std::string join_event_path(const std::string& output_dir, const std::string& name) {
  const std::string joined = output_dir + "/" + name;
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') {
      out += '/';
      ++i;
    } else {
      out += joined[i];
    }
  }
  return out;
}

void E2BFileWatcher::setup_monitoring(const std::optional<std::vector<std::string>>& output_dirs) {
  const std::vector<std::string> given = output_dirs.value_or(std::vector<std::string>{});
  std::vector<std::string> valid;
  for (const auto& dir : given)
    if (!dir.empty() && dir != "/") valid.push_back(dir);
  if (valid.size() < given.size())
    logger()->debug("Filtered out {} invalid directory path(s) (root or empty)",
                    given.size() - valid.size());
  for (const auto& dir : valid) {
    try {
      // The directory is made first so that there is something to watch. If either call throws, no
      // entry is stored, so process_events meets only watches that were opened.
      sandbox.make_dir(dir);
      auto handle = sandbox.watch_dir(dir, /*recursive=*/true);
      _watchers_with_dirs.emplace_back(std::move(handle), dir);
      logger()->info("Set up file watcher for directory: {}", dir);
    } catch (const std::exception& e) {
      logger()->info("Could not set up watcher for {}: {}", dir, e.what());
    }
  }
}

void E2BFileWatcher::process_events() {
  // Gives late events time to arrive, because each watch is read only once.
  kivo::fiber::sleep_for(std::chrono::duration<double>(FILE_WATCHER_POLL_INTERVAL_SECONDS));
  for (auto& [handle, dir] : _watchers_with_dirs) {
    try {
      _process_watcher_events(*handle, dir);
      handle->stop();
    } catch (const std::exception& e) {
      logger()->debug("Error processing watcher events: {}", e.what());
    }
  }
}

void E2BFileWatcher::_process_watcher_events(kivo::sandbox::WatchHandle& watcher,
                                             const std::string& output_dir) {
  for (const auto& event : watcher.get_new_events()) {
    logger()->debug("Event: {}", event.text());
    if (event.name.empty() || event.type.empty()) continue;
    // The type is compared as exact text; events of other types, such as changes to existing
    // files, are dropped.
    if (event.type != "FilesystemEventType.CREATE") continue;
    const std::string path = join_event_path(output_dir, event.name);
    logger()->info("New file created: {}", path);
    // A path created, deleted and created again is kept once, at its first position.
    if (std::find(_created_files.begin(), _created_files.end(), path) == _created_files.end())
      _created_files.push_back(path);
  }
}

}  // namespace kivo::code_interpreter
