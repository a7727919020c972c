// Clients, users and bearer tokens on a temporary SQLite store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <soci/soci.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <boost/regex.hpp>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/kivo_core/config.h"
#include "platform/kivo_core/credential_cache.h"
#include "platform/kivo_core/database.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/integration.h"
#include "platform/kivo_core/services.h"
#include "platform/kivo_core/users.h"
#include "platform/request/context.h"

namespace kivo_core {
namespace {

// Drives the client, user, token and host-store services against a fresh SQLite file, then the
// credential cache on its own with hand-written reads in place of the store. The store tests
// follow one path: AdminService makes a client and its API key, CreateUserService adds a user
// under that key, CreateTokenService signs a token for the user, and VerifyTokenService turns key
// and token back into the user id. Services built on one Database share its credential cache, so
// the order of look-ups and removals matters: a test warms the cache first, then changes the
// store. SECRET is the signing key wherever a test forges or configures one itself.
const std::string SECRET(32, 's');

// Unpadded URL-safe Base64, written here so that expected values do not come from the code under
// test. Bytes are pushed into acc and taken out six bits at a time from the top; old high bits
// stay in acc but the mask hides them. Eight bytes give 11 characters, a 32-byte MAC gives 43.
std::string b64url(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  // The one to five bytes' worth of rest, 2 or 4 bits, is moved to the top of a last character and
  // filled with zero bits. One input byte 0xff gives 63 and then 48, so "_w".
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// Reverse of b64url, for text that b64url or the token service wrote. It does not validate: a
// character outside the letters, digits and '-' counts as 63, the value of '_'. Left-over bits at
// the end are dropped, so "_w" gives back the single byte 0xff.
std::string b64url_decode(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
                                   : 63;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Splits at each dot and keeps empty parts, so "a.b." gives "a", "b" and "", and an empty string
// gives one empty part. Callers can therefore tell a token's shape from the number of parts.
std::vector<std::string> split_token(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = token.find('.', start);
    // After the last dot, dot is npos and the length becomes a huge number, which substr cuts down
    // to the end of the string.
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Gives a test its own database directory and token settings. Only the secret is set, so the other
// settings keep their defaults, among them the lifetime that TokenRoundTrip checks.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Random bytes in the directory name keep test processes that run side by side out of each
    // other's files. The URL-safe alphabet has no slash, so the name stays one path component.
    unsigned char r[8];
    RAND_bytes(r, sizeof r);
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo_users_" + b64url({reinterpret_cast<char*>(r), sizeof r}));
    // The directory is not created here; opening the database is expected to do that.
    db_ = Database::open("sqlite://" + (dir_ / "kivo.db").string());
    settings_.secret = SECRET;
  }
  void TearDown() override {
    // The fixture lets go of the database before its directory is deleted. Services that a test
    // body made as locals are gone by now, and their shares of the database with them.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
  TokenSettings settings_;
};

TEST_F(UsersTest, ApiKeyIsStoredOnlyAsItsDigest) {
  // The well-known SHA-256 test vector for "abc", in lower-case hex. It pins the digest itself:
  // stored digests of existing clients would no longer match if the function changed.
  EXPECT_EQ(api_key_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  AdminService admin(db_);
  auto created = admin.create_client("acme", true);
  // 43 characters are what 32 bytes take in unpadded Base64: 256 bits divided by 6, rounded up.
  EXPECT_TRUE(boost::regex_match(created.api_key, boost::regex("kivo_[A-Za-z0-9_-]{43}")));
  EXPECT_NE(admin.create_client("other").api_key, created.api_key);

  // Reads the row behind the services' back, to show that the key's digest is stored and that the
  // key itself appears in none of the text columns, not even as part of a longer value.
  db_->with_session([&](soci::session& s) {
    std::string id, name, digest;
    s << "SELECT id, name, api_key_sha256 FROM clients WHERE name = 'acme'", soci::into(id),
        soci::into(name), soci::into(digest);
    EXPECT_EQ(digest, api_key_digest(created.api_key));
    for (const auto& column : {id, name, digest})
      EXPECT_EQ(column.find(created.api_key), std::string::npos);
  });

  ClientAwareService clients(db_);
  auto client = clients.get_client_by_api_key(created.api_key);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->id, created.client.id);
  EXPECT_EQ(client->name, "acme");
  EXPECT_TRUE(client->can_get_integrations);
  EXPECT_FALSE(
      clients.get_client_by_api_key(api_key_digest(created.api_key)));  // the digest is no key

  VerifyClientService verify(db_);
  EXPECT_TRUE(verify.is_api_key_valid(created.api_key));
  // Near misses of a valid key: nothing, the prefix alone, a trailing blank, and the first
  // character cut off. The key has to match exactly, with no trimming.
  for (const std::string& bad :
       std::vector<std::string>{"", "kivo_", created.api_key + " ", created.api_key.substr(1)}) {
    EXPECT_FALSE(verify.is_api_key_valid(bad)) << bad;
  }
}

// An identifier is unique within one client, not across clients, and the API key decides which
// client's users a call can see. Creating under an unknown key throws, whereas looking up under
// one returns nothing.
TEST_F(UsersTest, UsersBelongToTheirClient) {
  AdminService admin(db_);
  auto a = admin.create_client("a");
  auto b = admin.create_client("b");
  CreateUserService create(db_);
  GetUserService get(db_);

  auto user = create.create_user(a.api_key, "ann@example.com");
  EXPECT_EQ(user.client_id, a.client.id);
  EXPECT_THROW(create.create_user(a.api_key, "ann@example.com"), UserAlreadyExistsException);
  EXPECT_EQ(create.create_user(b.api_key, "ann@example.com").client_id, b.client.id);
  try {
    create.create_user("kivo_unknown", "x");
    FAIL() << "unknown key accepted";
  } catch (const UnauthorizedException& e) {
    EXPECT_EQ(e.message(), "Invalid API key.");
  }

  EXPECT_EQ(get.get_user(a.api_key, user.id)->identifier, "ann@example.com");
  EXPECT_EQ(get.get_user_by_identifier(a.api_key, "ann@example.com")->id, user.id);
  EXPECT_FALSE(get.get_user(b.api_key, user.id));  // another client's user
  EXPECT_FALSE(get.get_user_by_identifier(a.api_key, "bob@example.com"));
  EXPECT_FALSE(get.get_user("", user.id));
}

// Follows one token from issue to verification, then takes it apart and recomputes the signature
// with OpenSSL, so that a mistake made alike by the signing and the verifying side would still
// show.
TEST_F(UsersTest, TokenRoundTrip) {
  AdminService admin(db_);
  auto client = admin.create_client("a");
  auto user = CreateUserService(db_).create_user(client.api_key, "ann");
  CreateTokenService issue(settings_);
  VerifyTokenService verify(db_, settings_);

  auto token = issue.create_token(user);
  // Verification takes the API key beside the token, because a token is accepted only for the
  // client it was issued under.
  EXPECT_EQ(verify.verify_token_and_get_user_id(client.api_key, token.token), user.id);

  auto parts = split_token(token.token);
  ASSERT_EQ(parts.size(), 3u);
  // HS256 itself, so that tokens issued by earlier builds still verify.
  const std::string signing_input = parts[0] + "." + parts[1];
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), settings_.secret.data(), static_cast<int>(settings_.secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
       &mac_len);
  EXPECT_EQ(parts[2], b64url({reinterpret_cast<char*>(mac), mac_len}));
  auto claims = boost::json::parse(b64url_decode(parts[1])).as_object();
  EXPECT_EQ(claims.at("sub").as_string(), user.id);
  EXPECT_EQ(claims.at("cid").as_string(), client.client.id);
  // The default lifetime of one day, 24 * 3600 seconds. Taking the difference of the two claims
  // keeps the check independent of the clock.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 86400);

  // expires_at is the exp claim as local date-time text.
  std::time_t exp = static_cast<std::time_t>(claims.at("exp").as_int64());
  std::tm tm{};
  localtime_r(&exp, &tm);
  // The format gives 19 characters, such as 2001-02-03T04:05:06, so 32 leaves room for the
  // terminator.
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_EQ(token.expires_at, expected);
}

// Tokens that differ from a good one in the key, signature, algorithm, expiry or shape. The
// refusals share one exception type and one message, so a caller does not learn which check
// failed.
TEST_F(UsersTest, BadTokensAreRefused) {
  AdminService admin(db_);
  auto client = admin.create_client("a");
  auto other = admin.create_client("b");
  CreateUserService users(db_);
  auto ann = users.create_user(client.api_key, "ann");
  auto bob = users.create_user(client.api_key, "bob");
  auto good = CreateTokenService(settings_).create_token(ann).token;
  auto parts = split_token(good);

  TokenSettings expired_settings = settings_;
  // A negative lifetime puts exp a minute before the time of issue, which gives a correctly signed
  // but expired token without waiting.
  expired_settings.ttl_seconds = -60;
  TokenSettings other_key = settings_;
  other_key.secret = std::string(32, 'x');

  // Swaps the payload but keeps Ann's signature, so the signature no longer covers the text.
  auto with_payload = [&](const std::string& payload) {
    return parts[0] + "." + b64url(payload) + "." + parts[2];
  };
  auto with_header = [&](const std::string& header, const std::string& sig) {
    return b64url(header) + "." + parts[1] + "." + sig;
  };
  // The first character is changed, not the last. The last of 43 characters carries only 4 bits of
  // the MAC, and its two spare bits could change without changing the decoded bytes. The choice
  // between 'A' and 'B' makes sure the new character differs from the old one.
  std::string flipped_sig = parts[2];
  flipped_sig[0] = flipped_sig[0] == 'A' ? 'B' : 'A';
  std::string bob_claims = b64url_decode(parts[1]);
  // Puts Bob's id in the place of Ann's and leaves the rest of the claims alone. Were Ann's id not
  // in the payload, find would return npos and replace would throw, so the case cannot quietly
  // become a no-op.
  bob_claims.replace(bob_claims.find(ann.id), ann.id.size(), bob.id);

  struct Case {
    const char* name;
    std::string api_key;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"another client's key", other.api_key, good},
      {"unknown key", "kivo_nope", good},
      {"payload swapped to another user", client.api_key, with_payload(bob_claims)},
      {"signature changed", client.api_key, parts[0] + "." + parts[1] + "." + flipped_sig},
      {"signature dropped", client.api_key, parts[0] + "." + parts[1] + "."},
      {"alg none", client.api_key, with_header(R"({"alg":"none","typ":"JWT"})", "")},
      {"alg none with signature", client.api_key, with_header(R"({"alg":"none"})", parts[2])},
      {"alg lower case", client.api_key, with_header(R"({"alg":"hs256"})", parts[2])},
      {"alg HS512", client.api_key, with_header(R"({"alg":"HS512"})", parts[2])},
      {"expired", client.api_key, CreateTokenService(expired_settings).create_token(ann).token},
      {"signed with another key", client.api_key,
       CreateTokenService(other_key).create_token(ann).token},
      {"not a token", client.api_key, "abc"},
      {"empty", client.api_key, ""},
      {"four parts", client.api_key, good + ".x"},
      {"padding in signature", client.api_key, good + "="},
  };
  VerifyTokenService verify(db_, settings_);
  for (const auto& c : cases) {
    try {
      // ADD_FAILURE does not stop the test, so the remaining cases still run. An exception of
      // another type is not caught here and fails the test too.
      verify.verify_token_and_get_user_id(c.api_key, c.token);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const UnauthorizedException& e) {
      EXPECT_EQ(e.message(), "Invalid token") << c.name;
    }
  }
}

// Tokens signed with the right key but with odd headers or claims, and long ones: the verdict
// (the user, or refused) of each, also when the same verifier saw the others before.
TEST_F(UsersTest, SignedTokensOfEveryShape) {
  AdminService admin(db_);
  auto client = admin.create_client("a");
  auto ann = CreateUserService(db_).create_user(client.api_key, "ann");
  // Signs whatever text it is given, well formed or not. A token built with it has a valid
  // signature, so its refusal must come from the header or the claims.
  auto hs256 = [](const std::string& secret, const std::string& input) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return b64url({reinterpret_cast<char*>(mac), len});
  };
  auto signed_token = [&](const std::string& header, const std::string& claims) {
    const std::string input = b64url(header) + "." + b64url(claims);
    return input + "." + hs256(SECRET, input);
  };
  // Expiry times as text, an hour ahead and a second behind, ready to be pasted into the claims.
  const std::string later = std::to_string(std::time(nullptr) + 3600);
  const std::string earlier = std::to_string(std::time(nullptr) - 1);
  // Pastes sub and exp in as raw JSON so that a case can choose their type: a string must bring
  // its own quotes, and "7" becomes a number. The argument more goes in after exp, so it has to
  // start with a comma or be empty.
  auto claims_of = [&](const std::string& sub, const std::string& exp, const std::string& more) {
    return R"({"sub":)" + sub + R"(,"cid":")" + client.client.id + R"(","exp":)" + exp + more + "}";
  };
  const std::string sub = "\"" + ann.id + "\"";
  const std::string good_claims = claims_of(sub, later, "");
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // Long enough that a token holding it cannot fit a small fixed buffer; it must be handled like a
  // short one.
  const std::string big(200000, 'x');

  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  // Header members besides alg, blanks between JSON tokens and unknown claims do not matter. The
  // types do: exp must be a whole number, and 18446744073709551615 is 2^64 - 1, which fits an
  // unsigned 64-bit integer but not a signed one. The 100 nested arrays must end in a refusal, not
  // in a parser error that escapes.
  const std::vector<Case> cases = {
      {"plain", signed_token(header, good_claims), true},
      {"header of alg only", signed_token(R"({"alg":"HS256"})", good_claims), true},
      {"blanks in the JSON", signed_token(" { \"alg\" : \"HS256\" } ", " " + good_claims + " "),
       true},
      {"extra claims", signed_token(header, claims_of(sub, later, R"(,"iat":1,"x":[1,{}])")), true},
      {"long claim", signed_token(header, claims_of(sub, later, R"(,"pad":")" + big + "\"")), true},
      {"long header", signed_token(R"({"alg":"HS256","pad":")" + big + "\"}", good_claims), true},
      {"expired a second ago", signed_token(header, claims_of(sub, earlier, "")), false},
      {"exp as text", signed_token(header, claims_of(sub, "\"" + later + "\"", "")), false},
      {"exp with a fraction", signed_token(header, claims_of(sub, later + ".5", "")), false},
      {"exp beyond 64 bits", signed_token(header, claims_of(sub, "18446744073709551615", "")),
       false},
      {"sub empty", signed_token(header, claims_of("\"\"", later, "")), false},
      {"sub a number", signed_token(header, claims_of("7", later, "")), false},
      {"sub of another user", signed_token(header, claims_of("\"nobody\"", later, "")), false},
      {"no cid", signed_token(header, R"({"sub":)" + sub + R"(,"exp":)" + later + "}"), false},
      {"claims not JSON", signed_token(header, "sub=" + ann.id), false},
      {"claims an array", signed_token(header, "[" + good_claims + "]"), false},
      {"claims with trailing text", signed_token(header, good_claims + "x"), false},
      {"header not JSON", signed_token("alg=HS256", good_claims), false},
      {"header an array", signed_token(R"(["alg","HS256"])", good_claims), false},
      {"header without alg", signed_token(R"({"typ":"JWT"})", good_claims), false},
      {"alg not text", signed_token(R"({"alg":256})", good_claims), false},
      {"alg none", signed_token(R"({"alg":"none"})", good_claims), false},
      {"header too deep", signed_token(std::string(100, '[') + std::string(100, ']'), good_claims),
       false},
      {"bad Base64 in the claims",
       [&] {
         auto t = signed_token(header, good_claims);
         const auto dot = t.find('.');
         return t.insert(dot + 1, "*");
       }(),
       false},
      {"padded header",
       [&] {
         // The padding is added before signing, so the signature matches this exact text and the
         // refusal has to come from the '=' itself.
         const std::string input = b64url(header) + "=." + b64url(good_claims);
         return input + "." + hs256(SECRET, input);
       }(),
       false},
      {"empty header",
       [&] {
         // Signed as it stands, with nothing before the first dot; an empty header must be refused
         // although the MAC is right.
         const std::string input = "." + b64url(good_claims);
         return input + "." + hs256(SECRET, input);
       }(),
       false},
      {"empty claims",
       [&] {
         const std::string input = b64url(header) + ".";
         return input + "." + hs256(SECRET, input);
       }(),
       false},
      {"two dots only", "..", false},
      {"long garbage", std::string(300000, 'A') + "." + big + "." + big, false},
  };
  VerifyTokenService verify(db_, settings_);
  // The second round gives the same tokens to the same verifier, which by then may remember the
  // accepted ones. Neither that memory nor the refused tokens seen in between may change a
  // verdict.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      std::string got;
      try {
        got = verify.verify_token_and_get_user_id(client.api_key, c.token);
      } catch (const UnauthorizedException& e) {
        EXPECT_EQ(e.message(), "Invalid token") << c.name;
        got = "refused";
      }
      // An accepted token gives the user id and a refused one the word, so one comparison covers
      // both outcomes and also catches a token accepted for the wrong user.
      EXPECT_EQ(got, c.accepted ? ann.id : "refused") << c.name << ", round " << round;
    }
  }

  // Signing keys of any length, shorter and longer than the hash block, sign HS256 itself.
  for (const std::size_t size : {32, 63, 64, 65, 200}) {
    TokenSettings keyed = settings_;
    keyed.secret = std::string(size, 'k');
    // The last byte differs from the others so that a key cut short is noticed: without it, 65
    // bytes would shrink to 64 times 'k' and give another MAC.
    keyed.secret[size - 1] = 'z';
    const auto token = CreateTokenService(keyed).create_token(ann).token;
    const auto parts = split_token(token);
    EXPECT_EQ(parts[2], hs256(keyed.secret, parts[0] + "." + parts[1])) << size;
    EXPECT_EQ(VerifyTokenService(db_, keyed).verify_token_and_get_user_id(client.api_key, token),
              ann.id)
        << size;
  }
}

