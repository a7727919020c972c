#pragma once
// Cursor page metadata of a Google list answer.
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "platform/record/record.h"

namespace kivo::google::response {

// Not the handler core's numbered-page record of the same name.
struct PaginationMeta : kivo::record::Model {
  bool has_next = false;
  std::optional<std::string> forwards_cursor;  // null on the last page

  static void describe(kivo::record::Binder<PaginationMeta>& b);
};

// {"has_next", "forwards_cursor"} of one page: the answer's nextPageToken as it came (an empty
// one still counts as a further page), or null.
boost::json::object page_meta(const boost::json::object& google_answer);

}  // namespace kivo::google::response
