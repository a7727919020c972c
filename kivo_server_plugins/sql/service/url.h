// Database connection URLs: reading, credential re-encoding, building from
// configuration fields, and the configuration hash of a stored connection.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::sql::service {

// A URL split by the reading rules below; nothing is normalised except the
// scheme and the host name, which are lower-cased.
struct UrlParts {
  std::string scheme;                 // empty when the URL has none
  std::optional<std::string> netloc;  // present when "//" follows the scheme
  std::string path;
  std::string query;
  std::string fragment;
  std::optional<std::string> username;  // raw (still percent-encoded)
  std::optional<std::string> password;  // raw; absent without ":" in the user information
  std::optional<std::string> host;      // lower-cased, without IPv6 brackets; absent when empty
  std::optional<std::uint16_t> port;
};

// Reads `url`; throws std::invalid_argument for an unmatched "[" or "]" in
// the network location or, with `read_port`, a port that is not a decimal
// number up to 65535 (without it, the port is left absent).
UrlParts read_url(std::string_view url, bool read_port = true);

// "%XX" becomes that byte, bytes are read as UTF-8 (invalid sequences become
// U+FFFD); a "%" without two hex digits stays. With `plus_is_space` (query
// strings), "+" becomes a blank first.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The host part of a network location: IPv6 literals in brackets.
std::string netloc_host(std::string_view host);

// Connection fields as a SQL configuration holds them.
struct SqlConnectionFields {
  std::optional<std::string> url;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> database;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> driver;
  std::optional<std::string> identifier;
  std::optional<boost::json::object> extra_config;
};

// The components a configuration hash is made of; all absent when the URL
// cannot be read.
struct UrlComponents {
  std::optional<std::string> driver;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;
  std::optional<std::string> database;
};

class SqlUrlService {
 public:
  SqlUrlService() = delete;

  // RFC 3986 unreserved characters stay, every other UTF-8 byte becomes %XX.
  static std::string encode_credentials(const std::optional<std::string>& credential);
  // The URL with its user name and password re-encoded; never throws.
  static std::string encode_url_credentials(const std::string& url);
  static std::string build_url_from_config(const SqlConnectionFields& configuration);
  static std::string build_safe_url(const std::string& url);
  static UrlComponents parse_url_for_hash(const std::string& url);
  static std::string build_configuration_hash(const SqlConnectionFields& configuration);

  // Any configuration record with the same field names (the plugin's SqlConfig).
  template <class Config>
  static std::string build_url_from_config(const Config& configuration) {
    return build_url_from_config(fields_of(configuration));
  }
  template <class Config>
  static std::string build_configuration_hash(const Config& configuration) {
    return build_configuration_hash(fields_of(configuration));
  }

 private:
  template <class Config>
  static SqlConnectionFields fields_of(const Config& c) {
    SqlConnectionFields f;
    f.url = c.url;
    f.host = c.host;
    f.port = c.port;
    f.database = c.database;
    f.username = c.username;
    f.password = c.password;
    f.driver = c.driver;
    f.identifier = c.identifier;
    f.extra_config = c.extra_config;
    return f;
  }
};

}  // namespace kivo::sql::service
