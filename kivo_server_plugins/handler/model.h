#pragma once
// Base model for all requests that enables response field filtering.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/common/filter/filter.h"
#include "platform/record/record.h"

namespace kivo::handler {

// Bounds of `response_fields`, checked when the model is validated: the number of paths, and
// the dot-separated parts of one path.
inline constexpr std::size_t MAX_RESPONSE_FIELDS = 1000;
inline constexpr std::size_t MAX_FIELD_PATH_SEGMENTS = 64;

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
