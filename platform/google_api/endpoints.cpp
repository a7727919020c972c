/*
 * Decides which address a Google request goes to. Construction checks an optional root once and
 * keeps it as bare scheme, host and port; rewrite() then puts it before the path and query of URLs
 * on Google hosts and returns other URLs as they are. API bases and the default token address pass
 * through rewrite(), so one root redirects them together.
 */
#include "platform/google_api/endpoints.h"

#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/codec/codec.h"

namespace kivo::google_api {

kivo_core::SettingList settings() {
  static constexpr const kivo_core::Setting* LIST[] = {&ROOT_URL, &TOKEN_URI_URL};
  return LIST;
}
namespace {

// The character before the suffix must be a dot: for "notgoogle.com" against "google.com" the
// index is 13 - 10 - 1 = 2, a "t", so it fails. The size test keeps that index from wrapping.
bool ends_with_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::optional<std::string> normalise_root(std::optional<std::string_view> root) {
  if (!root || root->empty()) return std::nullopt;
  const auto refused = [](const char* why) {
    return std::invalid_argument(std::string(ROOT_URL.name) + why);
  };
  auto parsed = boost::urls::parse_absolute_uri(*root);
  if (!parsed) throw refused(" is not a URL");
  const auto& u = *parsed;
  const std::string scheme = codec::ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https") throw refused(" must use http or https");
  if (u.encoded_host().empty()) throw refused(" has no host");
  if (u.has_userinfo() || u.has_query() || u.has_fragment() ||
      !(u.encoded_path().empty() || u.encoded_path() == "/"))
    throw refused(" must hold only scheme, host and port");
  // A trailing "/" is dropped because rewrite() appends a path that brings its own.
  return scheme + "://" + std::string(u.encoded_host_and_port());
}

}  // namespace

bool is_google_host(std::string_view host) {
  const std::string h = codec::ascii_lower(host);
  return ends_with_domain(h, "google.com") || ends_with_domain(h, "googleapis.com");
}

Endpoints::Endpoints(const kivo_core::ConfigService& config)
    : Endpoints(std::optional<std::string_view>(config.get_string(ROOT_URL.name, ""))) {}

Endpoints::Endpoints(std::optional<std::string_view> root) : root_(normalise_root(root)) {}

std::string Endpoints::rewrite(std::string_view url) const {
  if (!root_) return std::string(url);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !is_google_host(parsed->encoded_host())) return std::string(url);
  std::string out = *root_;
  // Path and query are copied still encoded, so escapes such as %2F survive.
  out += parsed->encoded_path();
  if (parsed->has_query()) {
    out += '?';
    out += parsed->encoded_query();
  }
  return out;
}

std::string Endpoints::api_root(const ApiSpec& api) const { return rewrite(api.root_url); }

std::string Endpoints::api_base(const ApiSpec& api) const {
  std::string base = api_root(api);
  if (base.empty() || base.back() != '/') base += '/';
  base += api.service_path;
  return base;
}

std::string configured_token_uri(const kivo_core::ConfigService& config,
                                 const Endpoints& endpoints) {
  // A configured address is returned without rewrite(), so it wins even when a root is set.
  if (auto value = config.get_string(TOKEN_URI_URL.name); value && !value->empty()) return *value;
  return endpoints.token_uri();
}

}  // namespace kivo::google_api
