// Page metadata of cursor-paged GraphQL listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::record {
template <class T>
class Binder;
}

namespace kivo::github {

// Github API Cursor Meta. Every field is required; the cursors may be null.
struct GithubApiCursorMeta {
  std::int64_t total = 0;
  std::int64_t total_page = 0;
  bool has_next = false;
  bool has_prev = false;
  std::optional<std::string> backwards_cursor;
  std::optional<std::string> forwards_cursor;

  static void describe(kivo::record::Binder<GithubApiCursorMeta>& b);
  friend bool operator==(const GithubApiCursorMeta&, const GithubApiCursorMeta&) = default;
};

}  // namespace kivo::github
