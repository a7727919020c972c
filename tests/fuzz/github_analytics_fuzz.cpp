// What the contribution analytics read from GitHub: contribution items (a JSON list) folded by
// the four builders, hit timestamps, and two names compared by the matcher (first line: the
// input, second line: the candidate).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/github/helper/contributions.h"

namespace json = boost::json;
namespace gh = kivo::github;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos && text.size() < 2048) {
    const double ratio = gh::similarity_ratio(text.substr(0, newline), text.substr(newline + 1));
    if (!(ratio >= 0.0 && ratio <= 1.0)) std::abort();
  }
  const json::value stamp(text.substr(0, 64));
  (void)gh::_parse_github_datetime(&stamp);

  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  const json::value items = json::parse(text, ec, {}, options);
  if (ec || !items.is_array()) return 0;
  const auto fold = [&](auto builder) {
    try {
      const auto aggregate = builder(items.get_array());
      if (aggregate.total_repositories != static_cast<std::int64_t>(aggregate.breakdown.size()))
        std::abort();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  };
  fold(gh::_calculate_commit_aggregate);
  fold(gh::_calculate_issue_aggregate);
  fold(gh::_calculate_pull_request_aggregate);
  fold(gh::_calculate_pull_request_review_aggregate);
  return 0;
}
