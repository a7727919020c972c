// The wider ISO 8601 reader of request dates: any text is read or refused with
// std::invalid_argument, and what it reads comes back from its own ISO text within the minute
// that an offset with seconds loses.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "platform/datetime/iso8601.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kivo::datetime::DateTime read;
  try {
    read = kivo::datetime::parse_iso8601_any(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const kivo::datetime::DateTime again = kivo::datetime::parse_iso8601_any(read.to_iso());
  if (again.offset_minutes != read.offset_minutes) std::abort();
  const auto drift = again.instant - read.instant;
  if (drift >= std::chrono::minutes(1) || drift <= -std::chrono::minutes(1)) std::abort();
  return 0;
}
