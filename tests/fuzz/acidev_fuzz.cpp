// What the ACI.dev platform sends back: an error body (first line) and a JSON answer (the
// rest), read as the client and the plugin read them: error text, execution result, tool map.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/acidev/client.h"
#include "kivo_server_plugins/acidev/tools.h"

namespace json = boost::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  (void)kivo::acidev::error_text_of(500, std::string(text.substr(0, newline)));
  if (newline == std::string_view::npos) return 0;

  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  const json::value answer = json::parse(text.substr(newline + 1), ec, {}, options);
  if (ec) return 0;
  try {
    (void)kivo::acidev::parse_execution_result(answer);
  } catch (const kivo::acidev::AcidevApiError&) {
  }
  if (const auto* definitions = answer.if_array()) {
    try {
      const json::object tools = kivo::acidev::tool_map(*definitions);
      for (const auto& [key, entry] : tools)
        if (key.empty() && !entry.is_object()) std::abort();
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
