#pragma once
// Body of POST "/execute_code".
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/record/record.h"

namespace kivo::code_interpreter {

struct ExecuteCodeRequest : kivo::record::Model {
  std::string code;
  std::optional<std::vector<boost::json::object>> data_source;
  std::optional<int> timeout;  // 30 unless the body says otherwise; null is kept as absent
  std::optional<std::vector<std::string>> additional_packages;
  std::optional<std::vector<std::string>> output_dirs;

  static void describe(kivo::record::Binder<ExecuteCodeRequest>& b);
};

// Refuses "/" and "" among the output directories (kivo::record::ValueError).
void validate_output_dirs(const boost::json::object& record);

}  // namespace kivo::code_interpreter