// Without a configured secret, a key is made once and kept in the data directory. It must stay the
// same over restarts, or tokens issued earlier would stop verifying.
TEST_F(UsersTest, SigningKeyFromSettingOrPrivateKeyFile) {
  auto data_dir = (dir_ / "data").string();
  ConfigService no_secret(std::map<std::string, std::string>{});
  auto first = TokenSettings::from_config(no_secret, data_dir);
  EXPECT_EQ(first.secret.size(), 32u);
  EXPECT_EQ(first.ttl_seconds, 86400);
  struct stat st {};
  ASSERT_EQ(::stat((std::filesystem::path(data_dir) / "token.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read or write
  // the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TokenSettings::from_config(no_secret, data_dir).secret,
            first.secret);  // reused, not regenerated

  ConfigService with_secret(std::map<std::string, std::string>{{"KIVO_TOKEN_SECRET", SECRET},
                                                               {"KIVO_TOKEN_TTL_SECONDS", "60"}});
  // The same directory already holds a key file, so this also shows that a configured secret wins
  // over the stored one.
  auto configured = TokenSettings::from_config(with_secret, data_dir);
  EXPECT_EQ(configured.secret, SECRET);
  EXPECT_EQ(configured.ttl_seconds, 60);

  // A secret that is too short, a lifetime of zero and a lifetime that is not a number are
  // rejected with an exception instead of being replaced by a default.
  for (const auto& bad :
       std::vector<std::map<std::string, std::string>>{{{"KIVO_TOKEN_SECRET", "short"}},
                                                       {{"KIVO_TOKEN_TTL_SECONDS", "0"}},
                                                       {{"KIVO_TOKEN_TTL_SECONDS", "x"}}}) {
    EXPECT_THROW(TokenSettings::from_config(ConfigService(bad), data_dir), std::invalid_argument);
  }
}

// Opens the store as the host does, with no database setting, and runs the whole path from client
// to verified token on services taken from the bundle. This shows that put_into registers them and
// that they work on the same store with the same signing key.
TEST_F(UsersTest, HostStoreOpensDefaultDatabaseAndFillsABundle) {
  auto data_dir = (dir_ / "host").string();
  ConfigService config(std::map<std::string, std::string>{});
  auto store =
      open_host_store(config, data_dir, std::make_shared<EncryptionManager>(std::string(32, 'k')));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_dir) / "kivo.db"));

  ServiceBundle bundle;
  store.put_into(bundle);
  auto created = bundle.get<AdminService>()->create_client("c");
  EXPECT_TRUE(bundle.get<VerifyClientService>()->is_api_key_valid(created.api_key));
  auto user = bundle.get<CreateUserService>()->create_user(created.api_key, "u");
  auto token = bundle.get<CreateTokenService>()->create_token(user);
  EXPECT_EQ(
      bundle.get<VerifyTokenService>()->verify_token_and_get_user_id(created.api_key, token.token),
      user.id);

  // One value below the range, one above it and one that is no number; a bad pool size stops the
  // opening instead of being clamped.
  for (const char* bad : {"-1", "1025", "many"}) {
    ConfigService pool(std::map<std::string, std::string>{{"KIVO_DATABASE_POOL_SIZE", bad}});
    EXPECT_THROW(
        open_host_store(pool, data_dir, std::make_shared<EncryptionManager>(std::string(32, 'k'))),
        std::invalid_argument)
        << bad;
  }
}

