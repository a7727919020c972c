/*
 * Binds the members of GithubApiCursorMeta to their wire names and descriptions, in the order in
 * which the fields are declared. The names must match what clients read, since they form the
 * record's external shape.
 */
#include "kivo_server_plugins/github/http/cursor_meta.h"

#include "platform/record/bind.h"

namespace kivo::github {

void GithubApiCursorMeta::describe(kivo::record::Binder<GithubApiCursorMeta>& b) {
  b.name("GithubApiCursorMeta").description("Github API Cursor Meta.");
  b.field("total", &GithubApiCursorMeta::total)
      .description("The total number of items in the list.");
  b.field("total_page", &GithubApiCursorMeta::total_page)
      .description("The total number of pages of results.");
  b.field("has_next", &GithubApiCursorMeta::has_next)
      .description("Whether there is a next page of results. Used when paginating forwards.");
  b.field("has_prev", &GithubApiCursorMeta::has_prev)
      .description("Whether there is a previous page of results. Used when paginating backwards.");
  // Both cursors are optional strings marked required: the key has to be present, while its value
  // may be null.
  b.field("backwards_cursor", &GithubApiCursorMeta::backwards_cursor)
      .required()
      .description("When paginating backwards, the cursor to start your search from.");
  b.field("forwards_cursor", &GithubApiCursorMeta::forwards_cursor)
      .required()
      .description("When paginating forwards, the cursor to start your search from.");
}

}  // namespace kivo::github
