/*
 * Turns a parameter object into one bearer-authenticated GET against the Twitter API and returns
 * the parsed JSON object. The public operations pick the path; get() builds the query, sends it
 * and sorts the outcome. A 2xx object is returned, any other status becomes TwitterApiError, and a
 * transport failure or a body that is no JSON object becomes a KivoException. A value that goes
 * into the path passes through path_segment and is taken out of the query. Token, root URL and
 * timeout are set at construction and not changed by the calls.
 */
#include "kivo_server_plugins/twitter/auth/auth.h"

#include <utility>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/twitter/exception/exception.h"
#include "platform/http_client/client.h"
#include "platform/http_client/encoding.h"
#include "platform/json_text/writer.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::twitter {

namespace json = boost::json;

namespace {

constexpr std::string_view TWITTER_SERVICE = "Twitter";
// Twitter answers of one page stay far below this.
constexpr std::size_t MAX_API_ANSWER_BYTES = std::size_t(16) << 20;

// Request field name -> API parameter name.
std::string api_parameter_name(std::string_view field) {
  // A name outside this table, such as "max_results", goes out as it came. The comparison is by
  // text, since `field` is a string_view.
  for (const auto& [from, to] :
       {std::pair{"tweet_fields", "tweet.fields"}, std::pair{"user_fields", "user.fields"},
        std::pair{"media_fields", "media.fields"}, std::pair{"place_fields", "place.fields"},
        std::pair{"poll_fields", "poll.fields"}}) {
    if (field == from) return to;
  }
  return std::string(field);
}

// Renders one value for the query: 10 gives "10", ["a", 5] gives "a,5". A boolean, a fraction, an
// object or a null inside a list ends in std::invalid_argument naming the parameter.
std::string parameter_text(std::string_view name, const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_int64() || value.is_uint64()) return kivo::json_text::compact(value);
  if (value.is_array()) {
    std::string joined;
    for (const auto& item : value.get_array()) {
      if (!joined.empty()) joined += ',';
      // The recursion applies the same type rules to list items and flattens nested lists: [1, [2,
      // 3]] gives "1,2,3".
      joined += parameter_text(name, item);
    }
    return joined;
  }
  throw std::invalid_argument("Twitter API parameter \"" + std::string(name) +
                              "\" must be text, an integer or a list");
}

kivo::http::Params query_of(const json::object& params) {
  kivo::http::Params out;
  for (const auto& [name, value] : params) {
    // Nulls are dropped here, at the top level; one that reached parameter_text would be refused.
    if (value.is_null()) continue;
    out.emplace_back(api_parameter_name(name), parameter_text(name, value));
  }
  return out;
}

// Takes the result of if_contains directly: a missing, null or non-text member comes back as "".
std::string text_of(const json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The parameters less the one that names the path.
json::object without(const json::object& params, std::string_view name) {
  json::object out;
  for (const auto& [k, v] : params) {
    if (k != name) out.emplace(k, v);
  }
  return out;
}

// A null member counts as absent, matching query_of, but an empty text counts as given.
bool given(const json::object& params, std::string_view name) {
  const auto* v = params.if_contains(name);
  return v != nullptr && !v->is_null();
}

}  // namespace

std::string describe_error_answer(long status, std::string_view body) {
  std::string text = "status " + std::to_string(status);
  // Parsing with an error code keeps a body that is no JSON, such as an HTML page, from throwing:
  // the status text alone is returned then.
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) return text;
  const json::object& problem = parsed.get_object();
  std::string title = text_of(problem.if_contains("title"));
  std::string detail = text_of(problem.if_contains("detail"));
  // The "errors" list is consulted when neither member gave text, so a title or detail at the top
  // level wins over it.
  if (title.empty() && detail.empty()) {
    // The older form: {"errors": [{"message": ...}]}.
    if (const auto* errors = problem.if_contains("errors");
        errors != nullptr && errors->is_array() && !errors->get_array().empty() &&
        errors->get_array()[0].is_object()) {
      const auto& first = errors->get_array()[0].get_object();
      title = text_of(first.if_contains("title"));
      detail = text_of(first.if_contains("message"));
      if (detail.empty()) detail = text_of(first.if_contains("detail"));
    }
  }
  if (!title.empty()) text += ": " + title;
  // A detail that repeats the title is left out: 401 with "Unauthorized" in both gives "status
  // 401: Unauthorized".
  if (!detail.empty() && detail != title) text += ": " + detail;
  return text;
}