// Through the services of the host bundle, as the request handlers use them.
TEST_F(UsersTest, RemovingAClientTakesEffectForTheNextRequest) {
  auto data_dir = (dir_ / "host").string();
  ConfigService config(std::map<std::string, std::string>{{"KIVO_TOKEN_SECRET", SECRET}});
  auto store =
      open_host_store(config, data_dir, std::make_shared<EncryptionManager>(std::string(32, 'k')));
  ServiceBundle bundle;
  store.put_into(bundle);
  auto admin = bundle.get<AdminService>();
  auto created = admin->create_client("gone");
  auto kept = admin->create_client("kept");
  auto user = bundle.get<CreateUserService>()->create_user(created.api_key, "ann");
  // The same identifier under the other client, so a removal that went by identifier instead of by
  // client would be noticed below.
  auto kept_user = bundle.get<CreateUserService>()->create_user(kept.api_key, "ann");
  auto token = bundle.get<CreateTokenService>()->create_token(user).token;
  auto kept_token = bundle.get<CreateTokenService>()->create_token(kept_user).token;
  bundle.get<ThirdPartyIntegrationService>()->create_integration(
      {std::nullopt, created.client.id, user.id, "sql", "db", "secret", {}});

  auto verify_client = bundle.get<VerifyClientService>();
  auto clients = bundle.get<ClientAwareService>();
  auto tokens = bundle.get<VerifyTokenService>();
  // Warms the look-ups for key, client and token before the removal. Without this, the checks
  // after it would pass even if the removal left cached entries behind.
  for (int i = 0; i < 2; ++i) {  // the second round is answered from the cache
    EXPECT_TRUE(verify_client->is_api_key_valid(created.api_key));
    EXPECT_TRUE(clients->get_client_by_api_key(created.api_key));
    EXPECT_EQ(tokens->verify_token_and_get_user_id(created.api_key, token), user.id);
  }

  // Has to delete the client's users and integrations as well as its row, and drop what the cache
  // holds about them, since the same service objects are asked again right away.
  admin->remove_client(created.api_key);
  EXPECT_FALSE(verify_client->is_api_key_valid(created.api_key));
  EXPECT_FALSE(clients->get_client_by_api_key(created.api_key));
  EXPECT_THROW(tokens->verify_token_and_get_user_id(created.api_key, token), UnauthorizedException);
  EXPECT_FALSE(bundle.get<ThirdPartyIntegrationService>()->has_integration(created.client.id,
                                                                           user.id, "sql"));
  EXPECT_THROW(admin->remove_client(created.api_key), NotFoundException);

  EXPECT_TRUE(verify_client->is_api_key_valid(kept.api_key));  // other clients stay
  EXPECT_EQ(tokens->verify_token_and_get_user_id(kept.api_key, kept_token), kept_user.id);
}

