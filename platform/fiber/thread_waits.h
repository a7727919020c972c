#pragma once
// Waits made outside fibers (each in a fiber of its own), by the primitive that made them.
#include <cstddef>
#include <cstdint>

namespace kivo::fiber {

enum class ThreadWait : std::size_t { waiter, sleep, fd, blocking_call, http_transfer };
inline constexpr std::size_t THREAD_WAIT_KINDS = 5;
void count_thread_wait(ThreadWait kind) noexcept;
// Since the process started.
std::uint64_t thread_waits(ThreadWait kind) noexcept;

}  // namespace kivo::fiber
