#include "tests/support/common/ajv.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/command_output.h"

namespace kivo::test_support {

namespace json = boost::json;

std::vector<AjvVerdict> ajv_check(const std::vector<AjvCase>& cases) {
  json::array input;
  for (const auto& c : cases)
    input.push_back(json::object{{"name", c.name}, {"schema", c.schema}, {"samples", c.samples}});
  const auto file = std::filesystem::temp_directory_path() /
                    ("kivo_common_ajv_" + std::to_string(getpid()) + ".json");
  std::ofstream(file) << json::serialize(json::object{{"cases", std::move(input)}});

  const std::string command = "node " KIVO_SOURCE_DIR "/tests/node/ajv_check.mjs " + file.string();
  const std::string output = command_output(command);  // empty when node cannot run
  std::filesystem::remove(file);
  boost::system::error_code ec;
  const json::value result = json::parse(output, ec);
  if (ec || !result.is_array())
    throw std::runtime_error("ajv_check answered: " + output.substr(0, 500));

  std::vector<AjvVerdict> verdicts;
  for (const auto& entry : result.get_array()) {
    AjvVerdict v;
    v.compiled = entry.at("compiled").as_bool();
    if (const auto& e = entry.at("error"); e.is_string()) v.error = e.get_string();
    for (const auto& a : entry.at("accepted").as_array()) v.accepted.push_back(a.as_bool());
    verdicts.push_back(std::move(v));
  }
  return verdicts;
}

}  // namespace kivo::test_support
