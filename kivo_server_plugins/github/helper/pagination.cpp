/*
 * Turns the page links of a GitHub listing into page metadata with a total. The total is the full
 * pages before the last one plus the items on the last one, so the last page is requested when it
 * is not the page already read. Links may hold a page number or a cursor text, and the small
 * helpers sort out which.
 */
#include "kivo_server_plugins/github/helper/pagination.h"

#include <stdexcept>

#include "kivo_server_plugins/github/helper/connect.h"

namespace kivo::github {
namespace {

namespace json = boost::json;

// A link counts only when it holds a non-zero number or a non-empty text.
bool names_page(const PageMap& pages, const char* relation) {
  const auto it = pages.find(relation);
  if (it == pages.end()) return false;
  if (const auto* number = std::get_if<std::int64_t>(&it->second)) return *number != 0;
  return !std::get<std::string>(it->second).empty();
}

long long page_number(const PageValue& value, long long fallback) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  return fallback;  // cursor lists are not page-numbered
}

}  // namespace

json::object create_github_pagination_meta(const PageMap& link_header_pages, long long per_page,
                                           long long current_page,
                                           long long current_page_total_data, std::string_view path,
                                           const json::value& params,
                                           const kivo::auth::AuthenticationScheme& auth_scheme,
                                           const std::optional<json::object>& body,
                                           std::string_view method) {
  if (!params.is_object()) throw std::invalid_argument("params must be a dictionary");
  // GitHub leaves out the "last" link on the final page, so without one the current page is taken
  // as the last and no further request is sent.
  const auto last_entry = link_header_pages.find("last");
  const long long last_page = last_entry == link_header_pages.end()
                                  ? current_page
                                  : page_number(last_entry->second, current_page);

  long long last_page_items = current_page_total_data;
  if (last_page != current_page) {
    json::object copy = params.get_object();
    copy["per_page"] = per_page;
    copy["page"] = last_page;
    const GithubAPIResponse last =
        send_request_to_github(auth_scheme, path, copy, body ? *body : json::object(), method);
    last_page_items =
        last.data.is_array() ? static_cast<long long>(last.data.get_array().size()) : 0;
  }
  // With 30 items per page, last page 4 and 7 items on it, total is 3 * 30 + 7 = 97.
  return json::object{{"page", current_page},
                      {"limit", per_page},
                      {"total", (last_page - 1) * per_page + last_page_items},
                      {"total_page", last_page},
                      {"has_next", names_page(link_header_pages, "next")},
                      {"has_prev", names_page(link_header_pages, "prev")}};
}

}  // namespace kivo::github
