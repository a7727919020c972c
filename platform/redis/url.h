#pragma once
// The Redis URL that the cache and the task broker take:
// redis://[[user]:password@]host[:port][/db].
#include <optional>
#include <string>
#include <string_view>

namespace kivo::redis {

// The form of the URL, for messages.
inline constexpr std::string_view URL_FORM = "redis://[[user]:password@]host[:port][/db]";

struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;
  std::string password;  // secret: never logged
  int db = 0;

  // host:port, for messages ([host]:port for an IPv6 address).
  std::string address() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

// What is wrong with `url` as a Redis URL, or nothing when it is one. The text never holds the
// user information of the URL.
std::optional<std::string> url_problem(std::string_view url);

// The endpoint of `url`; std::invalid_argument naming what is wrong (as url_problem does).
Endpoint parse_url(std::string_view url);

}  // namespace kivo::redis
