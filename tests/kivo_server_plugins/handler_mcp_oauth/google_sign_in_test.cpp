// Google sign-in of MCP callers: the Google token check, the domain rule, the identity mapper
// and the proxy's four changes to the library provider.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_server_plugins/handler/auth/api_key.h"
#include "kivo_server_plugins/handler/mcp/email_domain.h"
#include "kivo_server_plugins/handler/mcp/google_verifier.h"
#include "kivo_server_plugins/handler/mcp/oauth_proxy.h"
#include "kivo_server_plugins/handler/mcp/token_mapper.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/users.h"
#include "platform/web/app.h"
#include "tests/support/common/test_plugin.h"
#include "tests/support/fake_google_signin/fake_google_signin.h"

namespace json = boost::json;
using namespace kivo;
using namespace kivo::handler::mcp;

namespace {

// Feeds a Google identity through successive stages and checks what each accepts, refuses or
// passes on. Tokens are first checked against a local fake of Google, whose records carry the
// claims. The domain rule is then applied to the e-mail in those claims, and the mapper turns an
// accepted identity into a host user and request headers with a host token. The proxy tests cover
// scopes and the host's own credentials. Several stages read process-wide environment variables,
// so each test sets them through a guard that puts them back.
const std::vector<std::string> SCOPES = {"openid", "https://www.googleapis.com/auth/userinfo.email",
                                         "https://www.googleapis.com/auth/userinfo.profile"};
// Holds the same three scopes as SCOPES in another order, with openid last, so a token granted
// this text passes only if scopes are compared regardless of position.
const std::string SCOPE_TEXT =
    "https://www.googleapis.com/auth/userinfo.email "
    "https://www.googleapis.com/auth/userinfo.profile openid";

// Sets a variable for the length of a scope, or removes it when the value is null, and restores
// the earlier state on destruction. Guards on the same variable nest because they unwind in
// reverse: an inner one brings back the outer one's value, not the process's original.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, since the pointer from getenv may
    // not survive a change to the environment.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the guard;
  // string literals do.
  const char* name_;
  // Empty means the variable did not exist, which differs from existing with an empty value; the
  // destructor unsets it in the first case and writes the text back in the second.
  std::optional<std::string> old_;
};

TEST(EmailDomain, SettingAndMatching) {
  {
    ScopedEnv unset("ALLOWED_EMAIL_DOMAIN", nullptr);
    EXPECT_EQ(allowed_email_domain_setting(), DEFAULT_ALLOWED_EMAIL_DOMAIN);
  }
  {
    ScopedEnv blank("ALLOWED_EMAIL_DOMAIN", "   ");
    EXPECT_EQ(allowed_email_domain_setting(),
              DEFAULT_ALLOWED_EMAIL_DOMAIN);  // blank is unset, not "anyone"
  }
  {
    ScopedEnv set("ALLOWED_EMAIL_DOMAIN", " @corp.example ");
    // Surrounding blanks go but the leading @ stays, so the matching below has to accept a domain
    // written either way.
    EXPECT_EQ(allowed_email_domain_setting(), "@corp.example");
  }
  struct Case {
    const char* email;
    const char* domain;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"user@example.com", "example.com", true},
                                         {"user@badexample.com", "example.com", false},
                                         {"user@sub.example.com", "example.com", false},
                                         {"user@example.com", "@example.com", true},
                                         {"user@sub.example.com", "@example.com", false},
                                         {"a@b@example.com", "example.com", true},
                                         {"noatsign", "example.com", false},
                                         {"user@example.com", "", false}}) {
    EXPECT_EQ(email_in_domain(c.email, c.domain), c.allowed) << c.email << " in " << c.domain;
  }
}

// Answers every token with the claims it is given.
class ClaimsVerifier : public mcp::TokenVerifier {
 public:
  explicit ClaimsVerifier(json::object claims) : claims_(std::move(claims)) {}
  std::optional<mcp::AccessToken> verify_token(const std::string& token,
                                               const web::Request&) override {
    mcp::AccessToken record;
    record.token = token;
    record.claims = claims_;
    return record;
  }

 private:
  json::object claims_;
};

