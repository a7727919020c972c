// GitHub's timestamp form read directly by the issue join: any text it reads, the general
// reader of search timestamps reads as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/tasks/search_dates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fast = kivo::github::github_utc_instant(text);
  if (!fast) return 0;
  const auto general =
      kivo::github::issue_search::_parse_github_datetime(boost::json::value(std::string(text)));
  if (!general || general->instant != *fast || general->offset_minutes != 0) std::abort();
  return 0;
}
