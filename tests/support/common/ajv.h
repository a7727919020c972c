#pragma once
// Checks JSON Schemas with ajv (draft 2020-12, strict mode) through tests/node/ajv_check.mjs.
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace kivo::test_support {

struct AjvCase {
  std::string name;
  boost::json::value schema;
  boost::json::array samples;
};

struct AjvVerdict {
  bool compiled = false;
  std::string error;           // why the schema did not compile
  std::vector<bool> accepted;  // per sample
};

// One verdict per case, in order. Throws std::runtime_error when node cannot be run.
std::vector<AjvVerdict> ajv_check(const std::vector<AjvCase>& cases);

}  // namespace kivo::test_support
