// OAuth state codes, integration lookup and caller identification on a real host store.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <random>
#include <thread>

#include "kivo_server_plugins/common/cache.h"
#include "kivo_server_plugins/common/exception.h"
#include "kivo_server_plugins/common/helper/header.h"
#include "kivo_server_plugins/common/helper/integration.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/exceptions.h"
#include "tests/support/common/test_plugin.h"

namespace json = boost::json;
using namespace kivo::common;
using namespace kivo::common::helper;
using kivo::handler::ExposedDefaultHeaders;

namespace {

// gtest builds a new fixture for each test, so every test starts with its own TestHost. Helpers
// made inside one test share that host's cache, which lets a state made by one helper be looked up
// by another.
class HelperTest : public ::testing::Test {
 protected:
  kivo::test_support::TestHost host;
  // Each call returns a separate helper over the same services. Only the connector name and the
  // token length vary.
  IntegrationHelper helper(std::string connector = "demo",
                           int token_length = IntegrationHelper::DEFAULT_TOKEN_LENGTH) {
    return IntegrationHelper(
        std::move(connector), host.cache, host.store.third_party_integration_service,
        host.store.verify_token_service, host.store.client_aware_service, token_length);
  }
  // A state is URL-safe base64 over a JSON object. as_object() throws on any other JSON kind, so a
  // malformed state fails the test here.
  static json::object decoded(const std::string& state) {
    return json::parse(urlsafe_b64decode(state)).as_object();
  }
};

TEST_F(HelperTest, StateRoundTripIsUsedOnce) {
  auto h = helper();
  const std::string state =
      h.create_state_hash({{"client_id", "c1"}, {"user_id", "u1"}}, "https://app.example/done");
  const auto obj = decoded(state);
  // The two arguments plus the added state_code make three members. The code is appended, so it
  // stands last in insertion order.
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(std::next(obj.begin(), 2)->key(), "state_code");
  const std::string code(obj.at("state_code").as_string());
  // 86 characters without padding is the base64 length of 64 bytes: 64 * 8 / 6 = 85.3, rounded up.
  EXPECT_EQ(code.size(), 86u);
  EXPECT_EQ(code.find('='), std::string::npos);
  // The cache key is the connector name, a fixed infix and the whole object as ASCII JSON, and the
  // value is the callback URL. Member order and escaping are thus part of the key, so changing
  // either would orphan open states.
  EXPECT_EQ(host.cache->get("demo-cache-state-" + write_ascii_json(obj)),
            "https://app.example/done");

  auto [data, url] = h.get_state_data(state);
  EXPECT_EQ(url, "https://app.example/done");
  EXPECT_EQ(data, obj);
  // The first lookup consumed the cache entry, so the same state string is refused the second
  // time.
  EXPECT_THROW(h.get_state_data(state), InvalidOAuth2StateException);
}

TEST_F(HelperTest, StateShapes) {
  const std::string u = "https://u.example/";
  // 16 bytes give 16 * 8 / 6 = 21.3, rounded up to 22 unpadded characters, so the length argument
  // counts bytes, not characters.
  EXPECT_EQ(decoded(helper("g", 16).create_state_hash({}, u)).at("state_code").as_string().size(),
            22u);
  const auto empty = decoded(helper().create_state_hash({}, u));
  EXPECT_EQ(empty.size(), 1u);
  // An args member named state_code is overwritten in its place.
  const auto replaced =
      decoded(helper().create_state_hash({{"state_code", "mine"}, {"x", "1"}}, u));
  EXPECT_EQ(replaced.begin()->key(), "state_code");
  EXPECT_NE(replaced.at("state_code"), "mine");
  // Non-ASCII values travel escaped and come back unescaped.
  auto h = helper();
  const std::string state = h.create_state_hash({{"name", "Zoë"}}, u);
  EXPECT_NE(urlsafe_b64decode(state).find("Zo\\u00eb"), std::string::npos);
  EXPECT_EQ(h.get_state_data(state).first.at("name"), "Zoë");
}

TEST_F(HelperTest, RefusedStates) {
  auto h = helper();
  const std::string state = h.create_state_hash({{"user_id", "u1"}}, "https://a");
  auto changed = decoded(state);
  // Assigning to an existing key keeps its position, so the re-encoded state differs from the real
  // one in this value alone. As the full JSON is in the cache key, the lookup misses even though
  // state_code is still right.
  changed["user_id"] = "u2";
  // Each case has to end in the same exception type, whether it fails at base64, JSON parsing, the
  // object check or the cache lookup. The missing padding case cuts at the first '=', or drops the
  // last character when there is none, so the length is never a multiple of four.
  const struct {
    const char* what;
    std::string state;
  } cases[] = {
      {"other connector", helper("other").create_state_hash({{"user_id", "u1"}}, "https://a")},
      {"tampered member", urlsafe_b64encode(write_ascii_json(changed))},
      {"array", urlsafe_b64encode("[1, 2]")},
      {"number", urlsafe_b64encode("5")},
      {"not JSON", urlsafe_b64encode("{nope")},
      {"not UTF-8", urlsafe_b64encode("\xff\xfe")},
      {"non-ASCII text", "é" + state},
      {"missing padding",
       state.substr(0, state.find('=') == std::string::npos ? state.size() - 1 : state.find('='))},
      {"empty", ""},
  };
  for (const auto& c : cases)
    EXPECT_THROW(h.get_state_data(c.state), InvalidOAuth2StateException) << c.what;
  // The real state is still good after all those tries.
  EXPECT_EQ(h.get_state_data(state).second, "https://a");
}

TEST_F(HelperTest, CallbackUrlMustBeAbsoluteHttpBeforeAStateIsMade) {
  auto h = helper();
  // The list covers other schemes, scheme-relative and relative forms, the empty string, a line
  // break inside the URL and an overlong URL.
  for (const std::string& url : std::vector<std::string>{
           "javascript:alert(1)", "data:text/html,<b>x</b>", "//evil.example/x", "ftp://x/", "",
           "https://app.example/a\r\nSet-Cookie: x", "/relative",
           "https://app.example/" + std::string(3000, 'a')}) {
    SCOPED_TRACE(url.substr(0, 40));
    try {
      h.create_state_hash({{"user_id", "u1"}}, url);
      ADD_FAILURE();
    } catch (const kivo_core::KivoException& e) {
      EXPECT_EQ(e.status_code(), 422);
      // The last URL is over 3000 characters long, so this bound fails if the message repeats its
      // input in full.
      EXPECT_LT(e.message().size(), 300u);
    }
  }
  // Nothing was recorded for this caller, which shows that the URL check runs before the
  // open-state bookkeeping. A refused URL therefore uses up none of the caller's places.
  EXPECT_EQ(host.cache->get(h._open_states_key({{"user_id", "u1"}})), std::nullopt);
  for (const char* url : {"https://app.example/done?x=1", "http://localhost:3000/cb"})
    EXPECT_EQ(h.get_state_data(h.create_state_hash({{"user_id", "u1"}}, url)).second, url);
}

// The bound on open states, on the memory cache and, when KIVO_TEST_REDIS_URL is set, on Redis.
class OpenStatesTest : public HelperTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OpenStatesTest, BoundPerCallerAndReleasedByUse) {
  std::shared_ptr<kivo_core::CacheService> cache = host.cache;
  // The skip returns from this parameter's run only, and the memory run still counts. The random
  // connector name below keeps repeated runs on a lasting Redis from meeting each other's keys.
  if (std::string(GetParam()) == "redis") {
    const char* url = std::getenv("KIVO_TEST_REDIS_URL");
    if (!url) GTEST_SKIP() << "KIVO_TEST_REDIS_URL is not set";
    cache = kivo_core::make_cache_service(url);
  }
  // Two nodes share the cache: each has a helper of its own.
  const std::string connector = "bound-" + std::to_string(std::random_device{}());
  auto node = [&] {
    return IntegrationHelper(connector, cache, host.store.third_party_integration_service,
                             host.store.verify_token_service, host.store.client_aware_service);
  };
  const IntegrationHelper a = node(), b = node();
  const json::object alice{{"client_id", "c"}, {"user_id", "alice"}};
  std::vector<std::string> states;
  // Even turns use b and odd turns use a, filling the bound exactly. The next call is refused only
  // if the count lives in the shared cache. A count held per helper would stand at about half.
  for (std::size_t i = 0; i < IntegrationHelper::MAX_OPEN_STATES; ++i)
    states.push_back((i % 2 ? a : b).create_state_hash(alice, "https://app.example/cb"));
  try {
    a.create_state_hash(alice, "https://app.example/cb");
    ADD_FAILURE();
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 429);
    EXPECT_NE(e.message().find("retry in "), std::string::npos) << e.message();
  }
  // Another caller is not affected; a state used frees its place.
  EXPECT_NO_THROW(
      b.create_state_hash({{"client_id", "c"}, {"user_id", "bob"}}, "https://x.example/"));
  // With N as the bound, alice goes from N to N - 1 here and back to N with the next state, so the
  // create after that is refused again. States are made and used on different nodes, so release
  // has to work across them too.
  EXPECT_EQ(b.get_state_data(states.front()).second, "https://app.example/cb");
  const std::string next = a.create_state_hash(alice, "https://app.example/cb");
  EXPECT_THROW(b.create_state_hash(alice, "https://app.example/cb"), kivo_core::KivoException);
  EXPECT_EQ(a.get_state_data(next).second, "https://app.example/cb");
}