// The client that a request's key names is kept on the request's context, for its access line.
TEST_F(UsersTest, TheClientOfARequestsKeyIsKeptOnItsContext) {
  const auto created = AdminService(db_).create_client("acme");
  ClientAwareService clients(db_);
  const std::pair<std::string, std::string> cases[] = {{created.api_key, created.client.id},
                                                       {"kivo_unknown", ""}};
  for (const auto& [key, client_id] : cases) {
    // A new context for each key, so the id from the known key cannot be left over when the
    // unknown one is tried. The look-up is not handed the context; it finds it through the scope,
    // which is in force until the end of the loop body.
    kivo::request::Context context;
    const kivo::request::Scope scope(&context);
    clients.get_client_by_api_key(key);
    EXPECT_EQ(context.client_id, client_id) << key;
  }
}

// What `kivo admin` lists (ids, names, creation times, in creation order) and a removal by id,
// for a client whose key is lost.
TEST_F(UsersTest, ClientsAndUsersAreListedAndAClientIsRemovedByIdToo) {
  AdminService admin(db_);
  const auto first = admin.create_client("first", true);
  const auto second = admin.create_client("second");
  CreateUserService create(db_);
  const auto ann = create.create_user(first.api_key, "ann@example.com");
  const auto bob = create.create_user(first.api_key, "bob@example.com");
  create.create_user(second.api_key, "cat@example.com");

  const auto clients = admin.list_clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].client.id, first.client.id);
  EXPECT_EQ(clients[0].client.name, "first");
  EXPECT_TRUE(clients[0].client.can_get_integrations);
  EXPECT_EQ(clients[1].client.id, second.client.id);
  EXPECT_FALSE(clients[1].client.can_get_integrations);
  // Strictly increasing for clients, while the users below may share a time stamp. The order of
  // the list is checked by the ids.
  EXPECT_LT(clients[0].created_at, clients[1].created_at);
  // The bound tells the unit: a present-day time in seconds or milliseconds would be far below it.
  EXPECT_GT(clients[0].created_at, 1'600'000'000'000'000LL);  // microseconds since the epoch

  const auto users = admin.list_users(first.client.id);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].user.id, ann.id);
  EXPECT_EQ(users[0].user.identifier, "ann@example.com");
  EXPECT_EQ(users[1].user.id, bob.id);
  EXPECT_EQ(users[1].user.client_id, first.client.id);
  EXPECT_LE(users[0].created_at, users[1].created_at);
  EXPECT_TRUE(admin.list_users(second.client.id).size() == 1);

  // Turns the outcome of a call into text: the exception's message, or "done" when nothing was
  // thrown. The explicit std::string is needed because both returns of the lambda must have the
  // same type.
  const auto refused = [&](const std::function<void()>& action) {
    try {
      action();
    } catch (const NotFoundException& e) {
      return e.message();
    }
    return std::string("done");
  };
  EXPECT_EQ(refused([&] { admin.list_users("no-such-id"); }), "No client has this id");
  // Only the id is used here, never the key. Afterwards the key is invalid, and looking up or
  // removing the client again, by id or by key, reports that it is not found.
  admin.remove_client_by_id(first.client.id);
  EXPECT_FALSE(VerifyClientService(db_).is_api_key_valid(first.api_key));
  ASSERT_EQ(admin.list_clients().size(), 1u);
  EXPECT_EQ(admin.list_clients()[0].client.id, second.client.id);
  EXPECT_EQ(refused([&] { admin.remove_client_by_id(first.client.id); }), "No client has this id");
  EXPECT_EQ(refused([&] { admin.list_users(first.client.id); }), "No client has this id");
  EXPECT_EQ(refused([&] { admin.remove_client(first.api_key); }), "No client has this API key");
}

