// Header completion, the `key:token` middleware and the host half of the token verifier.
#include <stdexcept>

#include <gtest/gtest.h>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/mcp/auth/api_key_middleware.h"
#include "kivo_server_plugins/handler/mcp/auth/token_verifier.h"
#include "kivo_server_plugins/handler/mcp/header_manager.h"
#include "platform/kivo_core/users.h"
#include "platform/web/app.h"
#include "tests/support/common/test_plugin.h"

namespace {

namespace json = boost::json;
using namespace kivo::handler::mcp;
using kivo::web::Headers;

// The expected lists are written in order, with header names spelled as they were sent. The split
// is at the first colon, so "k:t:u" gives the key "k" and the token "t:u". An Authorization entry
// already present, in whatever case, keeps its value: the key is still cut to "k" and the token
// after the colon is dropped. With two x-api-key entries the first decides, so an empty first one
// leaves a later "k:t" whole.
TEST(HeaderManager, ColonSeparatedApiKeySplit) {
  struct Case {
    const char* name;
    Headers in;
    Headers out;
  };
  for (const Case& c : {
           Case{"key and token",
                {{"x-api-key", "k:t"}},
                {{"x-api-key", "k"}, {"Authorization", "Bearer t"}}},
           Case{"two colons",
                {{"X-Api-Key", "k:t:u"}},
                {{"X-Api-Key", "k"}, {"Authorization", "Bearer t:u"}}},
           Case{"trailing colon",
                {{"x-api-key", "k:"}},
                {{"x-api-key", "k"}, {"Authorization", "Bearer "}}},
           Case{"leading colon",
                {{"x-api-key", ":t"}},
                {{"x-api-key", ""}, {"Authorization", "Bearer t"}}},
           Case{"authorization kept",
                {{"AUTHORIZATION", "Bearer g"}, {"x-api-key", "k:t"}},
                {{"AUTHORIZATION", "Bearer g"}, {"x-api-key", "k"}}},
           Case{"no colon", {{"x-api-key", "k"}}, {{"x-api-key", "k"}}},
           Case{"first entry counts",
                {{"x-api-key", ""}, {"X-API-KEY", "k:t"}},
                {{"x-api-key", ""}, {"X-API-KEY", "k:t"}}},
       }) {
    // The function must return a new list and leave its argument alone, so the input is copied
    // first and compared afterwards.
    const Headers before = c.in;
    EXPECT_EQ(process_colon_separated_api_key(c.in), c.out) << c.name;
    EXPECT_EQ(c.in, before) << c.name;
  }
  // Unlike the split, this look-up is not stopped by an empty first entry: a filled one further on
  // is enough.
  EXPECT_TRUE(has_api_key({{"x-api-key", ""}, {"X-API-KEY", "k:t"}}));
  EXPECT_FALSE(has_api_key({{"x-api-key", ""}, {"authorization", "Bearer t"}}));
  // With authorization given twice, "g" and then "m", the later value wins. The minting test below
  // relies on this, because there the minted bearer is added after the request's own.
  const auto record =
      kivo::handler::ExposedDefaultHeaders::from_headers({{"X-Api-Key", "a"},
                                                          {"x-kivo-integration", "i"},
                                                          {"authorization", "g"},
                                                          {"Authorization", "m"}});
  EXPECT_EQ(record.x_api_key, "a");
  EXPECT_EQ(record.x_kivo_integration, "i");
  EXPECT_EQ(record.authorization, "m");
}

// Stands in for the exchange of an OAuth identity for host headers. The counter goes up before the
// refusal is thrown, so a refused attempt counts as a call too, and a refusal reaches the manager
// as std::invalid_argument.
class FakeMapper : public TokenMapper {
 public:
  bool refuse = false;
  int calls = 0;
  HeaderMap mint_headers(const kivo::mcp::AccessToken&) override {
    ++calls;
    if (refuse) throw std::invalid_argument("Email domain not allowed.");
    return {{"X-Api-Key", "server-key"}, {"Authorization", "Bearer minted"}};
  }
};

// A completion is kept under "kivo_headers", looked for here both in the state of the call and in
// the claims of the access token. The steps share one mapper and one manager, so their order
// matters: the count of 1 holds only before the later contexts are used.
TEST(HeaderManager, MintsForOAuthSessionsAndKeepsCompletionsForOneCall) {
  auto mapper = std::make_shared<FakeMapper>();
  KivoHeaderManager manager(mapper);
  kivo::web::Request request = kivo::web::make_request("POST", "/p/mcp");
  kivo::mcp::AccessToken google{
      "g-token", "google-client", {}, json::object{{"email", "a@b.c"}}, std::nullopt};

  // An OAuth session: minted entries after the request's own authorization.
  kivo::mcp::CallContext ctx(request);
  // The request has an authorization but no API key, which is the case where the mapper is asked.
  // Its two entries are appended, not merged, so the list holds two authorization names in
  // different case.
  HeaderMap minted = manager.ensure_headers({{"authorization", "Bearer g"}}, &google, &ctx);
  EXPECT_EQ(minted, (HeaderMap{{"authorization", "Bearer g"},
                               {"X-Api-Key", "server-key"},
                               {"Authorization", "Bearer minted"}}));
  EXPECT_EQ(kivo::handler::ExposedDefaultHeaders::from_headers(minted).authorization,
            "Bearer minted");
  // Later completions of the same call return the kept map without minting again.
  EXPECT_EQ(manager.ensure_headers({{"x-kivo-integration", "other"}}, &google, &ctx), minted);
  EXPECT_EQ(mapper->calls, 1);

  // A new call (new context, new copy of the record) completes afresh.
  kivo::mcp::CallContext next(request);
  kivo::mcp::AccessToken fresh = google;
  // The copy would carry along whatever completion was kept in the claims of the first record.
  // Erasing it makes the record look like that of a new call.
  fresh.claims.erase("kivo_headers");
  // A key sent with the request is completed from its own token part and gets no minted entries:
  // "k:t" becomes "k" plus "Bearer t", added at the end.
  EXPECT_EQ(
      manager.ensure_headers({{"x-api-key", "k:t"}, {"x-kivo-integration", "second"}}, &fresh,
                             &next),
      (HeaderMap{
          {"x-api-key", "k"}, {"x-kivo-integration", "second"}, {"Authorization", "Bearer t"}}));

  // A refused identity: the headers stay as they were and nothing is kept, so a later
  // completion of the call tries again.
  mapper->refuse = true;
  kivo::mcp::CallContext refused(request);
  kivo::mcp::AccessToken other = fresh;
  other.claims.erase("kivo_headers");
  // The mapper's exception does not reach the caller of ensure_headers. The next two checks look
  // in both places where a completion could have been kept.
  EXPECT_EQ(manager.ensure_headers({{"accept", "*/*"}}, &other, &refused),
            (HeaderMap{{"accept", "*/*"}}));
  EXPECT_EQ(refused.find_state("kivo_headers"), nullptr);
  EXPECT_FALSE(other.claims.contains("kivo_headers"));
  mapper->refuse = false;
  // Same record and same context as the refused attempt: one header of the request and two minted
  // ones make three, which shows that the refusal was not remembered.
  EXPECT_EQ(manager.ensure_headers({{"accept", "*/*"}}, &other, &refused).size(), 3u);

  // The cache off: nothing read, nothing written.
  kivo::mcp::CallContext uncached(request);
  manager.ensure_headers({{"x-api-key", "k"}}, nullptr, &uncached, false);
  EXPECT_EQ(uncached.find_state("kivo_headers"), nullptr);
  // A manager without a mapper also accepts a call with neither token nor context, and adds
  // nothing to an empty list.
  EXPECT_TRUE(KivoHeaderManager().ensure_headers({}).empty());
}

// The rules differ from those of the header manager above. An authorization that is present, even
// an empty one, leaves the key as "k:t" instead of cutting it, and the added name is in lower
// case. With the key sent twice the last value is used, and both entries are rewritten: "a:1" and
// "b:2" become "b" and "b" with "Bearer 2".
TEST(ApiKeyToAuthorizationMiddleware, RewritesKeyTokenBeforeAuthentication) {
  struct Case {
    const char* name;
    Headers in;
    Headers out;
  };
  for (const Case& c : {
           Case{"rewritten",
                {{"Host", "h"}, {"X-Api-Key", "k:t:u"}},
                {{"Host", "h"}, {"X-Api-Key", "k"}, {"authorization", "Bearer t:u"}}},
           Case{"trailing colon",
                {{"x-api-key", "k:"}},
                {{"x-api-key", "k"}, {"authorization", "Bearer "}}},
           Case{"leading colon",
                {{"x-api-key", ":t"}},
                {{"x-api-key", ""}, {"authorization", "Bearer t"}}},
           Case{"no colon", {{"x-api-key", "k"}}, {{"x-api-key", "k"}}},
           Case{"empty", {{"x-api-key", ""}}, {{"x-api-key", ""}}},
           Case{"authorization present",
                {{"x-api-key", "k:t"}, {"Authorization", ""}},
                {{"x-api-key", "k:t"}, {"Authorization", ""}}},
           Case{"same name twice: the later value",
                {{"x-api-key", "a:1"}, {"x-api-key", "b:2"}},
                {{"x-api-key", "b"}, {"x-api-key", "b"}, {"authorization", "Bearer 2"}}},
       }) {
    kivo::web::Request request = kivo::web::make_request("POST", "/mcp", c.in);
    // The middleware edits the request in place and hands back no value, so the changed headers
    // are read from the request itself.
    EXPECT_FALSE(auth::ApiKeyToAuthorizationMiddleware{}(request).has_value()) << c.name;
    EXPECT_EQ(request.headers, c.out) << c.name;
  }
}

TEST(KivoTokenVerifier, HostCredentialsAsTwoHeadersOrKeyToken) {
  kivo::test_support::TestHost host;
  auto schema = std::make_shared<const kivo::handler::auth::ApiKeyAuthenticationSchema>(
      host.store.verify_client_service);
  // Built with scopes alone, without a key schema or a token service. It must refuse even the
  // valid pair sent below, since it has nothing to check it against.
  auth::KivoTokenVerifier unbound(std::vector<std::string>{"openid"});
  const std::string key = host.caller.api_key, token = host.caller.token;
  auto req = [](Headers h) { return kivo::web::make_request("POST", "/p/mcp", std::move(h)); };

  kivo::web::Request unbound_request = req({{"x-api-key", key + ":" + token}});
  EXPECT_FALSE(unbound.verify_kivo_only("x", &unbound_request));
  auth::KivoTokenVerifier verifier(std::vector<std::string>{"openid", "email"}, schema,
                                   host.store.verify_token_service);

  kivo::web::Request split = req({{"X-Api-Key", key + ":" + token}});
  // The token argument plays no part here: the credentials come from the request's headers, and
  // the record's token is built from the part after the colon.
  auto record = verifier.verify_token("ignored", split);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token, "Bearer " + token);
  // The key alone, without the token that followed it in the header, becomes the client id and is
  // repeated in the claims.
  EXPECT_EQ(record->client_id, key);
  EXPECT_EQ(record->scopes, (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(record->claims, (json::object{{"authenticated_via", "kivo"}, {"api_key", key}}));
  // A record from host credentials carries no expiry time.
  EXPECT_FALSE(record->expires_at);

  for (std::string scheme : {"Bearer ", "bearer ", "BEARER "}) {  // the scheme is case-insensitive
    kivo::web::Request two = req({{"x-api-key", key}, {"authorization", scheme + token}});
    EXPECT_TRUE(verifier.verify_kivo_only("t", &two)) << scheme;
  }
  // Both halves must hold: an unknown key with a good token, a good key with a forged token, and a
  // good token without a key are each refused.
  for (Headers refused :
       {Headers{{"x-api-key", "unknown:" + token}}, Headers{{"x-api-key", key + ":forged"}},
        Headers{{"authorization", "Bearer " + token}}}) {
    kivo::web::Request r = req(refused);
    EXPECT_FALSE(verifier.verify_token("t", r)) << refused.front().second;
  }
  // Without a request there are no headers to read, and the answer is an empty result.
  EXPECT_FALSE(verifier.verify_kivo_only("t", nullptr));
}

}  // namespace
