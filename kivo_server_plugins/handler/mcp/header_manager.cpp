#include "kivo_server_plugins/handler/mcp/header_manager.h"

#include <algorithm>
#include <exception>

#include <boost/json/array.hpp>

#include "platform/log/logger.h"

namespace kivo::handler::mcp {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = kivo::log::named("kivo_server_plugins.handler.mcp.header_manager");
  return l;
}

bool is_name(std::string_view name, std::string_view lower_name) {
  return name.size() == lower_name.size() &&
         std::equal(name.begin(), name.end(), lower_name.begin(), [](char c, char l) {
           return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == l;
         });
}

json::array to_json(const HeaderMap& headers) {
  json::array out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers)
    out.push_back(json::array{json::string(name), json::string(value)});
  return out;
}

// A kept map, or none for an absent, empty or foreign value.
std::optional<HeaderMap> from_json(const json::value* value) {
  const json::array* entries = value ? value->if_array() : nullptr;
  if (!entries || entries->empty()) return std::nullopt;
  HeaderMap out;
  for (const json::value& entry : *entries) {
    const json::array* pair = entry.if_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string())
      return std::nullopt;
    out.emplace_back(std::string((*pair)[0].get_string()), std::string((*pair)[1].get_string()));
  }
  return out;
}

}  // namespace

HeaderMap last_value_per_name(const HeaderMap& headers) {
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    auto same =
        std::find_if(out.begin(), out.end(), [&n = name](const auto& e) { return e.first == n; });
    if (same != out.end()) {
      same->second = value;
    } else {
      out.emplace_back(name, value);
    }
  }
  return out;
}

const kivo::mcp::AccessToken* safe_get_access_token(const kivo::mcp::CallContext* ctx) {
  if (!ctx || !ctx->access_token) return nullptr;
  return &*ctx->access_token;
}

bool has_api_key(const HeaderMap& headers) {
  for (const auto& [name, value] : headers)
    if (!value.empty() && is_name(name, "x-api-key")) return true;
  return false;
}

HeaderMap process_colon_separated_api_key(const HeaderMap& headers) {
  HeaderMap out;
  out.reserve(headers.size() + 1);  // room for an Authorization header
  out = headers;
  auto key = out.end();
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (is_name(it->first, "x-api-key")) {
      key = it;
      break;
    }
  }
  if (key == out.end()) return out;
  const std::size_t colon = key->second.find(':');
  if (colon == std::string::npos) return out;
  bool has_authorization = false;
  for (const auto& [name, value] : headers)
    if (is_name(name, "authorization")) has_authorization = true;
  if (!has_authorization) {
    constexpr std::string_view BEARER = "Bearer ";
    std::string authorization;
    authorization.reserve(BEARER.size() + key->second.size() - colon - 1);
    authorization.append(BEARER).append(key->second, colon + 1);
    out.emplace_back("Authorization", std::move(authorization));
  }
  key->second.resize(colon);
  return out;
}

HeaderMap KivoHeaderManager::ensure_headers(const HeaderMap& base_headers,
                                            kivo::mcp::AccessToken* access_token,
                                            kivo::mcp::CallContext* ctx, bool enable_cache) const {
  if (enable_cache) {
    if (auto cached = _get_cached_headers(access_token, ctx)) return std::move(*cached);
  }
  HeaderMap processed = process_colon_separated_api_key(base_headers);
  if (!has_api_key(processed)) {
    std::optional<HeaderMap> minted = _mint_headers(access_token);
    if (minted && !minted->empty()) {
      logger()->info("Minted KIVO headers for OAuth session");
      for (auto& [name, value] : *minted) {
        auto same = std::find_if(processed.begin(), processed.end(),
                                 [&n = name](const auto& e) { return e.first == n; });
        if (same != processed.end()) {
          same->second = std::move(value);
        } else {
          processed.emplace_back(std::move(name), std::move(value));
        }
      }
    } else {
      logger()->info("Unable to mint KIVO headers; headers remain unchanged");
    }
  }
  // A completion without credentials is not kept: a later completion may still succeed.
  if (enable_cache && has_api_key(processed)) _cache_headers(processed, access_token, ctx);
  return processed;
}

std::optional<HeaderMap> KivoHeaderManager::_mint_headers(
    const kivo::mcp::AccessToken* access_token) const {
  if (!access_token || !_token_mapper) return std::nullopt;
  try {
    return _token_mapper->mint_headers(*access_token);
  } catch (const std::exception& e) {
    logger()->info("Failed to mint KIVO headers: {}", e.what());
    return std::nullopt;
  }
}

std::optional<HeaderMap> KivoHeaderManager::_get_cached_headers(
    const kivo::mcp::AccessToken* access_token, const kivo::mcp::CallContext* ctx) const {
  if (access_token && !access_token->claims.empty()) {
    if (auto kept = from_json(access_token->claims.if_contains(KIVO_HEADERS_STATE_KEY)))
      return kept;
  }
  if (ctx) {
    if (auto kept = from_json(ctx->find_state(std::string(KIVO_HEADERS_STATE_KEY)))) return kept;
  }
  return std::nullopt;
}

void KivoHeaderManager::_cache_headers(const HeaderMap& headers,
                                       kivo::mcp::AccessToken* access_token,
                                       kivo::mcp::CallContext* ctx) const {
  json::array kept = to_json(headers);
  if (ctx) ctx->state[std::string(KIVO_HEADERS_STATE_KEY)] = kept;
  if (access_token) access_token->claims[KIVO_HEADERS_STATE_KEY] = std::move(kept);
}

}  // namespace kivo::handler::mcp
