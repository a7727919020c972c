// The calendar dates of the GitHub searches: any text is read or refused with
// std::invalid_argument; what is read is ten characters that read as themselves.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kivo_server_plugins/github/requests/calendar_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string read;
  try {
    read = kivo::github::requests::parse_calendar_date(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (read.size() != 10 || kivo::github::requests::parse_calendar_date(read) != read) std::abort();
  return 0;
}