TwitterApi::TwitterApi(std::string bearer_token, std::string api_url,
                       std::chrono::milliseconds timeout)
    : bearer_token_(std::move(bearer_token)), api_url_(std::move(api_url)), timeout_(timeout) {}

// `path` is appended as it stands, so a caller must encode any outside value it puts there. The
// query is built before sending, so an unusable parameter costs no call.
json::object TwitterApi::get(const std::string& path, const json::object& params) const {
  kivo::http::Request request;
  request.service = std::string(TWITTER_SERVICE);
  request.method = "GET";
  request.url = api_url_ + path;
  const auto query = query_of(params);
  if (!query.empty()) request.url += "?" + kivo::http::build_query(query);
  request.headers = {{"Authorization", "Bearer " + bearer_token_}, {"Accept", "application/json"}};
  request.timeout = timeout_;
  request.max_body_bytes = MAX_API_ANSWER_BYTES;
  // Twitter failing us is no refusal of the request: 502, or 504 for a time-out.
  kivo::http::Response response;
  try {
    response = kivo::http::default_client().send(request);
  } catch (const kivo::http::HttpError& e) {
    // The HttpError stays nested in the new exception, so its cause can still be read from there.
    const kivo::http::UpstreamFailure failure = kivo::http::upstream_failure(e, TWITTER_SERVICE);
    std::throw_with_nested(kivo_core::KivoException(failure.message, failure.status));
  }
  if (response.status < 200 || response.status >= 300) {
    // The log line gets the bare status; the service's own text goes into the exception.
    kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
    throw TwitterApiError(describe_error_answer(response.status, response.body), response.status);
  }
  boost::system::error_code ec;
  json::value body = json::parse(response.body, ec, {}, kivo::http::answer_parse_options());
  // Valid JSON of another kind, such as a list, is refused as well; `ec` is unset in that case.
  if (ec || !body.is_object()) {
    const kivo::http::UpstreamFailure failure =
        kivo::http::upstream_invalid_json(TWITTER_SERVICE, ec);
    throw kivo_core::KivoException(failure.message, failure.status);
  }
  // get_object() yields a reference, so without the move the whole answer would be copied.
  return std::move(body.get_object());
}

json::object TwitterApi::search_recent_tweets(const json::object& params) const {
  return get("/2/tweets/search/recent", params);
}

json::object TwitterApi::get_tweets(const json::object& params) const {
  return get("/2/tweets", params);
}

// With both members given, `id` picks the path. An `id` that is not text reads as "" and is
// refused by path_segment.
json::object TwitterApi::get_user(const json::object& params) const {
  if (given(params, "id")) {
    const std::string id = text_of(params.if_contains("id"));
    return get("/2/users/" + path_segment("id", id), without(params, "id"));
  }
  // A missing username also reads as "", so a call with neither selector ends in TwitterException
  // before anything is sent.
  const std::string username = text_of(params.if_contains("username"));
  return get("/2/users/by/username/" + path_segment("username", username),
             without(params, "username"));
}

json::object TwitterApi::get_users(const json::object& params) const {
  // `usernames` takes precedence over `ids`; the selector stays in the query in both cases.
  if (given(params, "usernames")) return get("/2/users/by", params);
  return get("/2/users", params);
}

json::object TwitterApi::get_me(const json::object& params) const {
  return get("/2/users/me", params);
}

TwitterClient::TwitterClient(std::string token, std::string api_url)
    : _client(std::move(token), std::move(api_url)) {}

std::string path_segment(std::string_view what, std::string_view segment) {
  if (segment.empty()) throw TwitterException(std::string(what) + " must not be empty");
  // Percent-encoding leaves dots as they are, so these two segments must be caught before it.
  if (segment == "." || segment == "..")
    throw TwitterException(std::string(what) + " must not be \".\" or \"..\"");
  return kivo::http::url_encode(segment);
}

}  // namespace kivo::twitter