// Another process (here a second Database on the same file) sees a removal once its cached
// look-ups are older than the time to live; what the store does not know is never cached.
TEST_F(UsersTest, CacheKeepsOnlyFoundRecordsForItsTimeToLive) {
  AdminService admin(db_);
  auto created = admin.create_client("a");
  auto user = CreateUserService(db_).create_user(created.api_key, "ann");
  auto token = CreateTokenService(settings_).create_token(user).token;
  VerifyClientService verify(db_);
  VerifyTokenService tokens(db_, settings_);

  // A key unknown at first is found as soon as the store has it.
  const std::string later = "kivo_later";
  EXPECT_FALSE(verify.is_api_key_valid(later));
  // Written with plain SQL because create_client picks the key itself, while this test needs the
  // very key that was just refused. It also means no service call had a chance to clear the cache
  // in between.
  db_->with_session([&](soci::session& s) {
    const std::string digest = api_key_digest(later);
    s << "INSERT INTO clients (id, name, api_key_sha256, can_get_integrations, created_at)"
         " VALUES ('later', 'later', :d, 0, 0)",
        soci::use(digest);
  });
  EXPECT_TRUE(verify.is_api_key_valid(later));

  // Puts the client and the token's user in the cache of db_; the checks after the removal depend
  // on it.
  EXPECT_TRUE(verify.is_api_key_valid(created.api_key));
  EXPECT_EQ(tokens.verify_token_and_get_user_id(created.api_key, token), user.id);
  // A second Database has a cache of its own, so a removal made through it clears that one and
  // leaves the entries held by db_ in place.
  auto other_process = Database::open("sqlite://" + (dir_ / "kivo.db").string());
  AdminService(other_process).remove_client(created.api_key);
  EXPECT_TRUE(verify.is_api_key_valid(created.api_key)) << "answered from the cache";
  EXPECT_EQ(tokens.verify_token_and_get_user_id(created.api_key, token), user.id);
  // The shorter time applies to entries already held, not just to new ones, so the next look-ups
  // have to go to the store and find the client gone.
  db_->credential_cache().set_ttl(
      std::chrono::milliseconds(0));  // as if the time to live had passed
  EXPECT_FALSE(verify.is_api_key_valid(created.api_key));
  EXPECT_THROW(tokens.verify_token_and_get_user_id(created.api_key, token), UnauthorizedException);
}

