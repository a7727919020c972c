#include "kivo_server_plugins/google/auth/service_account.h"

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/settings.h"
#include "platform/google_api/service_account.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/config.h"

namespace kivo::google::auth {

namespace json = boost::json;

namespace {

std::string trim(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(BLANKS);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

ServiceAccountGoogleCredentials::ServiceAccountGoogleCredentials(
    std::shared_ptr<const kivo_core::ConfigService> config, std::vector<std::string> scopes)
    : GoogleCredentials(std::move(config)), scopes_(std::move(scopes)) {}

ServiceAccountGoogleCredentials::ServiceAccountGoogleCredentials(json::object mapping,
                                                                 std::vector<std::string> scopes)
    : GoogleCredentials(nullptr), mapping_(std::move(mapping)), scopes_(std::move(scopes)) {}

ServiceAccountGoogleCredentials::Settings ServiceAccountGoogleCredentials::settings() const {
  Settings out;
  if (mapping_) {
    const auto* key = mapping_->if_contains(CREDENTIAL_KEY);
    out.key = key != nullptr ? *key : json::value(json::object());
    if (const auto* subject = mapping_->if_contains(SUBJECT_KEY)) {
      if (!subject->is_string())
        throw std::invalid_argument(std::string(SUBJECT_KEY) + " must be text");
      out.subject = std::string(subject->as_string());
    }
    return out;
  }
  const std::string key = trim(config()->get_string(CREDENTIAL_KEY, ""));
  static const kivo::common::Setting credential{CREDENTIAL_KEY.data(), nullptr, ""};
  kivo::common::require_settings("Google service account", {{credential, key}});
  out.key = json::parse(key);
  out.subject = trim(config()->get_string(SUBJECT_KEY, ""));
  return out;
}

std::shared_ptr<google_api::TokenSource> ServiceAccountGoogleCredentials::get_credentials() const {
  auto s = settings();
  return std::make_shared<google_api::ServiceAccountTokenSource>(
      google_api::ServiceAccountKey::from_json(s.key), scopes_, std::move(s.subject), endpoints(),
      kivo::http::default_client());
}

google_api::Endpoints ServiceAccountGoogleCredentials::endpoints() const {
  if (!mapping_) return GoogleCredentials::endpoints();
  const auto* root = mapping_->if_contains(google_api::ROOT_URL.name);
  if (root == nullptr || !root->is_string()) return google_api::Endpoints();
  return google_api::Endpoints(std::optional<std::string_view>(root->as_string()));
}

std::string ServiceAccountGoogleCredentials::to_json() const {
  json::object out;
  out["type"] = "ServiceAccountGoogleCredentials";
  json::array scopes;
  for (const auto& scope : scopes_) scopes.emplace_back(scope);
  out["scopes"] = std::move(scopes);
  if (mapping_) {
    out["config_data"] = *mapping_;
  } else {
    out["config_data"] =
        json::object{{CREDENTIAL_KEY, trim(config()->get_string(CREDENTIAL_KEY, ""))},
                     {SUBJECT_KEY, trim(config()->get_string(SUBJECT_KEY, ""))}};
  }
  return write_json_ascii(out);
}

std::shared_ptr<ServiceAccountGoogleCredentials> ServiceAccountGoogleCredentials::from_json(
    std::string_view json_str, std::shared_ptr<const kivo_core::ConfigService> config) {
  const json::value parsed = json::parse(json_str);
  std::vector<std::string> scopes;
  for (const auto& scope : parsed.as_object().at("scopes").as_array())
    scopes.emplace_back(scope.as_string());
  return std::make_shared<ServiceAccountGoogleCredentials>(std::move(config), std::move(scopes));
}

}  // namespace kivo::google::auth
