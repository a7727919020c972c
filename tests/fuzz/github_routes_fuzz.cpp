// Bodies of the GitHub repository and metrics routes (any JSON object is validated or refused
// with a validation error) and the breakdown trimming of contribution statistics (never changes
// its input; without the detailed exclusion no "breakdown" member is left anywhere).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/github/requests/collaborators.h"
#include "kivo_server_plugins/github/requests/commits.h"
#include "kivo_server_plugins/github/requests/statistics.h"
#include "kivo_server_plugins/github/routes/metrics.h"
#include "platform/json_text/numbers.h"
#include "platform/record/record.h"

namespace json = boost::json;
namespace gh = kivo::github;
namespace rec = kivo::record;

namespace {

bool has_breakdown(const json::value& v) {
  if (const auto* o = v.if_object()) {
    for (const auto& [key, value] : *o)
      if (key == "breakdown" || has_breakdown(value)) return true;
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (has_breakdown(e)) return true;
  }
  return false;
}

template <class R>
void validate(const json::value& body) {
  try {
    rec::validate<R>(body);
  } catch (const rec::ValidationError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The server refuses these before any route sees them (a literal such as 0e812 parses as NaN).
  if (kivo::json_text::out_of_range_number(text)) return 0;
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  const json::value input = json::parse(text, ec, {}, options);
  if (ec) return 0;

  validate<gh::requests::GetCommitsRequest>(input);
  validate<gh::requests::SearchCommitsRequest>(input);
  validate<gh::requests::GetCollaboratorsRequest>(input);
  validate<gh::requests::StatisticsRequest>(input);

  const json::value before = input;
  const json::value trimmed = gh::routes::GithubMetricsRoutes::exclude_breakdowns(input, false);
  if (has_breakdown(trimmed)) std::abort();
  (void)gh::routes::GithubMetricsRoutes::exclude_breakdowns(input, true);
  if (input != before) std::abort();
  return 0;
}
