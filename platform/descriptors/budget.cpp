/*
 * Divides the soft open-files limit into parts and keeps the process-wide count of outbound
 * connections and the room left to them. The state is in separate atomics, so no lock is needed.
 */
#include "platform/descriptors/budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace kivo::descriptors {
namespace {

constexpr std::size_t MIN_PART = 8;
constexpr std::size_t MAX_PART = 32768;

std::atomic<std::ptrdiff_t> open_count{0};
std::atomic<std::size_t> room{0};
std::atomic<void (*)()> room_grew{nullptr};

}  // namespace

std::size_t open_files_part(std::size_t parts) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_PART;
  // `parts` must not be 0. A limit of 1024 over 3 parts gives 341.
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / parts, MIN_PART,
                                 MAX_PART);
}

std::size_t outbound_open() noexcept {
  const std::ptrdiff_t n = open_count.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void count_outbound(std::ptrdiff_t change) noexcept {
  open_count.fetch_add(change, std::memory_order_relaxed);
}

std::size_t outbound_share() { return open_files_part(3); }

void set_outbound_room(std::size_t descriptors) noexcept {
  const std::size_t now = std::min(descriptors, MAX_PART);
  // The exchange yields the previous room, so the hook runs on a rise from 10 to 20 but not when
  // 20 is set again.
  if (room.exchange(now, std::memory_order_relaxed) < now)
    if (auto* grew = room_grew.load()) grew();
}

std::atomic<std::size_t>& outbound_room() noexcept { return room; }

void on_outbound_room_growth(void (*grew)()) noexcept { room_grew.store(grew); }

}  // namespace kivo::descriptors
