#pragma once
// Addresses of Google's endpoints. Each has Google's published value as default; the setting
// GOOGLE_API_ROOT_URL ("http://127.0.0.1:8080"), when set, replaces the scheme, host and port
// of every one of them, paths unchanged, so all of them can point at one stand-in server.
#include <optional>
#include <string>
#include <string_view>

#include "platform/google_api/methods.h"
#include "platform/kivo_core/config.h"

namespace kivo::google_api {

inline constexpr kivo_core::Setting ROOT_URL{
    "GOOGLE_API_ROOT_URL", nullptr,
    "replaces scheme, host and port of every Google endpoint (tests, stand-ins)",
    kivo_core::setting_form::http_url};
inline constexpr kivo_core::Setting TOKEN_URI_URL{
    "GOOGLE_TOKEN_URI", nullptr, "token endpoint where stored user credentials are refreshed",
    kivo_core::setting_form::http_url};
// The settings of Google's endpoints.
kivo_core::SettingList settings();

// Google's published addresses.
inline constexpr std::string_view AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
inline constexpr std::string_view TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view REVOKE_URI = "https://oauth2.googleapis.com/revoke";
inline constexpr std::string_view TOKENINFO_URI = "https://oauth2.googleapis.com/tokeninfo";
inline constexpr std::string_view USERINFO_URI = "https://www.googleapis.com/oauth2/v2/userinfo";

// Scope identifiers are names, not addresses: they are never rewritten.
inline constexpr std::string_view USERINFO_EMAIL_SCOPE =
    "https://www.googleapis.com/auth/userinfo.email";
inline constexpr std::string_view USERINFO_PROFILE_SCOPE =
    "https://www.googleapis.com/auth/userinfo.profile";

class Endpoints {
 public:
  // Google's own addresses.
  Endpoints() = default;
  // Reads GOOGLE_API_ROOT_URL once; an empty value counts as unset.
  explicit Endpoints(const kivo_core::ConfigService& config);
  // `root`: scheme, host and optional port, nothing else (a trailing "/" is allowed). Throws
  // std::invalid_argument for anything else.
  explicit Endpoints(std::optional<std::string_view> root);

  // "http://127.0.0.1:8080", or nothing when Google's own addresses apply.
  const std::optional<std::string>& root() const noexcept { return root_; }

  // `url` with the root's scheme, host and port when it is on a Google host (google.com,
  // googleapis.com and their subdomains) and a root is set; otherwise unchanged.
  std::string rewrite(std::string_view url) const;

  std::string auth_uri() const { return rewrite(AUTH_URI); }
  std::string token_uri() const { return rewrite(TOKEN_URI); }
  std::string revoke_uri() const { return rewrite(REVOKE_URI); }
  std::string tokeninfo_uri() const { return rewrite(TOKENINFO_URI); }
  std::string userinfo_uri() const { return rewrite(USERINFO_URI); }
  // Root URL + service path, ending in "/".
  std::string api_base(const ApiSpec& api) const;
  // Root URL of the API, ending in "/": the base of upload paths.
  std::string api_root(const ApiSpec& api) const;

 private:
  std::optional<std::string> root_;  // immutable after construction
};

// The token endpoint credentials use: the GOOGLE_TOKEN_URI setting as it stands when set and
// not empty, else Google's (rewritten by `endpoints`).
std::string configured_token_uri(const kivo_core::ConfigService& config,
                                 const Endpoints& endpoints);

// True for google.com, googleapis.com and their subdomains.
bool is_google_host(std::string_view host);

}  // namespace kivo::google_api
