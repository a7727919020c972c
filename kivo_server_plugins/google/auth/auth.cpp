#include "kivo_server_plugins/google/auth/auth.h"

#include <cstdio>
#include <stdexcept>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/google/auth/service_account.h"
#include "kivo_server_plugins/google/helper/stored_tokens.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/json.h"

namespace kivo::google::auth {

namespace json = boost::json;

namespace {

constexpr std::string_view TOKEN_URI_KEY = "GOOGLE_TOKEN_URI";
constexpr std::string_view CLIENT_ID_KEY = "GOOGLE_CLIENT_ID";
constexpr std::string_view CLIENT_SECRET_KEY = "GOOGLE_CLIENT_SECRET";

json::value setting(const kivo_core::ConfigService& config, std::string_view key) {
  const auto value = config.get_string(key);
  return value ? json::value(*value) : json::value(nullptr);
}

std::optional<std::string> optional_text(const json::object& object, std::string_view key) {
  const json::value& v = object.at(key);  // a missing member fails
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    throw std::invalid_argument("Member \"" + std::string(key) + "\" must be text or null");
  return std::string(v.as_string());
}

void append_escape(std::string& out, unsigned unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit & 0xffff);
  out += buffer;
}

}  // namespace

std::string write_json_ascii(const json::value& value) {
  // Bytes above 0x7f occur only inside strings of the written text, so escaping each UTF-8
  // sequence there keeps the text valid JSON.
  const std::string text = kivo_core::write_json_spaced(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    unsigned cp = length == 4 ? c & 0x07 : length == 3 ? c & 0x0f : c & 0x1f;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    if (cp >= 0x10000) {
      append_escape(out, 0xd800 + ((cp - 0x10000) >> 10));
      append_escape(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      append_escape(out, cp);
    }
    i += length;
  }
  return out;
}

GoogleCredentials::GoogleCredentials(std::optional<std::string> token,
                                     std::optional<std::string> refresh_token,
                                     const std::optional<std::string>& expiry,
                                     std::shared_ptr<const kivo_core::ConfigService> config,
                                     std::optional<StoredIntegration> stored)
    : token_(std::move(token)),
      refresh_token_(std::move(refresh_token)),
      config_(std::move(config)),
      stored_(std::move(stored)) {
  if (expiry) expiry_ = google_api::parse_iso8601_utc(*expiry);
}

GoogleCredentials::GoogleCredentials(std::shared_ptr<const kivo_core::ConfigService> config)
    : config_(std::move(config)) {}

std::shared_ptr<google_api::TokenSource> GoogleCredentials::get_credentials() const {
  google_api::UserCredentials c;
  c.access_token = token_;
  c.refresh_token = refresh_token_;
  c.token_uri = google_api::configured_token_uri(*config_, endpoints());
  c.client_id = config_->get_string(CLIENT_ID_KEY).value_or("");
  c.client_secret = config_->get_string(CLIENT_SECRET_KEY).value_or("");
  if (stored_)
    return std::make_shared<helper::StoredTokenSource>(stored_->record, std::move(c),
                                                       stored_->cache, stored_->store);
  return std::make_shared<google_api::UserTokenSource>(std::move(c), kivo::http::default_client());
}

google_api::Endpoints GoogleCredentials::endpoints() const {
  return google_api::Endpoints(*config_);
}

std::optional<std::string> GoogleCredentials::expiry_text() const {
  if (!expiry_) return std::nullopt;
  return google_api::format_iso8601(*expiry_, TIMEZONE_OFFSET_MINUTES);
}

std::string GoogleCredentials::to_json() const {
  const auto expiry = expiry_text();
  json::object out;
  out["type"] = "GoogleCredentials";
  out["token"] = token_ ? json::value(*token_) : json::value(nullptr);
  out["refresh_token"] = refresh_token_ ? json::value(*refresh_token_) : json::value(nullptr);
  out["expiry"] = expiry ? json::value(*expiry) : json::value(nullptr);
  out["config_data"] = json::object{{TOKEN_URI_KEY, setting(*config_, TOKEN_URI_KEY)},
                                    {CLIENT_ID_KEY, setting(*config_, CLIENT_ID_KEY)},
                                    {CLIENT_SECRET_KEY, setting(*config_, CLIENT_SECRET_KEY)}};
  return write_json_ascii(out);
}

std::shared_ptr<GoogleCredentials> GoogleCredentials::from_json(
    std::string_view json_str, std::shared_ptr<const kivo_core::ConfigService> config) {
  const json::value parsed = json::parse(json_str);
  const json::object& object = parsed.as_object();
  if (const auto* type = object.if_contains("type");
      type != nullptr && type->is_string() &&
      type->as_string() == "ServiceAccountGoogleCredentials") {
    return ServiceAccountGoogleCredentials::from_json(json_str, std::move(config));
  }
  return std::make_shared<GoogleCredentials>(optional_text(object, "token"),
                                             optional_text(object, "refresh_token"),
                                             optional_text(object, "expiry"), std::move(config));
}

std::string GoogleCredentials::get_token() const { return token_.value_or(""); }

std::map<std::string, std::string> GoogleCredentials::to_headers() const {
  return {{"Authorization", "Bearer " + get_token()}};
}

}  // namespace kivo::google::auth
