#pragma once
// The pagination meta entity.
#include <cstdint>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/types.h"

namespace kivo::handler::response {

// A plain record: no validation, value equality.
struct PaginationMeta {
  std::int64_t page;
  std::int64_t limit;
  std::int64_t total;

  friend bool operator==(const PaginationMeta&, const PaginationMeta&) = default;
};

}  // namespace kivo::handler::response

template <>
struct kivo::handler::ToPlain<kivo::handler::response::PaginationMeta> {
  static boost::json::value convert(const kivo::handler::response::PaginationMeta& m) {
    return boost::json::object{{"page", m.page}, {"limit", m.limit}, {"total", m.total}};
  }
};

template <>
struct kivo::handler::TypeTraits<kivo::handler::response::PaginationMeta> {
  static TypeRef get() {
    return plain_record_type("PaginationMeta", [] {
      return std::vector<PlainField>{{"page", type_of<std::int64_t>()},
                                     {"limit", type_of<std::int64_t>()},
                                     {"total", type_of<std::int64_t>()}};
    });
  }
};
