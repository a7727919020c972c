#pragma once
// Cursor page metadata and items of a Google list answer.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/record/record.h"

namespace kivo::google::response {

// Not the handler core's numbered-page record of the same name.
struct PaginationMeta : kivo::record::Model {
  bool has_next = false;
  std::optional<std::string> forwards_cursor;  // null on the last page

  static void describe(kivo::record::Binder<PaginationMeta>& b);
};

// {"has_next", "forwards_cursor"} of one page: the answer's nextPageToken as it came (an empty
// one still counts as a further page), or null. A token that is not text is Google's fault:
// 502 naming Google.
boost::json::object page_meta(const boost::json::object& google_answer);

// The items of one page, moved out of the answer's member `key`: an empty list when Google
// leaves the member out (an empty page), null as it came, else a list of objects; anything else
// is Google's fault: 502 naming Google.
boost::json::value page_items(boost::json::object& google_answer, std::string_view key);

}  // namespace kivo::google::response
