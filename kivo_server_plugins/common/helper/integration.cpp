#include "kivo_server_plugins/common/helper/integration.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/http_url.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/stored.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/log/logger.h"

namespace kivo::common::helper {

namespace json = boost::json;

namespace {

constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

std::string random_token(int length) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
  if (length > 0 && RAND_bytes(bytes.data(), length) != 1)
    throw std::runtime_error("random source failed");
  return urlsafe_b64encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
}

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The open states as stored: [[state_code, expiry], ...], expired ones left out.
json::array live_states(const std::optional<std::string>& stored, long long now) {
  json::array out;
  if (!stored) return out;
  boost::system::error_code ec;
  const json::value parsed = json::parse(*stored, ec);
  if (ec || !parsed.is_array()) return out;
  for (const auto& entry : parsed.get_array()) {
    const json::array* pair = entry.if_array();
    if (pair && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_int64() &&
        (*pair)[1].get_int64() > now)
      out.push_back(entry);
  }
  return out;
}

}  // namespace

std::string urlsafe_b64encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += B64URL[(v >> 18) & 63];
    out += B64URL[(v >> 12) & 63];
    out += B64URL[(v >> 6) & 63];
    out += B64URL[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += B64URL[(v >> 18) & 63];
    out += B64URL[(v >> 12) & 63];
    if (rest == 2) out += B64URL[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::string urlsafe_b64decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  int quad_pos = 0;
  int pads = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) throw std::invalid_argument("state is not ASCII");
    if (c == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;  // complete padding ends the data
      continue;
    }
    const int v = b64_value(c);
    if (v < 0) continue;
    pads = 0;
    acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    quad_pos = (quad_pos + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (quad_pos != 0) throw std::invalid_argument("incorrect Base64 padding");
  return out;
}

IntegrationHelper::IntegrationHelper(
    std::string connector_name, std::shared_ptr<kivo_core::CacheService> cache,
    std::shared_ptr<kivo_core::ThirdPartyIntegrationService> tpis,
    std::shared_ptr<kivo_core::VerifyTokenService> token_service,
    std::shared_ptr<kivo_core::ClientAwareService> client_aware_service, int token_length,
    int state_ttl)
    : connector_name(std::move(connector_name)),
      cache(std::move(cache)),
      third_party_integration_service(std::move(tpis)),
      token_service(std::move(token_service)),
      client_aware_service(std::move(client_aware_service)),
      token_length(token_length),
      state_ttl(state_ttl) {}

std::string IntegrationHelper::_get_cache_state_prefix() const {
  return connector_name + "-cache-state";
}

std::string IntegrationHelper::_open_states_key(const json::object& args) const {
  json::object owner = args;
  owner.erase("state_code");
  return _get_cache_state_prefix() + "-open-" + write_ascii_json(owner);
}

std::string IntegrationHelper::create_state_hash(const json::object& args,
                                                 const std::string& callback_url) const {
  try {
    callback::check_http_url(callback_url, "callback_url");
  } catch (const std::invalid_argument& e) {
    throw kivo_core::KivoException(e.what(), 422);
  }
  json::object state = args;
  state["state_code"] = random_token(token_length);  // an existing member keeps its place
  const std::string code(state["state_code"].as_string());
  const long long now = now_seconds();
  long long retry_after = 0;
  cache->update(
      _open_states_key(state),
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        json::array open = live_states(current, now);
        retry_after = 0;
        if (open.size() >= MAX_OPEN_STATES) {
          retry_after = open.front().as_array()[1].get_int64() - now;
        } else {
          open.push_back(json::array{code, now + state_ttl});
        }
        return json::serialize(open);
      },
      state_ttl);
  if (retry_after > 0)
    throw kivo_core::KivoException(
        "Too many authorization links are open; use one or retry in " +
            std::to_string(retry_after) + " seconds",
        429);
  const std::string text = write_ascii_json(state);
  const std::string encoded = urlsafe_b64encode(text, true);
  cache->set(_get_cache_state_prefix() + "-" + text, callback_url, state_ttl);
  return encoded;
}

json::object IntegrationHelper::_decode_state(const std::string& state) const {
  const std::string bytes = urlsafe_b64decode(state);
  if (!is_valid_utf8(bytes)) throw std::invalid_argument("state is not UTF-8");
  json::value parsed = json::parse(bytes);
  // Only objects are ever written, so any other value has no entry.
  if (!parsed.is_object()) throw InvalidOAuth2StateException();
  return std::move(parsed.get_object());
}

std::string IntegrationHelper::_validate_state(const json::object& args) const {
  const std::string key = _get_cache_state_prefix() + "-" + write_ascii_json(args);
  auto stored = cache->take(key);
  if (!stored || stored->empty()) throw InvalidOAuth2StateException();
  if (const json::value* code = args.if_contains("state_code"); code && code->is_string()) {
    try {
      const long long now = now_seconds();
      cache->update(
          _open_states_key(args),
          [&](const std::optional<std::string>& current) -> std::optional<std::string> {
            json::array open;
            for (auto& entry : live_states(current, now))
              if (entry.as_array()[0] != *code) open.push_back(entry);
            if (open.empty()) return std::nullopt;
            return json::serialize(open);
          },
          state_ttl);
    } catch (const std::exception& e) {
      // The entry expires with the state anyway.
      kivo::log::named("kivo_server_plugins.common.helper.integration")
          ->warn("Cannot release an open state: {}", e.what());
    }
  }
  if (!is_valid_utf8(*stored)) throw std::invalid_argument("stored callback URL is not UTF-8");
  return std::move(*stored);
}

std::pair<json::object, std::string> IntegrationHelper::get_state_data(
    const std::string& state) const {
  try {
    json::object args = _decode_state(state);
    std::string callback_url = _validate_state(args);
    return {std::move(args), std::move(callback_url)};
  } catch (const std::exception&) {
    std::throw_with_nested(InvalidOAuth2StateException());
  }
}

kivo_core::ThirdPartyIntegrationAuth IntegrationHelper::get_integration_by_name(
    const std::string& user_identifier, const std::string& client_id,
    const std::string& user_id) const {
  return get_stored_integration(*third_party_integration_service, client_id, user_id,
                                connector_name, user_identifier);
}

}  // namespace kivo::common::helper
