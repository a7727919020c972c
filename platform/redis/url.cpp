/*
 * Turns a Redis URL into an Endpoint or a message saying what is wrong with it. parse() does the
 * work and returns one or the other in a variant. url_problem() keeps just the message, while
 * parse_url() returns the endpoint or throws with the message and the expected form.
 */
#include "platform/redis/url.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <climits>
#include <stdexcept>
#include <variant>

namespace kivo::redis {
namespace {

// The endpoint, or what is wrong.
std::variant<Endpoint, std::string> parse(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return std::string("not a URL");
  if (url->scheme() != "redis")
    return "the scheme \"" + std::string(url->scheme()) + "\" is not supported";
  Endpoint endpoint;
  endpoint.host = url->host_address();
  if (endpoint.host.empty()) return std::string("no host");
  if (url->has_port()) {
    // port_number() is 0 for a port that is empty or beyond 65535.
    if (url->port_number() == 0) return std::string("the port is not from 1 to 65535");
    endpoint.port = url->port_number();
  }
  endpoint.user = url->user();
  endpoint.password = url->password();
  std::string_view db = url->encoded_path();
  if (db.starts_with('/')) db.remove_prefix(1);
  if (!db.empty()) {
    const auto [end, error] = std::from_chars(db.data(), db.data() + db.size(), endpoint.db);
    // from_chars alone would accept "-1" and stop without an error at the "x" of "3x"; the digit
    // test refuses the first, the end test the second. 99999999999 overflows int and sets error.
    if (db.front() < '0' || db.front() > '9' || error != std::errc() ||
        end != db.data() + db.size())
      // Not shown: a password with an unencoded '/' or '@' may end up in the path.
      return "the database is not a number from 0 to " + std::to_string(INT_MAX);
  }
  return endpoint;
}

}  // namespace

std::optional<std::string> url_problem(std::string_view url) {
  auto result = parse(url);
  if (auto* problem = std::get_if<std::string>(&result)) return std::move(*problem);
  return std::nullopt;
}

Endpoint parse_url(std::string_view url) {
  auto result = parse(url);
  if (auto* problem = std::get_if<std::string>(&result))
    throw std::invalid_argument("Invalid Redis URL: " + *problem + " (expected " +
                                std::string(URL_FORM) + ")");
  return std::get<Endpoint>(std::move(result));
}

}  // namespace kivo::redis
