#include "kivo_server_plugins/larmo/services/base.h"

#include <cctype>
#include <chrono>
#include <exception>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/answer.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/token_refresh.h"
#include "platform/json_text/writer.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/integration.h"
#include "platform/web/request.h"

namespace kivo::larmo::services {

namespace json = boost::json;

namespace {

constexpr std::string_view LARMO_SERVICE = "Larmo";

// Larmo answers are small; anything larger is refused by the client.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t(4) << 20;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void set_header(kivo::http::Headers& headers, const std::string& name, std::string value) {
  for (auto& [n, v] : headers) {
    if (kivo::web::iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

bool has_header(const kivo::http::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (kivo::web::iequals(n, name)) return true;
  }
  return false;
}

// The `message` of an error answer; empty when the answer is no JSON object or has none.
std::string error_message(const kivo::http::Response& response) {
  boost::system::error_code ec;
  const json::value body = json::parse(response.body, ec);
  if (ec || !body.is_object()) return {};
  const auto* message = body.as_object().if_contains("message");
  return message != nullptr && message->is_string() ? std::string(message->as_string())
                                                    : std::string();
}

bool is_success(const kivo::http::Response& response) { return response.status < 400; }

std::string required_text(const json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  if (v == nullptr)
    throw std::invalid_argument("The stored Larmo credentials have no \"" + std::string(key) +
                                "\"");
  if (!v->is_string())
    throw std::invalid_argument("The stored Larmo \"" + std::string(key) + "\" is not text");
  return std::string(v->as_string());
}

}  // namespace

HTTPStatusError::HTTPStatusError(const std::string& method, const std::string& url,
                                 kivo::http::Response response)
    : RequestError("Larmo answered status " + std::to_string(response.status) + " to " + method +
                   " " + url),
      response_(std::move(response)) {}

kivo::http::Headers larmo_request_headers(
    kivo::http::Headers headers, const std::optional<std::pair<std::string, std::string>>& auth,
    bool form_body) {
  if (auth)
    set_header(headers, "Authorization", kivo::http::basic_auth_header(auth->first, auth->second));
  if (form_body && !has_header(headers, "Content-Type"))
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return headers;
}

kivo::http::Response send_larmo_request(
    const std::string& method, const std::string& url, kivo::http::Headers headers,
    const std::optional<std::pair<std::string, std::string>>& auth,
    const std::optional<kivo::http::Params>& data,
    std::shared_ptr<const kivo::http::RetryPolicy> retry) {
  kivo::http::Request request;
  request.service = std::string(LARMO_SERVICE);
  request.method = method;
  request.url = url;
  if (data) request.body = kivo::http::form_body(*data);
  request.headers = larmo_request_headers(std::move(headers), auth, data.has_value());
  request.time_out_after(LarmoServiceBase::DEFAULT_TIMEOUT);
  request.max_body_bytes = MAX_ANSWER_BYTES;
  request.retry = std::move(retry);
  kivo::http::Response response = kivo::http::default_client().send(request);
  if (response.status >= 400)
    kivo::http::log_failed_call(request, "status " + std::to_string(response.status));
  return response;
}

std::vector<std::string> split_scopes(const json::object& token_answer) {
  std::string scope;
  if (const auto* v = token_answer.if_contains("scope"); v != nullptr && v->is_string())
    scope = v->as_string();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = scope.find(',', start);
    out.push_back(scope.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

LarmoServiceBase::LarmoServiceBase(
    std::shared_ptr<const auth::LarmoAuth> credentials,
    std::shared_ptr<const kivo_core::ConfigService> config,
    std::shared_ptr<kivo_core::ThirdPartyIntegrationService> third_party_integration_service,
    std::shared_ptr<kivo_core::CacheService> cache)
    : credentials(std::move(credentials)),
      config(std::move(config)),
      third_party_integration_service(std::move(third_party_integration_service)),
      cache(std::move(cache)) {}

std::string LarmoServiceBase::base_url() const {
  return config->get_string("LARMO_BASE_URL", DEFAULT_LARMO_BASE_URL);
}

std::string LarmoServiceBase::api_version() const {
  return config->get_string("LARMO_API_VERSION", DEFAULT_LARMO_API_VERSION);
}

bool LarmoServiceBase::is_oauth_endpoint(std::string_view endpoint) {
  return endpoint.find("oauth") != std::string::npos;
}

bool LarmoServiceBase::is_token_related_error(std::string_view error_message) {
  const std::string text = lower(error_message);
  return text.find("token") != std::string::npos || text.find("bearer") != std::string::npos;
}

bool LarmoServiceBase::_is_expired_refresh_token_message(std::string_view error_message) const {
  return lower(error_message).find(EXPIRED_REFRESH_INDICATOR_MESSAGE) != std::string::npos;
}

json::value LarmoServiceBase::_make_request(const std::string& method, const std::string& endpoint,
                                            const std::optional<kivo::http::Params>& data,
                                            const RequestOptions& options) {
  const bool oauth = is_oauth_endpoint(endpoint);
  const std::string url =
      oauth ? base_url() + endpoint : base_url() + "/" + api_version() + endpoint;
  kivo::http::Headers headers = oauth ? kivo::http::Headers{} : credentials->get_headers();
  if (options.headers) {
    for (const auto& [name, value] : *options.headers) set_header(headers, name, value);
  }

  // A refusal that speaks of the token is sent once more, after a refresh.
  std::shared_ptr<kivo::http::RetryPolicy> retry;
  if (!oauth) {
    retry = std::make_shared<kivo::http::RetryPolicy>();
    retry->attempts = 2;
    retry->statuses = [](long status) { return status >= 400; };
    retry->retries_unsafe_methods = true;  // a refused call did nothing
    retry->renew = [&](kivo::http::Request& next, const kivo::http::Response& answer) {
      const std::string error = error_message(answer);
      if (!is_token_related_error(error)) return false;
      const auto refreshed = refresh_token();
      const json::value* access = refreshed ? refreshed->if_contains("access_token") : nullptr;
      if (access == nullptr || !access->is_string() || access->as_string().empty()) {
        throw RequestError("Failed to automatically refresh integration token. Errors: " + error);
      }
      kivo::http::Headers retry_headers = credentials->get_headers();
      set_header(retry_headers, "Authorization", "Bearer " + std::string(access->as_string()));
      next.headers =
          larmo_request_headers(std::move(retry_headers), options.auth, data.has_value());
      return true;
    };
  }
  const auto response = send_larmo_request(method, url, headers, options.auth, data, retry);
  if (!is_success(response)) throw HTTPStatusError(method, url, response);
  return kivo::common::answer::parse(LARMO_SERVICE, response);
}

std::optional<json::object> LarmoServiceBase::refresh_token() {
  const auto& integration = credentials->integration;
  try {
    if (!integration) throw std::invalid_argument("The credentials carry no stored integration");
    // Any record stored since it was read holds tokens of a refresh that ran meanwhile.
    const auto record = kivo::common::helper::refresh_once(
        cache.get(), *third_party_integration_service, *integration,
        [](const kivo_core::ThirdPartyIntegrationAuth&) { return true; },
        [this](const kivo_core::ThirdPartyIntegrationAuth& current) {
          return refresh_stored(current);
        });
    integration->auth_string = record.auth_string;
    integration->auth_scopes = record.auth_scopes;
    const json::value stored = json::parse(record.auth_string);
    if (!stored.is_object())
      throw std::invalid_argument("The stored Larmo credentials are not a JSON object");
    const auto* access = stored.as_object().if_contains("access_token");
    if (access != nullptr && access->is_string() && !access->as_string().empty())
      return stored.as_object();
    return std::nullopt;
  } catch (const HTTPStatusError& e) {
    std::string text = error_message(e.response());
    if (text.empty()) text = e.what();
    if (_is_expired_refresh_token_message(text)) {
      third_party_integration_service->delete_integration(
          integration->client_id, integration->user_id, integration->connector,
          integration->user_identifier);
      std::throw_with_nested(kivo::common::ExpiredTokenError("Refresh token has expired: " + text));
    }
    std::throw_with_nested(RequestError("Failed to refresh integration token: " + text));
  } catch (const std::exception& e) {
    std::throw_with_nested(
        RequestError(std::string("Failed to refresh integration token: ") + e.what()));
  }
}

kivo_core::ThirdPartyIntegrationAuth LarmoServiceBase::refresh_stored(
    const kivo_core::ThirdPartyIntegrationAuth& record) {
  const json::value stored = json::parse(record.auth_string);
  if (!stored.is_object())
    throw std::invalid_argument("The stored Larmo credentials are not a JSON object");
  const json::object& auth_data = stored.as_object();
  const std::string tenant = required_text(auth_data, "tenant");
  const json::value* refresh = auth_data.if_contains("refresh_token");

  kivo::http::Params form{{"grant_type", "refresh_token"}};
  if (refresh != nullptr && refresh->is_string())
    form.emplace_back("refresh_token", std::string(refresh->as_string()));
  json::value answer;
  try {
    answer =
        _make_request("POST", "/oauth/token", form,
                      {kivo::http::Headers{{"Tenant", tenant},
                                           {"Content-Type", "application/x-www-form-urlencoded"}},
                       std::pair{config->get_string("LARMO_CLIENT_ID").value_or(""),
                                 config->get_string("LARMO_CLIENT_SECRET").value_or("")}});
  } catch (const HTTPStatusError&) {
    // Another process may have spent the refresh token and stored what it got for it.
    if (auto newer = kivo::common::helper::newer_stored(*third_party_integration_service, record))
      return *newer;
    throw;
  }
  if (!answer.is_object())
    throw std::invalid_argument("The Larmo token answer is not a JSON object");

  json::object new_auth_data = answer.as_object();
  new_auth_data["tenant"] = tenant;
  // Larmo may leave the refresh token out of a refresh answer: the stored one stays valid then.
  if (!new_auth_data.contains("refresh_token") && refresh != nullptr)
    new_auth_data["refresh_token"] = *refresh;
  return third_party_integration_service->update_integration_auth(
      record, kivo::json_text::spaced(new_auth_data), split_scopes(new_auth_data));
}

}  // namespace kivo::larmo::services
