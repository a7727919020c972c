/*
 * Posts client-authenticated forms to the API, turns a token answer into the values to store, and
 * tells whether a stored expiry has passed. token_record writes the expiry from the clock reading
 * its caller passes, so has_expired needs a reading of the same kind, local wall time. Settings
 * are read at each call, not kept here.
 */
#include "kivo_server_plugins/twitter/auth/token.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/plugin.h"
#include "platform/http_client/client.h"
#include "platform/json_text/writer.h"

namespace kivo::twitter {

namespace json = boost::json;

namespace {

constexpr std::chrono::seconds TOKEN_CONNECT_TIMEOUT{10};
constexpr std::chrono::seconds TOKEN_TIMEOUT{20};
// Token answers are a few hundred bytes.
constexpr std::size_t MAX_TOKEN_ANSWER_BYTES = std::size_t(1) << 20;

// "a  b" gives "a", "" and "b"; an empty text gives one empty piece.
std::vector<std::string> split_at_spaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto space = text.find(' ', start);
    // For the last piece `space` is npos; the count is then larger than what is left, and substr
    // stops at the end of the text.
    out.emplace_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

}  // namespace

LocalTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

LocalTime local_now() {
  const auto now = utc_now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is seconds east of UTC, daylight saving included: at two hours east, 10:00 UTC plus
  // 7200 s is held as 12:00.
  return now + std::chrono::seconds(local.tm_gmtoff);
}

StoredTokens token_record(json::object answer, LocalTime now) {
  const auto* expires_in = answer.if_contains("expires_in");
  if (expires_in == nullptr || !expires_in->is_number())
    throw std::runtime_error("The Twitter token answer has no numeric \"expires_in\"");
  const auto* scope = answer.if_contains("scope");
  if (scope == nullptr || !scope->is_string())
    throw std::runtime_error("The Twitter token answer has no \"scope\" text");

  const double lifetime = expires_in->to_number<double>();
  // The bound keeps the conversion below in range: 1e11 s is 1e17 microseconds, well inside 64
  // bits. A negative lifetime passes and gives an expiry in the past.
  if (!std::isfinite(lifetime) || std::abs(lifetime) > 1e11)
    throw std::runtime_error("The Twitter token answer has an unusable \"expires_in\"");
  const auto expires_at =
      now + std::chrono::microseconds(static_cast<long long>(std::llround(lifetime * 1e6)));

  StoredTokens out;
  // `scope` points into `answer`, so it must be read before the erase.
  out.auth_scopes = split_at_spaces(scope->get_string());
  answer.stable_erase(answer.find("scope"));
  // emplace does not overwrite an existing member, so an "expires_at" sent by the service has to
  // go first. stable_erase keeps the order of the other members, which a plain erase would not.
  if (auto it = answer.find("expires_at"); it != answer.end()) answer.stable_erase(it);
  answer.emplace("expires_at", kivo::datetime::format_iso8601(expires_at));
  if (const auto* access = answer.if_contains("access_token"); access && access->is_string())
    out.access_token = access->get_string();
  out.auth_string = kivo::json_text::spaced(answer);
  return out;
}

bool has_expired(const std::string& expires_at, LocalTime now) {
  const auto parsed = kivo::datetime::parse_iso8601(expires_at);
  // A text without an offset is taken as local wall time already. With an offset, the difference
  // of the two clocks is added: 10:00+00:00 becomes 12:00 on a server two hours east.
  LocalTime wall = parsed.instant;
  // A text with an offset names an instant: compare it in local wall time too.
  if (parsed.offset_minutes) wall += local_now() - utc_now();
  // An expiry equal to `now` has not passed yet.
  return wall < now;
}

std::string TwitterSettings::client_id() const {
  return kivo::common::read_setting(config, TWITTER_CLIENT_ID);
}
std::string TwitterSettings::client_secret() const {
  return kivo::common::read_setting(config, TWITTER_CLIENT_SECRET);
}
std::string TwitterSettings::api_url() const {
  return kivo::common::read_setting(config, TWITTER_API_URL);
}
std::string TwitterSettings::web_url() const {
  return kivo::common::read_setting(config, TWITTER_WEB_URL);
}
std::string TwitterSettings::kivo_api_url() const {
  return kivo::common::read_setting(config, kivo::common::KIVO_API_URL);
}

// Any status is handed back unjudged, so the caller must check it; a transport failure leaves as
// the exception send throws.
FormAnswer post_client_form(const TwitterSettings& settings, const std::string& path,
                            const kivo::http::Params& form) {
  kivo::http::Request request;
  request.service = "Twitter";
  request.method = "POST";
  request.url = settings.api_url() + path;
  request.headers = {{"Authorization", kivo::http::basic_auth_header(settings.client_id(),
                                                                     settings.client_secret())},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = kivo::http::form_body(form);
  request.connect_timeout = TOKEN_CONNECT_TIMEOUT;
  request.timeout = TOKEN_TIMEOUT;
  request.max_body_bytes = MAX_TOKEN_ANSWER_BYTES;
  const auto response = kivo::http::default_client().send(request);
  return {response.status, response.body};
}

}  // namespace kivo::twitter
