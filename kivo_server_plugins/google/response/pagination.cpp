#include "kivo_server_plugins/google/response/pagination.h"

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
  return boost::json::object{{"has_next", has_next},
                             {"forwards_cursor", has_next ? *token : boost::json::value(nullptr)}};
}

}  // namespace kivo::google::response
