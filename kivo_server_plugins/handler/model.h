#pragma once
// Base model for all requests that enables response field filtering.
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/common/filter/filter.h"
#include "platform/record/record.h"

namespace kivo::handler {

// Request models derive from it and start their describe() with
// `b.inherit<BaseRequestModel>().name("...")`.
class BaseRequestModel : public kivo::record::Model {
 public:
  virtual ~BaseRequestModel() = default;

  std::optional<std::vector<std::string>> response_fields;
  std::optional<std::vector<kivo::common::filter::CustomFieldFilter>> response_filters;

  static void describe(kivo::record::Binder<BaseRequestModel>& b);
};

}  // namespace kivo::handler