TEST(KivoTokenVerifierDomain, GoogleFallbackKeepsToTheDomain) {
  const std::string refusal = "Email domain not allowed. Please log in using allowlisted email.";
  struct Case {
    const char* setting;
    json::object claims;
    bool allowed;
  };
  // The first case needs both trimming and case folding, on the setting and on the e-mail. In the
  // fourth the top-level e-mail is empty, so the address nested under google_user_data decides. A
  // record with no e-mail at all is refused.
  std::vector<Case> cases = {
      {"@Example.com", {{"email", " Alice@EXAMPLE.com "}}, true},
      {"@example.com", {{"email", "alice@sub.example.com"}}, false},
      {"example.com", {{"email", "alice@badexample.com"}}, false},
      {"example.com",
       {{"email", ""}, {"google_user_data", json::object{{"email", "alice@example.com"}}}},
       true},
      {"example.com", {{"name", "no e-mail"}}, false},
      {"   ",
       {{"email", "anyone@elsewhere.org"}},
       false},  // blank: the default domain, not "anyone"
  };
  for (const Case& c : cases) {
    // Set before the verifier is built and kept until the iteration ends, so the setting holds
    // during both construction and the call.
    ScopedEnv domain("ALLOWED_EMAIL_DOMAIN", c.setting);
    handler::mcp::auth::KivoTokenVerifier verifier(SCOPES);
    verifier.set_google_verifier(std::make_shared<ClaimsVerifier>(c.claims));
    if (c.allowed) {
      EXPECT_TRUE(verifier.verify_token("g", web::Request{})) << json::serialize(c.claims);
    } else {
      // A wrong domain is reported by an exception, not by an empty result. Only invalid_argument
      // is caught, so any other exception type still fails the test.
      try {
        verifier.verify_token("g", web::Request{});
        ADD_FAILURE() << "accepted " << json::serialize(c.claims) << " for " << c.setting;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), refusal);
      }
    }
  }
}

// The fake server is declared before the verifier because the verifier's endpoints are built from
// its root URL; swapping the two members would read a server not yet constructed.
class GoogleVerifierTest : public ::testing::Test {
 protected:
  GoogleVerifierTest()
      : google_("our-client", "our-secret"),
        verifier_(GoogleTokenVerifierOptions{
            SCOPES, std::chrono::seconds(5), "our-client",
            google_api::Endpoints(std::string_view(google_.root_url()))}) {}
  kivo::testing::FakeGoogleSignIn google_;
  GoogleTokenVerifier verifier_;
  kivo::testing::FakeIdentity alice_;
};

TEST_F(GoogleVerifierTest, AcceptsOurClientsTokensOnly) {
  auto record = verifier_.verify_token(google_.issue_access_token(alice_, "our-client", SCOPE_TEXT),
                                       web::Request{});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->claims.at("email").as_string(), "alice@example.com");
  EXPECT_EQ(record->claims.at("email_verified"), true);
  EXPECT_EQ(record->claims.at("google_user_data").at("name").as_string(), "Alice Example");
  EXPECT_EQ(record->scopes.size(), 3u);

  struct Case {
    const char* name;
    std::string token;
  };
  // Each token made by the fake has a single defect: the wrong audience, a lifetime of -10 that
  // has already run out, or openid alone out of the three scopes. All five must give an empty
  // result rather than throw.
  std::vector<Case> refused = {
      {"foreign audience", google_.issue_access_token(alice_, "someone-else", SCOPE_TEXT)},
      {"expired", google_.issue_access_token(alice_, "our-client", SCOPE_TEXT, -10)},
      {"missing scope", google_.issue_access_token(alice_, "our-client", "openid")},
      {"unknown", "ya29.never-issued"},
      {"empty", ""},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(verifier_.verify_token(c.token, web::Request{})) << c.name;

  // An unverified address does not make this verifier refuse; it passes the flag on in the claims,
  // and the token mapper is what turns it into a refusal.
  kivo::testing::FakeIdentity unverified = alice_;
  unverified.email_verified = false;
  record = verifier_.verify_token(google_.issue_access_token(unverified, "our-client", SCOPE_TEXT),
                                  web::Request{});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->claims.at("email_verified"), false);
}

// Nothing is expected to listen on port 1 of the loopback address, so the request fails. The
// failure must come back as an empty result, since an escaping exception would fail the test.
TEST(GoogleVerifier, UnreachableGoogleIsARefusal) {
  GoogleTokenVerifier verifier(
      GoogleTokenVerifierOptions{SCOPES, std::chrono::seconds(2), "our-client",
                                 google_api::Endpoints(std::string_view("http://127.0.0.1:1"))});
  EXPECT_FALSE(verifier.verify_token("ya29.any", web::Request{}));
}

// Member order matters: key_ reads the API key out of host_, so host_ has to be constructed first.
// The guards are destroyed before it, which restores the environment while the host still exists.
class TokenMapperTest : public ::testing::Test {
 protected:
  // A null argument selects the host's own token service; a test passes another one to change the
  // token settings.
  TokenMapperServices services(std::shared_ptr<kivo_core::CreateTokenService> tokens = nullptr) {
    return {host_.store.get_user_service, host_.store.create_user_service,
            tokens ? tokens : host_.store.create_token_service, encryption_};
  }
  static mcp::AccessToken identity(json::object claims) {
    mcp::AccessToken token;
    token.claims = std::move(claims);
    return token;
  }

