#pragma once
// Finds the files a run created in chosen directories of a sandbox: a recursive watch on each
// directory before the run, one read of each watch's events after it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sandbox/e2b.h"

namespace kivo::code_interpreter {

// One watcher serves one run of one sandbox, on one thread.
class E2BFileWatcher {
 public:
  // `sandbox` is not owned: the pipeline terminates it.
  explicit E2BFileWatcher(kivo::sandbox::E2BSandbox& sandbox) : sandbox(sandbox) {}

  // Makes and watches each directory that is neither "" nor "/"; one that fails is logged and
  // skipped.
  void setup_monitoring(const std::optional<std::vector<std::string>>& output_dirs = std::nullopt);
  // Waits FILE_WATCHER_POLL_INTERVAL_SECONDS, then reads and stops each watch once; a watch that
  // fails is logged and skipped.
  void process_events();
  void reset_created_files() { _created_files = {}; }
  std::vector<std::string> get_created_files() const { return _created_files; }

  // Records the creations among one watch's new events.
  void _process_watcher_events(kivo::sandbox::WatchHandle& watcher, const std::string& output_dir);

  kivo::sandbox::E2BSandbox& sandbox;

 private:
  std::vector<std::string> _created_files;  // each path once, in the order read
  std::vector<std::pair<std::shared_ptr<kivo::sandbox::WatchHandle>, std::string>>
      _watchers_with_dirs;
};

// `output_dir` + "/" + name, each "//" then made "/" in one left-to-right pass.
std::string join_event_path(const std::string& output_dir, const std::string& name);

}  // namespace kivo::code_interpreter