// A token accepted before is not signed again, yet refused once its time is up, and only the
// verifier that checked it (its signing key) takes it without checking.
TEST_F(UsersTest, AnAcceptedTokenIsCheckedForItsTimeAndItsVerifier) {
  AdminService admin(db_);
  auto created = admin.create_client("a");
  auto user = CreateUserService(db_).create_user(created.api_key, "ann");
  TokenSettings short_lived = settings_;
  short_lived.ttl_seconds = 1;
  const auto token = CreateTokenService(short_lived).create_token(user).token;
  VerifyTokenService tokens(db_, short_lived);
  EXPECT_EQ(tokens.verify_token_and_get_user_id(created.api_key, token), user.id);

  TokenSettings other_key = short_lived;
  other_key.secret = std::string(32, 'o');
  // This verifier shares the Database, and so the cache in which the token was just accepted. It
  // must still check the signature with its own key and refuse.
  EXPECT_THROW(
      VerifyTokenService(db_, other_key).verify_token_and_get_user_id(created.api_key, token),
      UnauthorizedException);
  // The refusal by the other verifier must not spoil what this one remembers.
  EXPECT_EQ(tokens.verify_token_and_get_user_id(created.api_key, token), user.id);

  // Taken after the token was issued, so it is not earlier than iat. With iat 100 and a lifetime
  // of 1, exp is 101; the loop runs until the clock shows at least 102, past exp whichever way
  // equality is treated. The refusal then shows that a remembered token is still checked for its
  // time.
  const std::time_t issued = std::time(nullptr);
  while (std::time(nullptr) < issued + 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THROW(tokens.verify_token_and_get_user_id(created.api_key, token), UnauthorizedException);
}

// Fills a cache with a limit of 10 far beyond it, then lets a removal happen in the middle of a
// read. A look-up without a read function answers from the cache alone, which is how the test sees
// what was kept.
TEST(CredentialCache, IsBoundedAndDropsReadsThatRacedARemoval) {
  CredentialCache cache(std::chrono::seconds(60), 10);
  const auto client = [](const CredentialCache::Ticket&) -> std::optional<ClientModel> {
    return ClientModel{"id", "name", false};
  };
  const auto found = [](const CredentialCache::Ticket&) { return true; };
  for (int i = 0; i < 100; ++i) {
    cache.client("digest-" + std::to_string(i), client);
    cache.has_user("digest-" + std::to_string(i), "client", "user", found);
    cache.has_integration("client", "user-" + std::to_string(i), "sql", found);
    // The limit holds for each of the three kinds of record, so 3 * 10 in total. It is checked
    // after every step so that an overshoot between two clean-ups would be seen too.
    EXPECT_LE(cache.size(), 30u);
  }
  // The newest entries must survive the dropping of older ones, and an entry answers only for its
  // exact user or integration type.
  EXPECT_TRUE(cache.client("digest-99"));
  EXPECT_TRUE(cache.has_user("digest-99", "client", "user"));
  EXPECT_FALSE(cache.has_user("digest-99", "client", "other"));
  EXPECT_TRUE(cache.has_integration("client", "user-99", "sql"));
  EXPECT_FALSE(cache.has_integration("client", "user-99", "github"));

  // A read that started before a removal may have seen the removed record: it is not kept.
  cache.client("raced", [&](const CredentialCache::Ticket& t) {
    cache.clear();
    return client(t);
  });
  cache.has_integration("client", "raced", "sql", [&](const CredentialCache::Ticket& t) {
    cache.clear();
    return found(t);
  });
  EXPECT_FALSE(cache.client("raced"));
  EXPECT_FALSE(cache.has_integration("client", "raced", "sql"));
  // The clearing emptied what the loop had filled, and neither raced answer was added afterwards.
  EXPECT_EQ(cache.size(), 0u);
}

// Keys past the room a look-up keeps on the stack are kept and told apart as short ones are.
TEST(CredentialCache, LongKeysAreKeptApart) {
  CredentialCache cache(std::chrono::seconds(60));
  // The two other keys are the same letter 301 and 299 times. If long keys were cut to a fixed
  // length, the three would look equal.
  const std::string user(300, 'u');
  cache.has_user("digest", "client", user, [](const CredentialCache::Ticket&) { return true; });
  EXPECT_TRUE(cache.has_user("digest", "client", user));
  EXPECT_FALSE(cache.has_user("digest", "client", user + "u"));
  EXPECT_FALSE(cache.has_user("digest", "client", user.substr(1)));
}

// Runs body(i) in `count` fibers on one loop, all started before any runs.
void in_fibers(int count, const std::function<void(int)>& body) {
  boost::asio::io_context context;
  // The index is copied because the loop moves on before the fibers run. The body can be held by
  // reference, since run does not return until the fibers have finished. They share the calling
  // thread, so the tests count in plain variables without locks.
  for (int i = 0; i < count; ++i) kivo::fiber::start(context, [&body, i] { body(i); });
  context.run();
}

// Callers that miss the same key at once make one store read and share its answer, whatever
// it is; what was not found, and a failed read, are read again by the next caller.
TEST(CredentialCache, CallersMissingAKeyAtOnceShareOneRead) {
  constexpr int CALLERS = 50;
  struct Case {
    std::string name;
    std::optional<ClientModel> found;
    bool fails;
    // Reads expected from a single caller after the first burst: 0 when the answer was kept, 1
    // when there was nothing to keep.
    int reads_after;  // by one more caller once all are done
    // Reads expected from a second burst of 50 callers. A found record needs none. After a failure
    // they share one read again. A key that was lately not found gives 50, one for each caller.
    int reads_by_next_burst;
  };
  const std::vector<Case> cases = {
      {"found", ClientModel{"id", "name", false}, false, 0, 0},
      // Missing lately: read side by side, not one caller after another.
      {"not found", std::nullopt, false, 1, CALLERS},
      {"read failed", std::nullopt, true, 1, 1},
  };
  for (const Case& c : cases) {
    CredentialCache cache(std::chrono::seconds(60));
    int reads = 0;
    auto read = [&](const CredentialCache::Ticket&) -> std::optional<ClientModel> {
      // Counted before the sleep, so a caller that starts a read of its own is seen even while the
      // first read is still under way.
      ++reads;
      kivo::fiber::sleep_for(std::chrono::milliseconds(20));  // the others arrive meanwhile
      if (c.fails) throw std::runtime_error("store down");
      return c.found;
    };
    int found = 0, failed = 0;
    // The first fiber begins the read and sleeps in it; the others then run, miss the same key and
    // wait. One read must serve all 50, and a failed read must throw in each waiting caller, not
    // just in the one that made it.
    in_fibers(CALLERS, [&](int) {
      try {
        if (cache.client("digest", read)) ++found;
      } catch (const std::runtime_error&) {
        ++failed;
      }
    });
    EXPECT_EQ(reads, 1) << c.name;
    EXPECT_EQ(found, c.found ? CALLERS : 0) << c.name;
    EXPECT_EQ(failed, c.fails ? CALLERS : 0) << c.name;
    reads = 0;
    // One more caller, outside any fiber. The failing case throws here again, which is expected;
    // only the number of reads matters.
    try {
      cache.client("digest", read);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(reads, c.reads_after) << c.name;
    reads = 0;
    in_fibers(CALLERS, [&](int) {
      try {
        cache.client("digest", read);
      } catch (const std::runtime_error&) {
      }
    });
    EXPECT_EQ(reads, c.reads_by_next_burst) << c.name;
  }

  // Users and integrations alike.
  CredentialCache cache(std::chrono::seconds(60));
  int reads = 0;
  auto known = [&](const CredentialCache::Ticket&) {
    ++reads;
    kivo::fiber::sleep_for(std::chrono::milliseconds(20));
    return true;
  };
  int found = 0;
  // Odd indexes ask for the user and even ones for the integration, 25 callers each. The two kinds
  // must not be mixed up although client and user have the same names, so there are two reads, one
  // per kind.
  in_fibers(CALLERS, [&](int i) {
    if (i % 2 ? cache.has_user("digest", "client", "user", known)
              : cache.has_integration("client", "user", "sql", known))
      ++found;
  });
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(found, CALLERS);
}

// A caller that comes after a removal does not take the answer of a read begun before it.
TEST(CredentialCache, ReadBegunBeforeARemovalIsNotShared) {
  CredentialCache cache(std::chrono::seconds(60));
  int reads = 0;
  std::vector<std::string> names;
  // Fiber 0 starts its read at once and is busy for 20 ms. Fiber 1 clears the cache after 5 ms,
  // while that read is under way, and then asks for the same key. It has to start a second read,
  // because the first may have seen the state before the removal.
  in_fibers(2, [&](int i) {
    if (i == 1) {
      kivo::fiber::sleep_for(std::chrono::milliseconds(5));
      cache.clear();
    }
    auto client = cache.client("digest", [&](const CredentialCache::Ticket&) {
      const int n = ++reads;
      kivo::fiber::sleep_for(std::chrono::milliseconds(20));
      // The first read to start answers "before", the second "after", so the name tells which read
      // an answer came from.
      return std::optional<ClientModel>(ClientModel{"id", n == 1 ? "before" : "after", false});
    });
    names.push_back(client->name);
  });
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(cache.client("digest"));
  // Only the answer of the read begun after the clearing may be kept, whichever of the two ends
  // last.
  EXPECT_EQ(cache.client("digest")->name, "after");
}

// The scheme is matched without regard to case and must be followed by exactly one blank, not a
// tab; everything after that blank is the token, taken as it is. A header with nothing after the
// blank gives no token rather than an empty one.
TEST(BearerToken, SchemeInAnyCase) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"bEaReR a.b.c", "a.b.c"},
      {"Bearer abc def", "abc def"},
      {"Bearer  abc", " abc"},  // the second blank is part of the token, which verification refuses
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt},
      {" Bearer abc", std::nullopt},
      {"", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Beare abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = bearer_token(c.header);
    // Converted to an optional string so that both sides have the same type and an empty token
    // stays different from none. The quotes in the message make blanks at the ends of the header
    // visible.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.token)
        << "'" << c.header << "'";
  }
}

}  // namespace
}  // namespace kivo_core
