/*
 * Issues and redeems one-use OAuth states held in the cache. create_state_hash adds a random code
 * to the caller's arguments, enters it in that caller's list of open states and stores the
 * callback URL under a key built from the state's JSON. get_state_data decodes the text, rebuilds
 * the key from the parsed object, takes the entry and strikes the code from the list. The two
 * sides meet only if write_ascii_json gives the same text for the same members in the same order.
 */
#include "kivo_server_plugins/common/helper/integration.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/common/http_url.h"
#include "platform/codec/codec.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/log/logger.h"

namespace kivo::common::helper {

namespace json = boost::json;

namespace {

// `length` counts random bytes, not characters: 64 bytes become 86 characters of unpadded Base64.
// It must not be negative, as the cast would make it a huge size.
std::string random_token(int length) {
  return urlsafe_b64encode(kivo::codec::random_bytes(static_cast<std::size_t>(length)), false);
}

// Wall-clock time, because expiries are stored in the cache and compared by later calls, possibly
// in another process, where a steady clock would have a different origin.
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
  // An unreadable list counts as empty, so a damaged cache entry restarts the count instead of
  // blocking the caller.
  if (ec || !parsed.is_array()) return out;
  for (const auto& entry : parsed.get_array()) {
    const json::array* pair = entry.if_array();
    // Checks the shape before reading, so that later code may index both elements without checks.
    // An expiry equal to `now` is already over: at 1000, an entry with 1000 is dropped and one
    // with 1001 stays.
    if (pair && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_int64() &&
        (*pair)[1].get_int64() > now)
      out.push_back(entry);
  }
  return out;
}

}  // namespace

std::string urlsafe_b64encode(std::string_view bytes, bool pad) {
  return kivo::codec::base64url_encode(bytes, pad);
}

std::string urlsafe_b64decode(std::string_view text) {
  auto bytes = kivo::codec::base64_decode_lenient(text);
  if (!bytes) throw std::invalid_argument("state is not Base64");
  return std::move(*bytes);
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
  // Both callers pass the object with "state_code" still in it, so whatever erase does to the
  // order of the other members happens alike on both sides and the keys match.
  json::object owner = args;
  owner.erase("state_code");
  return _get_cache_state_prefix() + "-open-" + write_ascii_json(owner);
}

std::string IntegrationHelper::create_state_hash(const json::object& args,
                                                 const std::string& callback_url) const {
  // Checked before the cache is touched, so a refused URL does not use up one of the caller's open
  // states.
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
  // The code is registered before the callback URL is stored, so a caller over the limit leaves no
  // callback entry behind. Counting and appending happen inside one update call, working on the
  // list it hands in.
  cache->update(
      _open_states_key(state),
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        json::array open = live_states(current, now);
        retry_after = 0;
        if (open.size() >= MAX_OPEN_STATES) {
          // New entries go to the back with a later expiry, so the front one is the first to free
          // a place. live_states kept only expiries above `now`, so the result is at least 1 and 0
          // can mean "accepted". With `now` 1000 and a front expiry of 1120, the caller is told to
          // retry in 120 seconds.
          retry_after = open.front().as_array()[1].get_int64() - now;
        } else {
          open.push_back(json::array{code, now + state_ttl});
        }
        return json::serialize(open);
      },
      state_ttl);
  if (retry_after > 0)
    throw kivo_core::KivoException("Too many authorization links are open; use one or retry in " +
                                       std::to_string(retry_after) + " seconds",
                                   429);
  const std::string text = write_ascii_json(state);
  const std::string encoded = urlsafe_b64encode(text, true);
  // The key holds the plain JSON, not its Base64 form, because _validate_state has only the parsed
  // members to rebuild it from.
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
  // From here on the state is spent, even if a later step throws. An empty callback URL is treated
  // like a missing entry.
  auto stored = cache->take(key);
  if (!stored || stored->empty()) throw InvalidOAuth2StateException();
  if (const json::value* code = args.if_contains("state_code"); code && code->is_string()) {
    // Freeing the caller's place is best effort: the entry has already been taken, so letting a
    // failure out here would lose a valid callback that cannot be retried.
    try {
      const long long now = now_seconds();
      cache->update(
          _open_states_key(args),
          [&](const std::optional<std::string>& current) -> std::optional<std::string> {
            json::array open;
            // Only this code is removed; the caller's other open states stay usable, and expired
            // ones drop out on the way.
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
  // Decoding comes first, so malformed text never reaches the cache. The handler also covers the
  // cache calls: a failing cache is reported as an invalid state, and only the nested exception
  // tells the difference.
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
  // The identifier comes first in this method but last in the store call. All of them are strings,
  // so a swapped pair would still compile.
  return get_stored_integration(*third_party_integration_service, client_id, user_id,
                                connector_name, user_identifier);
}

}  // namespace kivo::common::helper