  test_support::TestHost host_;
  std::shared_ptr<kivo_core::EncryptionManager> encryption_ =
      std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'e'));
  ScopedEnv key_{"KIVO_API_KEY", host_.caller.api_key.c_str()};
  ScopedEnv domain_{"ALLOWED_EMAIL_DOMAIN", "example.com"};
};

TEST_F(TokenMapperTest, RefusalsComeBeforeAnyHostCall) {
  KivoTokenMapper mapper(host_.cache, services());
  struct Case {
    json::object claims;
    std::string message;
  };
  // The domain cases carry no email_verified claim yet get as far as the domain message, so a
  // missing flag is not treated as false; only an explicit false is refused.
  std::vector<Case> cases = {
      {{}, "Email not found in token claims."},
      {{{"email", ""}}, "Email not found in token claims."},
      {{{"email", "bob@example.com"}, {"email_verified", false}}, "Email not verified."},
      {{{"email", "bob@badexample.com"}}, "Email domain not allowed. Only example.com allowed."},
      {{{"email", "bob@sub.example.com"}}, "Email domain not allowed. Only example.com allowed."},
  };
  for (const Case& c : cases) {
    try {
      mapper.mint_headers(identity(c.claims));
      ADD_FAILURE() << "accepted " << json::serialize(c.claims);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The mapper was built while the key was set, yet it must now report it missing, so the key is
  // read on each call. The identity has no e-mail either, which shows the key is checked before
  // the claims.
  ScopedEnv no_key("KIVO_API_KEY", nullptr);
  // The inner handler checks the text and rethrows, because EXPECT_THROW checks only the type.
  // EXPECT_STREQ is needed here as both sides are C strings; the loop above compares with a
  // std::string.
  EXPECT_THROW(
      {
        try {
          mapper.mint_headers(identity({}));
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "KIVO_API_KEY is not configured");
          throw;
        }
      },
      std::invalid_argument);
}

TEST_F(TokenMapperTest, CreatesTheUserAndCachesItsTokenSealed) {
  KivoTokenMapper mapper(host_.cache, services());
  HeaderMap first = mapper.mint_headers(identity({{"email", "bob@example.com"}}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (std::pair<std::string, std::string>{"X-Api-Key", host_.caller.api_key}));
  EXPECT_EQ(first[1].first, "Authorization");
  ASSERT_TRUE(first[1].second.starts_with("Bearer "));
  // Drops the seven characters of "Bearer " to leave the bare token.
  std::string token = first[1].second.substr(7);

  auto user =
      host_.store.get_user_service->get_user_by_identifier(host_.caller.api_key, "bob@example.com");
  ASSERT_TRUE(user);
  EXPECT_EQ(
      host_.store.verify_token_service->verify_token_and_get_user_id(host_.caller.api_key, token),
      user->id);
  // The cache key is built from the host's user id, not from the e-mail, so the user has to be
  // looked up first.
  std::string key = "google-mapper-cache::" + user->id;
  auto sealed = host_.cache->get(key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find(token), std::string::npos);  // never in the clear
  EXPECT_EQ(encryption_->decrypt(*sealed), token);

  // A cached value that cannot be opened is a miss: a fresh token replaces it.
  host_.cache->set(key, "v1.damaged", 600);
  HeaderMap again =
      mapper.mint_headers(identity({{"email", "bob@example.com"}, {"email_verified", true}}));
  EXPECT_NO_THROW(host_.store.verify_token_service->verify_token_and_get_user_id(
      host_.caller.api_key, again[1].second.substr(7)));
  // The cache must now hold the very token just handed out, sealed again in place of the damaged
  // value.
  EXPECT_EQ(encryption_->decrypt(*host_.cache->get(key)), again[1].second.substr(7));
}

TEST_F(TokenMapperTest, TokensWithoutLifetimeAreNotCached) {
  // The second setting, 0, gives tokens without a lifetime. Minting must still succeed and create
  // the user, but leave no cache entry.
  kivo_core::TokenSettings settings{std::string(32, 't'), 0};
  KivoTokenMapper mapper(host_.cache,
                         services(std::make_shared<kivo_core::CreateTokenService>(settings)));
  EXPECT_NO_THROW(mapper.mint_headers(identity({{"email", "carol@example.com"}})));
  auto user = host_.store.get_user_service->get_user_by_identifier(host_.caller.api_key,
                                                                   "carol@example.com");
  ASSERT_TRUE(user);
  EXPECT_FALSE(host_.cache->get("google-mapper-cache::" + user->id));

  // A null cache is allowed: the mapper then mints without storing anything.
  KivoTokenMapper uncached(nullptr, services());
  EXPECT_NO_THROW(uncached.mint_headers(identity({{"email", "carol@example.com"}})));
}

// The proxy's changes to the library provider.
class KivoProxyTest : public ::testing::Test {
 protected:
  // Every proxy made here shares the fixture's verifier and cache, so services set on verifier_
  // also reach the proxy. The flag decides whether clients may register scopes beyond SCOPES.
  std::shared_ptr<KivoOAuthProxy> make(bool allow_extra) {
    mcp::oauth::OAuthProxyOptions options;
    options.upstream_authorization_endpoint = "https://accounts.example/o/oauth2/v2/auth";
    options.upstream_token_endpoint = "https://oauth2.example/token";
    options.upstream_client_id = "gid";
    options.upstream_client_secret = "gsecret";
    options.base_url = "https://kivo.example";
    options.valid_scopes = SCOPES;
    options.cache = host_.cache;
    return std::make_shared<KivoOAuthProxy>(verifier_, allow_extra, options);
  }
  test_support::TestHost host_;
  std::shared_ptr<handler::mcp::auth::KivoTokenVerifier> verifier_ =
      std::make_shared<handler::mcp::auth::KivoTokenVerifier>(SCOPES);
};

TEST_F(KivoProxyTest, RegistrationAndUpstreamScopes) {
  auto proxy = make(true);
  // With extra scopes allowed the list of valid scopes is unset, which lifts the restriction,
  // while SCOPES remains the default for clients that name none.
  EXPECT_FALSE(proxy->client_registration_options->valid_scopes);
  EXPECT_EQ(proxy->client_registration_options->default_scopes, SCOPES);

  // Registration writes into the object it is given: a client without a scope gets the defaults
  // joined by spaces in SCOPES order, and one that names its own keeps them.
  json::object bare{{"client_id", "c1"}};
  proxy->register_client(bare);
  EXPECT_EQ(bare.at("scope").as_string(),
            "openid https://www.googleapis.com/auth/userinfo.email "
            "https://www.googleapis.com/auth/userinfo.profile");
  json::object own{{"client_id", "c2"}, {"scope", "files.read notes.write"}};
  proxy->register_client(own);
  EXPECT_EQ(own.at("scope").as_string(), "files.read notes.write");

  json::object txn{{"scopes", json::array{"files.read"}}, {"upstream_verifier", "v"}};
  std::string url = proxy->_build_upstream_authorize_url("t1", txn);
  EXPECT_NE(url.find("scope=openid+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"),
            std::string::npos)
      << url;
  EXPECT_EQ(txn.at("scopes"), (json::array{"files.read"}));  // the caller's map is unchanged

  auto plain = make(false);
  EXPECT_EQ(plain->client_registration_options->valid_scopes, SCOPES);
  // Without the extra-scope flag nothing is substituted, and the transaction's own files.read goes
  // upstream.
  EXPECT_NE(plain->_build_upstream_authorize_url("t1", txn).find("scope=files.read"),
            std::string::npos);
  json::object bare2{{"client_id", "c3"}};
  plain->register_client(bare2);
  EXPECT_TRUE(bare2.contains("scope"));
}

TEST_F(KivoProxyTest, HostCredentialsFirstThenOwnTokens) {
  verifier_->set_authentication_schema(std::make_shared<handler::auth::ApiKeyAuthenticationSchema>(
      host_.store.verify_client_service));
  verifier_->set_verify_token_service(host_.store.verify_token_service);
  auto proxy = make(true);
  // Key and token travel in one header as "key:token", and the token is also passed as the bearer
  // value. The record's authenticated_via claim shows that the host accepted them.
  web::Request request = web::make_request(
      "POST", "/mcp", {{"X-Api-Key", host_.caller.api_key + ":" + host_.caller.token}});
  auto record = proxy->verify_token(host_.caller.token, request);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->claims.at("authenticated_via").as_string(), "kivo");
  EXPECT_FALSE(proxy->verify_token("not-ours", web::make_request("POST", "/mcp")));

  auto middleware = proxy->get_middleware();
  ASSERT_FALSE(middleware.empty());
  // The middleware edits the request in place: from "key:tok" it takes the part after the colon
  // and adds it as an Authorization bearer header, for code that looks only there.
  web::Request split = web::make_request("POST", "/mcp", {{"X-Api-Key", "key:tok"}});
  middleware.front()(split);
  EXPECT_EQ(split.header("authorization").value_or(""), "Bearer tok");
}

}  // namespace
