// Stored integrations and the OAuth state of integration sign-ins. Input: a state value on the
// first line, a callback URL on the second, then a stored auth_string, whose JSON form is read
// as the Google and Larmo plugins read theirs (tokens and an ISO 8601 "expiry"); its first line
// doubles as a scope list. The callback line is also read as a host, against inet_aton.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/integration.h"
#include "kivo_server_plugins/common/helper/stored.h"
#include "kivo_server_plugins/common/http_url.h"
#include "kivo_server_plugins/utils/request.h"
#include "platform/google_api/iso8601.h"
#include "platform/kivo_core/database.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"

namespace json = boost::json;
namespace helper = kivo::common::helper;

namespace {

std::string_view next_line(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

std::shared_ptr<kivo_core::ThirdPartyIntegrationService> store;
std::shared_ptr<helper::IntegrationHelper> states;

void read_stored(const std::string& auth_string) {
  json::error_code ec;
  json::value parsed = json::parse(auth_string, ec);
  if (ec || !parsed.is_object()) return;
  const json::value* expiry = parsed.get_object().if_contains("expiry");
  if (!expiry || !expiry->is_string()) return;
  try {
    auto time = kivo::google_api::parse_iso8601(expiry->get_string());
    // What is written reads back as the same instant.
    const std::string written = kivo::google_api::format_iso8601(time.instant, time.offset_minutes);
    if (kivo::google_api::parse_iso8601_utc(written) != time.instant) std::abort();
    (void)kivo::google_api::format_rfc3339_utc(time.instant);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  auto encryption =
      std::make_shared<kivo_core::EncryptionManager>(kivo_core::EncryptionManager::from_setting(
          kivo_core::EncryptionManager::generate_key_setting()));
  store = std::make_shared<kivo_core::ThirdPartyIntegrationService>(
      kivo_core::Database::open("sqlite://:memory:"), encryption);
  states = std::make_shared<helper::IntegrationHelper>(
      "fuzz", kivo_core::make_memory_cache_service(), store, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string state(next_line(rest));
  const std::string callback(next_line(rest));
  const std::string auth_string(rest);

  // The literal reading of a host agrees with the resolver's (inet_aton also takes text after
  // a blank, which is not a host).
  if (callback.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) == std::string::npos) {
    in_addr address{};
    const auto literal = kivo::common::callback::ipv4_literal(callback);
    if ((::inet_aton(callback.c_str(), &address) != 0) != literal.has_value()) std::abort();
    if (literal && *literal != ::inet_ntoa(address)) std::abort();
  }
  // A state from outside: accepted only when it is one this helper issued.
  try {
    (void)states->get_state_data(state);
    std::abort();
  } catch (const kivo::common::InvalidOAuth2StateException&) {
  }
  try {
    (void)helper::urlsafe_b64decode(state);
  } catch (const std::invalid_argument&) {
  }
  // A state issued here for arguments read from the caller passes exactly once.
  json::error_code ec;
  json::value args = json::parse(auth_string, ec);
  if (!ec && args.is_object() && !callback.empty() && kivo::common::is_valid_utf8(callback)) {
    std::string issued;
    try {
      issued = states->create_state_hash(args.get_object(), callback);
    } catch (const kivo_core::KivoException& e) {
      // Refused: a return address that cannot be redirected to, or too many open states.
      if (e.status_code() != 422 && e.status_code() != 429) std::abort();
    }
    if (!issued.empty()) {
      auto [read, url] = states->get_state_data(issued);
      if (url != callback || !read.contains("state_code")) std::abort();
      try {
        (void)states->get_state_data(issued);
        std::abort();
      } catch (const kivo::common::InvalidOAuth2StateException&) {
      }
    }
  }
  try {
    (void)kivo::utils::append_query_param(callback, "error", state);
  } catch (const std::invalid_argument&) {
  }
  try {
    const std::string id = helper::canonical_uuid(state);
    if (helper::canonical_uuid(id) != id) std::abort();
  } catch (const std::runtime_error&) {
  }

  // The record as stored and read back.
  kivo_core::ThirdPartyIntegrationAuth record;
  record.client_id = "client";
  record.user_id = "user";
  record.connector = "fuzz";
  record.user_identifier = callback;
  record.auth_string = auth_string;
  std::string_view scopes = auth_string;
  for (std::string_view scope = next_line(scopes); !scope.empty(); scope = next_line(scopes)) {
    record.auth_scopes.emplace_back(scope);
    if (record.auth_scopes.size() == 3) break;
  }
  try {
    store->create_integration(record);
  } catch (const kivo_core::UserAlreadyExistsException&) {
  }
  auto back = store->get_integration("client", "user", "fuzz", callback);
  if (!back || back->auth_string != auth_string || back->auth_scopes != record.auth_scopes)
    std::abort();
  (void)helper::integration_record_json(*back, false);
  read_stored(back->auth_string);
  store->delete_integration("client", "user", "fuzz", callback);
  return 0;
}
