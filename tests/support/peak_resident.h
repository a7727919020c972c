#pragma once
// The peak resident size of this process, for bounds on how much memory a step holds at once.
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace kivo::test_support {

// AddressSanitizer keeps freed blocks in a quarantine and maps shadow memory, both resident:
// a bound on the resident size then measures the sanitizer, not the code.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool RESIDENT_SIZE_HOLDS_SANITIZER_MEMORY = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool RESIDENT_SIZE_HOLDS_SANITIZER_MEMORY = true;
#else
inline constexpr bool RESIDENT_SIZE_HOLDS_SANITIZER_MEMORY = false;
#endif
#else
inline constexpr bool RESIDENT_SIZE_HOLDS_SANITIZER_MEMORY = false;
#endif

inline constexpr const char* SANITIZER_MEMORY_SKIP =
    "the resident size holds AddressSanitizer's own memory in this build";

// Starts a new peak; false where the kernel does not allow it.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

inline std::size_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stoul(line.substr(key.size())) * 1024;
  return 0;
}

// Peak resident bytes since the last reset (0 when unknown).
inline std::size_t peak_resident_bytes() { return status_bytes("VmHWM:"); }

// Resident bytes now (0 when unknown).
inline std::size_t resident_bytes() { return status_bytes("VmRSS:"); }

}  // namespace kivo::test_support
