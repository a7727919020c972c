#include "kivo_server_plugins/cursor_analytics/services/cursor_api.h"

#include <chrono>

#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/answer.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/json.h"

namespace kivo::cursor_analytics {
namespace {

namespace json = boost::json;

constexpr std::string_view CURSOR_SERVICE = "Cursor";

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The Authorization value of the last key this thread called with: a thread's calls are mostly
// of one key, which is then not encoded again.
const std::string& authorization_of(const kivo::auth::BasicAuthAuthentication& auth) {
  thread_local std::string key;
  thread_local std::string value;  // empty until the first call
  if (value.empty() || key != auth.api_key) {
    value = auth.authorization();
    key = auth.api_key;
  }
  return value;
}

// The answer is an object whose list member, when present, lists objects, as the routes declare
// it; anything else is Cursor's fault.
json::value of_shape(json::value answer, std::string_view list, std::string_view part) {
  namespace answers = kivo::common::answer;
  const json::object& top = answers::object_of(CURSOR_SERVICE, answer, "The answer");
  if (const json::value* items = top.if_contains(list)) {
    for (const json::value& item : answers::array_of(CURSOR_SERVICE, *items, list))
      answers::object_of(CURSOR_SERVICE, item, std::string(list) + " entries");
  }
  if (const json::value* member = part.empty() ? nullptr : top.if_contains(part);
      member && !member->is_null())
    answers::object_of(CURSOR_SERVICE, *member, part);
  return answer;
}

}  // namespace

CursorApiStatusError::CursorApiStatusError(long status, std::string body)
    : KivoException("Cursor API request failed with status " + std::to_string(status), 502),
      status_(status),
      body_(std::move(body)) {}

CursorApiService::CursorApiService(kivo::auth::BasicAuthAuthentication auth_scheme,
                                   std::string api_url)
    : auth_scheme(std::move(auth_scheme)), api_url(without_trailing_slashes(std::move(api_url))) {}

json::value CursorApiService::_make_request(const std::string& endpoint,
                                            const json::object& payload) const {
  kivo::http::Request request;
  request.service = std::string(CURSOR_SERVICE);
  request.method = "POST";
  request.url.reserve(api_url.size() + endpoint.size());
  request.url.append(api_url).append(endpoint);
  request.headers.reserve(2);
  request.headers.emplace_back("Authorization", authorization_of(auth_scheme));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::serialize(payload);
  request.time_out_after(DEFAULT_TIMEOUT);
  const kivo::http::Response response = kivo::http::default_client().send(request);
  if (response.status >= 400) {
    kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
    throw CursorApiStatusError(response.status, response.body);
  }
  // The answer is passed on and then dropped: its tree goes into one arena.
  return kivo::common::answer::parse(CURSOR_SERVICE, response, kivo_core::json_arena());
}

json::value CursorApiService::get_daily_usage_data(std::int64_t start_date,
                                                   std::int64_t end_date) const {
  return of_shape(_make_request("/teams/daily-usage-data",
                                json::object{{"startDate", start_date}, {"endDate", end_date}}),
                  "data", "period");
}

json::value CursorApiService::get_team_spend(const std::optional<std::string>& search_term,
                                             const std::optional<std::string>& sort_by,
                                             const std::optional<std::string>& sort_direction,
                                             std::optional<std::int64_t> page,
                                             std::optional<std::int64_t> page_size) const {
  json::object body;
  if (search_term) body["searchTerm"] = *search_term;
  if (sort_by) body["sortBy"] = *sort_by;
  if (sort_direction) body["sortDirection"] = *sort_direction;
  if (page) body["page"] = *page;
  if (page_size) body["pageSize"] = *page_size;
  return of_shape(_make_request("/teams/spend", body), "teamMemberSpend", "");
}

}  // namespace kivo::cursor_analytics