INSTANTIATE_TEST_SUITE_P(Caches, OpenStatesTest, ::testing::Values("memory", "redis"));

TEST_F(HelperTest, LenientDecoding) {
  EXPECT_EQ(urlsafe_b64decode("aGk="), "hi");
  // Dropping the blank and the newline leaves "aGk=", which decodes to "hi", and "junk" after the
  // padding is ignored.
  EXPECT_EQ(urlsafe_b64decode("a G\nk=junk"),
            "hi");  // skipped characters; data ends at the padding
  // Both alphabets are accepted: '-' stands for '+' and '_' for '/'.
  EXPECT_EQ(urlsafe_b64decode("-_8="), urlsafe_b64decode("+/8="));
  // Leniency stops at padding: three data characters without their '=' are an error.
  EXPECT_THROW(urlsafe_b64decode("aGk"), std::invalid_argument);
  // Text that is not ASCII fails wherever the byte stands, past the padding too.
  for (const char* text : {"a\xc3\xa9Gk=", "aGk=\xff"})
    EXPECT_THROW(urlsafe_b64decode(text), std::invalid_argument) << text;
}

// Eight threads present one state through one helper. Exactly one can pass only if reading and
// removing the cache entry is a single atomic step; a separate get and delete could let several
// through.
TEST_F(HelperTest, ConcurrentCallbacksPassOnce) {
  auto h = helper();
  const std::string state = h.create_state_hash({{"user_id", "u"}}, "https://a");
  std::atomic<int> passed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      try {
        h.get_state_data(state);
        ++passed;
      } catch (const InvalidOAuth2StateException&) {
        // Only this exception type is caught. Any other would leave the thread function and end
        // the whole test program through std::terminate.
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(refused, 7);
}

TEST_F(HelperTest, IntegrationLookup) {
  auto h = helper("demo");
  const auto& c = host.caller;
  try {
    h.get_integration_by_name("acct-1", c.client_id, c.user_id);
    FAIL() << "expected IntegrationDoesNotExistException";
  } catch (const IntegrationDoesNotExistException& e) {
    // The whole text is compared, so rewording the message or its prefix breaks this test.
    EXPECT_EQ(
        e.message(),
        "Integration does not exist: No acct-1 account found on demo. Please integrate first.");
  }
  // The record matches the lookup on client, user, connector and identifier. The connector is not
  // an argument of the lookup but comes from the helper, here "demo".
  kivo_core::ThirdPartyIntegrationAuth record;
  record.client_id = c.client_id;
  record.user_id = c.user_id;
  record.connector = "demo";
  record.user_identifier = "acct-1";
  record.auth_string = "s";
  host.store.third_party_integration_service->create_integration(record);
  EXPECT_EQ(h.get_integration_by_name("acct-1", c.client_id, c.user_id).auth_string, "s");
}

TEST_F(HelperTest, CallerIdentification) {
  HeaderHelper hh(host.store.client_aware_service, host.store.verify_token_service);
  const auto& c = host.caller;
  // An absent Authorization header is nullopt, kept distinct from one that is present but empty.
  auto headers = [](std::string key, std::optional<std::string> auth) {
    ExposedDefaultHeaders h;
    h.x_api_key = std::move(key);
    h.authorization = std::move(auth);
    return h;
  };
  for (std::string scheme : {"Bearer", "bearer", "BEARER"}) {  // the scheme is case-insensitive
    auto [client, user_id] =
        hh.get_client_and_user_id_from_http_headers(headers(c.api_key, scheme + " " + c.token));
    EXPECT_EQ(client->id, c.client_id);
    EXPECT_EQ(user_id, c.user_id);
  }

  EXPECT_THROW(hh.get_client_and_user_id_from_http_headers(headers("", "Bearer " + c.token)),
               kivo_core::InvalidClientException);
  // Both the key and the authorization are unacceptable here, and the client exception wins, so
  // the API key is checked before the header.
  EXPECT_THROW(hh.get_client_and_user_id_from_http_headers(headers("master-key", std::nullopt)),
               kivo_core::InvalidClientException);
  // With a good key, a header that is absent, empty, of another scheme or lacking the blank after
  // "Bearer" counts as unauthorized.
  for (std::optional<std::string> auth :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("Basic abc"), std::optional<std::string>("Bearer" + c.token)})
    EXPECT_THROW(hh.get_client_and_user_id_from_http_headers(headers(c.api_key, auth)),
                 kivo_core::UnauthorizedException)
        << auth.value_or("<none>");
  // The second blank stays in the token, which the host then refuses.
  EXPECT_THROW(
      hh.get_client_and_user_id_from_http_headers(headers(c.api_key, "Bearer  " + c.token)),
      kivo_core::UnauthorizedException);
}

}  // namespace
