#include "kivo_server_plugins/google/response/pagination.h"

#include <utility>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/google/response/answer.h"

namespace kivo::google::response {

void PaginationMeta::describe(kivo::record::Binder<PaginationMeta>& b) {
  b.name("PaginationMeta").description("Pagination metadata.");
  b.field("has_next", &PaginationMeta::has_next)
      .required()
      .description("Whether there are more data to fetch");
  b.field("forwards_cursor", &PaginationMeta::forwards_cursor)
      .required()
      .description("Cursor for forward pagination");
}

boost::json::object page_meta(const boost::json::object& google_answer) {
  const auto* token = google_answer.if_contains("nextPageToken");
  const bool has_next = token != nullptr && !token->is_null();
  if (has_next && !token->is_string())
    kivo::common::answer::refuse(GOOGLE_SERVICE, "nextPageToken should be text");
  return boost::json::object{{"has_next", has_next},
                             {"forwards_cursor", has_next ? *token : boost::json::value(nullptr)}};
}

boost::json::value page_items(boost::json::object& google_answer, std::string_view key) {
  auto* items = google_answer.if_contains(key);
  if (items == nullptr) return boost::json::array();
  if (items->is_null()) return nullptr;
  for (const auto& item : kivo::common::answer::array_of(GOOGLE_SERVICE, *items, key))
    if (!item.is_object())
      kivo::common::answer::refuse(GOOGLE_SERVICE,
                                   "an item of " + std::string(key) + " should be an object");
  return std::move(*items);
}

}  // namespace kivo::google::response
