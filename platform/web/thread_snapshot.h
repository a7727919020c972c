#pragma once
// An immutable value read on every request and replaced seldom (a route table, a tool list).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kivo::web {

// `current` as this thread last took it, taken again (under `mutex`, which guards `current`) once
// `version` moved on: readers on all threads take no lock and no count they share. `owner` names
// the holder of `current` among the others of its kind; the result holds this thread's handle.
template <class T>
std::shared_ptr<const T> thread_snapshot(std::uint64_t owner,
                                         const std::atomic<std::uint64_t>& version,
                                         std::mutex& mutex,
                                         const std::shared_ptr<const T>& current) {
  using Handle = std::shared_ptr<const std::shared_ptr<const T>>;
  struct Kept {
    std::uint64_t version;
    Handle value;
  };
  thread_local std::unordered_map<std::uint64_t, Kept> kept;  // by owner
  auto it = kept.find(owner);
  if (it == kept.end() || it->second.version != version.load(std::memory_order_acquire)) {
    if (it == kept.end() && kept.size() >= 64) kept.clear();
    std::lock_guard lock(mutex);
    it = kept.insert_or_assign(owner,
                               Kept{version.load(std::memory_order_relaxed),
                                    std::make_shared<const std::shared_ptr<const T>>(current)})
             .first;
  }
  const Handle& handle = it->second.value;
  return std::shared_ptr<const T>(handle, handle->get());
}

}  // namespace kivo::web
