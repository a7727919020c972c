/*
 * Authenticates API keys and signed user tokens, and manages the clients and users behind them. A
 * Caller wraps one key and works out its digest, client, master status and user on demand,
 * remembering each; client and token-user lookups pass through the database's credential cache to
 * prepared statements. One service signs tokens, another checks their shape, algorithm, signature
 * and expiry, and the Caller then checks that the user belongs to the key's client. Digests and
 * accepted tokens are also kept per thread, so a credential seen lately need not be hashed or
 * decoded again.
 */
#include "platform/kivo_core/users.h"

#include "platform/kivo_core/host_settings.h"
#include "platform/log/logger.h"
#include "platform/request/context.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <soci/soci.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "platform/codec/codec.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/credential_cache.h"
#include "platform/kivo_core/database.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/key_file.h"

namespace kivo_core {

using kivo::codec::Alphabet;
using kivo::codec::base64_decode_to;
using kivo::codec::base64_decoded_bound;
using kivo::codec::base64_size;
using kivo::codec::base64_write;
using kivo::codec::base64url_encode;
using kivo::codec::hex_decode;
using kivo::codec::hex_encode;
using kivo::codec::random_bytes;

namespace {

constexpr long long DEFAULT_TOKEN_TTL_SECONDS = 86400;
// The key file holds these as 64 hex digits, which decode to 32 bytes and so just meet the minimum
// below.
constexpr std::size_t TOKEN_KEY_BYTES = 32;
constexpr std::size_t MIN_TOKEN_SECRET_BYTES = 32;  // HS256 wants a key of at least 256 bits
constexpr std::size_t API_KEY_RANDOM_BYTES = 32;
constexpr const char* API_KEY_PREFIX = "kivo_";
// Shared by the checks that refuse a token, so the answer does not tell which of them failed.
constexpr const char* INVALID_TOKEN = "Invalid token";
constexpr const char* INVALID_API_KEY = "Invalid API key.";
constexpr const char* NO_SUCH_CLIENT = "No client has this API key";
constexpr const char* NO_CLIENT_WITH_ID = "No client has this id";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo_core.users");
  return instance;
}

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// A context keyed with `key`; keying fetches the digest, which takes locks and allocates.
MacContext keyed_hmac(const std::string& key) {
  // Fetched once: OpenSSL 3 looks an implicitly named algorithm up again on every call.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // The static keeps a null result as well: after a failed fetch, later calls throw here without
  // trying again.
  if (!mac) throw std::runtime_error("HMAC is not available");
  MacContext ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
  char digest_name[] = "SHA256";
  // OpenSSL takes the digest name as a writable char pointer, hence the local array; the size 0
  // makes it measure the string itself. The parameters are read during EVP_MAC_init, so both may
  // live on the stack.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || !EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                            key.size(), params)) {
    throw std::runtime_error("HMAC failed");
  }
  return ctx;
}

constexpr std::size_t SHA256_BYTES = 32;

// The last key this thread used, keyed once; each signature starts it again with that key (a
// copy of a keyed context costs a dozen allocations).
struct KeyedHmac {
  // The key that `ctx` was set up with. It is compared on each signature, so the two must change
  // together.
  std::string key;
  MacContext ctx{nullptr, EVP_MAC_CTX_free};
  ~KeyedHmac() { OPENSSL_cleanse(key.data(), key.size()); }
};

void hmac_sha256(const std::string& key, std::string_view data,
                 unsigned char (&out)[SHA256_BYTES]) {
  thread_local KeyedHmac keyed;
  // The new context is built before the old key is wiped and replaced. If keying throws, the old
  // key and its context are both still in place and still match.
  if (!keyed.ctx || keyed.key != key) {
    keyed.ctx = keyed_hmac(key);
    OPENSSL_cleanse(keyed.key.data(), keyed.key.size());
    keyed.key = key;
  }
  std::size_t len = 0;
  // A null key restarts the context with the key it already holds, which also discards data from
  // the previous signature. The result must fill `out` exactly.
  if (!EVP_MAC_init(keyed.ctx.get(), nullptr, 0, nullptr) ||
      !EVP_MAC_update(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size()) ||
      !EVP_MAC_final(keyed.ctx.get(), out, &len, sizeof out) || len != sizeof out) {
    // After a failed step the context's state is unknown. Dropping it makes the next call on this
    // thread key a new one, even for the same key.
    keyed.ctx.reset();
    throw std::runtime_error("HMAC failed");
  }
}

// The signature part of a token: the HMAC in URL-safe Base64.
struct Signature {
  // 32 bytes take 43 characters without padding. There is no terminating zero, so the text has to
  // be read through view().
  char text[base64_size(SHA256_BYTES, false)];
  std::string_view view() const { return {text, sizeof text}; }
};

Signature token_signature(const std::string& key, std::string_view signing_input) {
  unsigned char mac[SHA256_BYTES];
  hmac_sha256(key, signing_input, mac);
  Signature signature;
  base64_write(signature.text, {reinterpret_cast<const char*>(mac), sizeof mac}, Alphabet::url_safe,
               false);
  return signature;
}

// A decoded token part with its parsed JSON: on the stack when small, as every real token is.
class TokenPart {
 public:
  // Nothing when the text is no canonical URL-safe Base64 of a JSON object.
  const boost::json::object* parse(std::string_view text) {
    // The bound is an upper limit for the decoded size, and the real length comes back in `size`.
    // default_init skips zeroing bytes that the decoder is about to write; a bound above 512 moves
    // the buffer to the heap.
    bytes_.resize(base64_decoded_bound(text.size()), boost::container::default_init);
    const auto size = base64_decode_to(text, bytes_.data());
    if (!size) return nullptr;
    boost::system::error_code ec;
    // The error code keeps bad JSON from throwing. The tree is allocated from tree_, so the
    // returned pointer is good only while this TokenPart lives and is not parsed into again. Valid
    // JSON that is no object, such as [1], gives null too.
    value_.emplace(boost::json::parse(std::string_view(bytes_.data(), *size), ec, &tree_));
    return ec ? nullptr : value_->if_object();
  }

 private:
  boost::container::small_vector<char, 512> bytes_;
  unsigned char tree_space_[1024];
  // Declared before value_ so that it is destroyed after it: the value's nodes lie in this
  // resource. A tree that outgrows the 1024 bytes continues on the heap.
  boost::json::monotonic_resource tree_{tree_space_, sizeof tree_space_};
  std::optional<boost::json::value> value_;  // held in tree_
};

// Turns the file's hex text back into the raw key. A file that cannot be opened reads as empty
// text and ends in the same error as a malformed one.
std::string read_key_file(const std::filesystem::path& path) {
  struct stat st {};
  // The mask covers the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0. It is
  // only a warning, and the key is still loaded.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    logger()->warn("Token signing key file {} is readable by others", path.string());
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  auto key = hex_decode(text);
  // The minimum applies to the decoded bytes, so the file needs at least 64 hex digits.
  if (!key || key->size() < MIN_TOKEN_SECRET_BYTES) {
    throw std::runtime_error("token signing key file " + path.string() + " is malformed");
  }
  return *key;
}

// Loads the key file, creating it (0600, complete before it becomes visible) when absent.
std::string load_or_create_key_file(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto path = dir / TOKEN_KEY_FILE;
  if (!std::filesystem::exists(path) &&
      create_private_file(path, hex_encode(random_bytes(TOKEN_KEY_BYTES)) + "\n"))
    logger()->info("Generated token signing key at {}", path.string());
  // The key is read back even when it was generated just now, so what this process signs with is
  // what the file holds, and a later start will find the same key.
  return read_key_file(path);
}

// Local time without a zone offset; a four-digit year makes 19 characters, well within the buffer.
std::string local_datetime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The statement is bound to the addresses of these members: a caller fills `digest`, executes, and
// finds the row in `client` and `can`. The object must therefore stay where it was built, and the
// bound members must be declared before `st` so that they exist when it is constructed.
struct ClientByDigest : Database::Prepared {
  std::string digest;
  ClientModel client;
  int can = 0;
  soci::statement st;
  explicit ClientByDigest(soci::session& s)
      : st((s.prepare
                << "SELECT id, name, can_get_integrations FROM clients WHERE api_key_sha256 = :d",
            soci::into(client.id), soci::into(client.name), soci::into(can), soci::use(digest))) {}
};

std::optional<ClientModel> client_by_digest(Database& db, soci::session& s,
                                            const std::string& digest) {
  auto& q = db.prepared<ClientByDigest>(s, "client_by_digest");
  Database::Use use(db, q.st);
  q.digest = digest;
  // execute(true) also fetches the first row into the bound members, so no separate fetch follows.
  q.st.execute(true);
  if (!q.st.got_data()) return std::nullopt;
  // The flag is bound as an int and converted here. The model is returned as a copy because the
  // next lookup with this statement overwrites `q.client`.
  q.client.can_get_integrations = q.can != 0;
  return q.client;
}

// A user of the client with the key digest, by id or by identifier.
struct UserOfClient : Database::Prepared {
  // Bound to `st` by address, as in ClientByDigest. The join ties the user to the client that owns
  // the key digest, so an id or identifier that exists only under another client finds nothing.
  std::string digest, value;
  UserModel user;
  soci::statement st;
  // `column` is one of two fixed names chosen by the callers below, never input.
  UserOfClient(soci::session& s, const std::string& column)
      : st((s.prepare << "SELECT u.id, u.client_id, u.identifier FROM users u JOIN clients c ON "
                         "c.id = u.client_id"
                         " WHERE c.api_key_sha256 = :d AND u." +
                             column + " = :v",
            soci::into(user.id), soci::into(user.client_id), soci::into(user.identifier),
            soci::use(digest), soci::use(value))) {}
};

std::optional<UserModel> find_user(Database& db, const std::string& api_key,
                                   const std::string& column, const std::string& value) {
  if (api_key.empty()) return std::nullopt;
  // Declared outside the read because `digest` is a reference into the Caller, which may be this
  // local one, and the lambda below still uses it.
  std::optional<Caller> local;
  const std::string& digest = Caller::of(api_key, local).digest();
  return db.read([&](soci::session& s) -> std::optional<UserModel> {
    // The column is part of the statement's name, so the two forms, \"user_by_id\" and
    // \"user_by_identifier\", are not mixed up under one prepared statement.
    auto& q = db.prepared<UserOfClient>(s, "user_by_" + column, column);
    Database::Use use(db, q.st);
    q.digest = digest;
    q.value = value;
    q.st.execute(true);
    if (!q.st.got_data()) return std::nullopt;
    return q.user;
  });
}

// Asks whether key digest, client id and user id all belong together. `found` only gives the
// select a place to put its column; the answer is whether a row came back.
struct TokenUser : Database::Prepared {
  std::string digest, client_id, user_id, found;
  soci::statement st;
  explicit TokenUser(soci::session& s)
      : st((s.prepare << "SELECT u.id FROM users u JOIN clients c ON c.id = u.client_id"
                         " WHERE c.api_key_sha256 = :d AND c.id = :c AND u.id = :u",
            soci::into(found), soci::use(digest), soci::use(client_id), soci::use(user_id))) {}
};

// Length of the UTF-8 white-space character at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The caller must pass an `i` below s.size(). Besides the space, single bytes count from tab to
  // carriage return and from 0x1c to 0x1f.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  // substr stops at the end of the text, so a sequence cut off there compares unequal instead of
  // being read past the end.
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  // U+0085, U+00A0
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  // U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
      starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
    return 3;
  // U+2000 to U+200A are encoded as e2 80 80 to e2 80 8a, so the third byte decides; e2 80 8b,
  // U+200B, is not taken as white space.
  if (i + 2 < s.size() && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8a) return 3;
  }
  return 0;
}

// Length of the white-space character that ends at `s[end - 1]`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Tries starts one to three bytes back and accepts one only if its character ends exactly at
  // `end`. For x followed by c2 a0, with end 3, length 1 sees the lone a0 and fails, and length 2
  // sees c2 a0 and returns 2.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

// Returns a view into `s`, which must outlive it. For text that is all white space the first loop
// reaches the end and the result is empty.
std::string_view trim_spaces(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s.substr(0, e), e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Constant-time equality: the time taken does not depend on where the texts differ.
bool same_key(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths have to be
  // settled first.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What a thread worked out lately for a text (a key, a token), looked up by that text: at most
// MAX entries, all dropped when it is full.
template <class V>
class RecentlySeen {
 public:
  static constexpr std::size_t MAX = 128;
  std::shared_ptr<const V> find(std::string_view text) const {
    const auto it = kept_.find(text);
    return it == kept_.end() ? nullptr : it->second;
  }
  std::shared_ptr<const V> keep(std::shared_ptr<const V> value) {
    // The 129th entry empties the map and is then its only one. Callers that still hold a value
    // keep it alive through their shared_ptr.
    if (kept_.size() >= MAX) kept_.clear();
    const std::string_view text = text_of(*value);  // in the value, which the map holds
    // emplace would leave an existing entry in place, and assigning a new value to it would leave
    // its key pointing into the old value's text. Erasing first replaces key and value together.
    kept_.erase(text);
    kept_.emplace(text, value);
    return value;
  }

 private:
  static std::string_view text_of(const Caller::Key& key) { return key.text; }
  static std::string_view text_of(const Caller::VerifiedToken& token) { return token.token; }
  // The keys are views into the values' own text. This holds because the values are const and each
  // entry keeps its value alive.
  std::unordered_map<std::string_view, std::shared_ptr<const V>> kept_;
};

}  // namespace

CredentialWork& credential_work() noexcept {
  // One set of counters for the whole process. They are raised with relaxed atomics, so they count
  // correctly across threads but order no other memory access.
  static CredentialWork work;
  return work;
}

// --- the caller ----------------------------------------------------------------------------

Caller& Caller::of(std::string_view api_key, std::optional<Caller>& local) {
  // Within a request the first key asked about becomes the request's caller, and later questions
  // about the same key reuse what it has worked out. A different key, or code outside a request,
  // gets a Caller in `local`, which must outlive the returned reference.
  kivo::request::Context* context = kivo::request::current();
  if (context == nullptr) return local.emplace(api_key);
  if (!context->caller) context->caller = std::make_shared<Caller>(api_key);
  return context->caller->api_key() == api_key ? *context->caller : local.emplace(api_key);
}

const std::string& Caller::digest() {
  // Looks in this Caller first, then in the thread's recent keys, and hashes only when both miss.
  // Holding the shared_ptr in key_ keeps the returned reference valid when the thread's map is
  // emptied.
  if (!key_) {
    thread_local RecentlySeen<Key> keys;
    key_ = keys.find(api_key_);
    if (!key_) {
      auto key = std::make_shared<Key>();
      key->text = api_key_;
      // An empty key keeps an empty digest and is not hashed.
      if (!api_key_.empty()) key->digest = api_key_digest(key->text);
      key_ = keys.keep(std::move(key));
    }
  }
  return key_->digest;
}

bool Caller::is_master() {
  // The answer is kept for the life of this Caller, so a change of the setting shows only in
  // Callers that have not been asked yet.
  if (!master_) {
    bool found = false;
    // Every master key is compared, so the time taken does not tell which one matched.
    const auto masters = master_keys();
    // same_key stands on the left so that it runs even after a match; with `found` first, the ||
    // would skip the remaining comparisons.
    for (const auto& master : *masters) found = same_key(api_key_, master) || found;
    master_ = found;
  }
  return *master_;
}

const std::shared_ptr<const ClientModel>& Caller::client(Database& store) {
  // The result belongs to one database, so asking with another store looks the client up again. A
  // null client is remembered as well, which spares an unknown key a second lookup on this Caller.
  if (!client_ || client_->store != &store) {
    std::shared_ptr<const ClientModel> client;
    if (!api_key_.empty()) {
      // Counted before the credential cache is asked, so the number includes lookups that the
      // cache answers without a query.
      credential_work().client_lookups.fetch_add(1, std::memory_order_relaxed);
      const std::string& key_digest = digest();
      client = store.credential_cache().client(key_digest, [&](const CredentialCache::Ticket&) {
        return store.read([&](soci::session& s) { return client_by_digest(store, s, key_digest); });
      });
    }
    if (kivo::request::Context* context = kivo::request::current(); context && client)
      context->client_id = client->id;  // for the request's access line
    // Reached only if the lookup did not throw; after a database error the next call tries again.
    client_ = KnownClient{&store, std::move(client)};
  }
  return client_->client;
}

const std::string& Caller::user(VerifyTokenService& tokens, std::string_view token) {
  // The shortcut needs the same database and the very same token text; anything else goes through
  // the full check below.
  if (user_ && user_->store == tokens.db_.get() && user_->token->token == token) {
    // Accepted already: only its time can have run out since.
    if (static_cast<long long>(std::time(nullptr)) >= user_->token->expires_at)
      throw UnauthorizedException(INVALID_TOKEN);
    return user_->token->user_id;
  }
  std::shared_ptr<const VerifiedToken> good = tokens.verified(token);
  // A good signature is not enough: the token's client must be the one that owns this API key, so
  // a token issued for one client is refused with another client's key. An empty key is refused
  // without a lookup.
  if (api_key_.empty() || !tokens.knows_user(digest(), good->client_id, good->user_id))
    throw UnauthorizedException(INVALID_TOKEN);
  // Stored only after both checks have passed. A refused token leaves the previously accepted user
  // in place.
  user_ = KnownUser{tokens.db_.get(), std::move(good)};
  return user_->token->user_id;
}

// --- master keys ---------------------------------------------------------------------------

std::vector<std::string> parse_master_keys(std::string_view setting) {
  // Splits at commas, trims each piece and drops the empty ones: \" a, ,b,\" gives a and b.
  // Duplicates are kept.
  std::vector<std::string> keys;
  std::size_t start = 0;
  // `start` may equal the size after a trailing comma; substr then gives an empty piece, and the
  // loop ends because no further comma is found.
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    std::string_view piece = setting.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view trimmed = trim_spaces(piece);
    if (!trimmed.empty()) keys.emplace_back(trimmed);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

std::shared_ptr<const std::vector<std::string>> master_keys() {
  // Per thread: every request reads the setting, and no lock or shared count is taken for it.
  thread_local std::string last_setting;
  thread_local std::shared_ptr<const std::vector<std::string>> keys;
  static ConfigService& process = *process_settings();
  const std::string_view setting = process.get_view(WHITELISTED_KEYS.name);
  // An empty setting equals the initial `last_setting`, so without the test of `keys` the first
  // call would return null, which is_master dereferences. A changed setting makes a new list, and
  // callers that hold the old one keep it intact.
  if (!keys || setting != last_setting) {
    keys = std::make_shared<const std::vector<std::string>>(parse_master_keys(setting));
    last_setting = setting;
  }
  return keys;
}

// Gives 64 hex digits. Clients are stored and looked up by this text, so another algorithm or
// encoding would make the stored keys unfindable.
std::string api_key_digest(const std::string& api_key) {
  credential_work().digests.fetch_add(1, std::memory_order_relaxed);
  // Fetched once, as HMAC is; one context per thread: a fresh one costs allocations each time.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!sha256) throw std::runtime_error("SHA-256 is not available");
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 EVP_MD_CTX_free);
  unsigned char out[SHA256_BYTES];
  unsigned int len = 0;
  // Initialising restarts the thread's context, so nothing from an earlier digest, even a failed
  // one, enters this one.
  if (!ctx || !EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) ||
      !EVP_DigestUpdate(ctx.get(), api_key.data(), api_key.size()) ||
      !EVP_DigestFinal_ex(ctx.get(), out, &len) || len != sizeof out) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer";
  // The scheme matches in any letter case, and one space plus at least one character must follow:
  // \"Bearer x\" has 8 characters and gives x, while \"Bearer \" has 7 and gives nothing. The
  // result is a view into the header text, and further spaces stay in it.
  if (authorization.size() <= scheme.size() + 1 || authorization[scheme.size()] != ' ' ||
      !std::equal(scheme.begin(), scheme.end(), authorization.begin(),
                  [](char s, char c) { return std::tolower(static_cast<unsigned char>(c)) == s; }))
    return std::nullopt;
  return authorization.substr(scheme.size() + 1);
}

// --- clients -------------------------------------------------------------------------------

ClientAwareService::ClientAwareService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

std::shared_ptr<const ClientModel> ClientAwareService::get_client_by_api_key(
    const std::string& api_key) {
  std::optional<Caller> local;
  return get_client(Caller::of(api_key, local));
}

std::shared_ptr<const ClientModel> ClientAwareService::get_client(Caller& caller) {
  return caller.client(*db_);
}

VerifyClientService::VerifyClientService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

// Valid means that a client is stored under the key's digest; its permission to get integrations
// plays no part.
bool VerifyClientService::is_api_key_valid(std::string_view api_key) {
  std::optional<Caller> local;
  return Caller::of(api_key, local).client(*db_) != nullptr;
}

AdminService::AdminService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

CreatedClient AdminService::create_client(const std::string& name, bool can_get_integrations) {
  if (name.empty()) throw std::invalid_argument("client name must not be empty");
  CreatedClient out;
  out.client = {Database::new_uuid(), name, can_get_integrations};
  // The digest covers the prefix too. The key itself leaves only in the returned value: the row
  // stores its digest and the log line names the client, so it cannot be read back later.
  out.api_key = API_KEY_PREFIX + base64url_encode(random_bytes(API_KEY_RANDOM_BYTES));
  const std::string digest = api_key_digest(out.api_key);
  const int can = can_get_integrations ? 1 : 0;
  const long long created_at = Database::now_micros();
  db_->with_session([&](soci::session& s) {
    s << "INSERT INTO clients (id, name, api_key_sha256, can_get_integrations, created_at)"
         " VALUES (:id, :n, :d, :g, :t)",
        soci::use(out.client.id), soci::use(name), soci::use(digest), soci::use(can),
        soci::use(created_at);
  });
  logger()->info("Created client {} ({})", out.client.id, name);
  return out;
}

void AdminService::remove_client(const std::string& api_key) {
  // No digest is worked out for an empty key; it is reported like an unknown one.
  if (api_key.empty()) throw NotFoundException(NO_SUCH_CLIENT);
  remove_client_where("api_key_sha256", api_key_digest(api_key), NO_SUCH_CLIENT);
}

void AdminService::remove_client_by_id(const std::string& client_id) {
  remove_client_where("id", client_id, NO_CLIENT_WITH_ID);
}

std::vector<ClientListing> AdminService::list_clients() {
  return db_->read([&](soci::session& s) {
    std::vector<ClientListing> out;
    ClientListing row;
    int can = 0;
    // The row's fields are bound once and each fetch overwrites them, so push_back has to copy.
    // Ordering by id as well gives clients with the same creation time a fixed order.
    soci::statement st = (s.prepare << "SELECT id, name, can_get_integrations, created_at FROM "
                                       "clients ORDER BY created_at, id",
                          soci::into(row.client.id), soci::into(row.client.name), soci::into(can),
                          soci::into(row.created_at));
    st.execute();
    while (st.fetch()) {
      row.client.can_get_integrations = can != 0;
      out.push_back(row);
    }
    return out;
  });
}

std::vector<UserListing> AdminService::list_users(const std::string& client_id) {
  return db_->read([&](soci::session& s) {
    std::string found;
    // Looking for the client first tells an unknown id, which throws, from a client without users,
    // which gives an empty list.
    s << "SELECT id FROM clients WHERE id = :c", soci::into(found), soci::use(client_id);
    if (!s.got_data()) throw NotFoundException(NO_CLIENT_WITH_ID);
    std::vector<UserListing> out;
    UserListing row;
    soci::statement st =
        (s.prepare << "SELECT id, client_id, identifier, created_at FROM users "
                      "WHERE client_id = :c ORDER BY created_at, id",
         soci::into(row.user.id), soci::into(row.user.client_id), soci::into(row.user.identifier),
         soci::into(row.created_at), soci::use(client_id));
    st.execute();
    while (st.fetch()) out.push_back(row);
    return out;
  });
}

// `column` is pasted into the SQL, as a column name cannot be bound; the two callers pass fixed
// names. `value` is bound.
void AdminService::remove_client_where(const char* column, const std::string& value,
                                       const char* missing) {
  const std::string client_id = db_->transaction([&](soci::session& s) {
    std::string id;
    s << std::string("SELECT id FROM clients WHERE ") + column + " = :v", soci::into(id),
        soci::use(value);
    // Thrown before the first delete, so an unknown client changes nothing.
    if (!s.got_data()) throw NotFoundException(missing);
    // Rows that carry the client's id go before the client's own row, and the lookup and the three
    // deletes share one transaction.
    s << "DELETE FROM integrations WHERE client_id = :c", soci::use(id);
    s << "DELETE FROM users WHERE client_id = :c", soci::use(id);
    s << "DELETE FROM clients WHERE id = :c", soci::use(id);
    return id;
  });
  logger()->info("Removed client {} with its users and integrations", client_id);
}

// --- users ---------------------------------------------------------------------------------

GetUserService::GetUserService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

std::optional<UserModel> GetUserService::get_user(const std::string& api_key,
                                                  const std::string& user_id) {
  return find_user(*db_, api_key, "id", user_id);
}

std::optional<UserModel> GetUserService::get_user_by_identifier(const std::string& api_key,
                                                                const std::string& identifier) {
  return find_user(*db_, api_key, "identifier", identifier);
}

CreateUserService::CreateUserService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

UserModel CreateUserService::create_user(const std::string& api_key,
                                         const std::string& identifier) {
  if (identifier.empty()) throw std::invalid_argument("user identifier must not be empty");
  // A Caller of its own, not Caller::of, so what the request has already remembered about this key
  // is not used here. `client` below refers into it, so it has to live until the user is written.
  Caller caller(api_key);
  const auto& client = caller.client(*db_);
  if (!client) throw UnauthorizedException(INVALID_API_KEY);
  UserModel user{Database::new_uuid(), client->id, identifier};
  const long long created_at = Database::now_micros();
  try {
    db_->with_session([&](soci::session& s) {
      s << "INSERT INTO users (id, client_id, identifier, created_at) VALUES (:id, :c, :i, :t)",
          soci::use(user.id), soci::use(user.client_id), soci::use(user.identifier),
          soci::use(created_at);
    });
  } catch (const std::exception& e) {
    // There is no query for an existing user beforehand: the insert itself decides, so of two
    // simultaneous calls the loser is told by the unique violation. Other errors pass on
    // unchanged.
    if (Database::is_unique_violation(e)) throw UserAlreadyExistsException("User already exists");
    throw;
  }
  logger()->info("Created user {} of client {}", user.id, user.client_id);
  return user;
}

// --- tokens --------------------------------------------------------------------------------

TokenSettings TokenSettings::from_config(const ConfigService& config, const std::string& data_dir) {
  TokenSettings s;
  s.ttl_seconds = config.get_int(TOKEN_TTL_SECONDS.name, DEFAULT_TOKEN_TTL_SECONDS);
  if (s.ttl_seconds <= 0) throw std::invalid_argument("KIVO_TOKEN_TTL_SECONDS must be positive");
  // A configured secret takes precedence, and the key file is then neither read nor created. Its
  // characters are the key as they stand, whereas the file's text is decoded from hex.
  if (auto secret = config.get_string(TOKEN_SECRET.name)) {
    if (secret->size() < MIN_TOKEN_SECRET_BYTES) {
      throw std::invalid_argument("KIVO_TOKEN_SECRET must be at least 32 characters");
    }
    s.secret = *secret;
  } else {
    s.secret = load_or_create_key_file(data_dir);
  }
  return s;
}

CreateTokenService::CreateTokenService(TokenSettings settings) : settings_(std::move(settings)) {
  if (settings_.secret.empty()) throw std::invalid_argument("token signing key must not be empty");
}

TokenComplete CreateTokenService::create_token(const UserModel& user) {
  // Verification refuses an empty user id, and no stored user could match an empty client id, so
  // such a token is not issued at all.
  if (user.id.empty() || user.client_id.empty())
    throw std::invalid_argument("token needs a user of a client");
  const auto iat = static_cast<long long>(std::time(nullptr));
  // With the default of 86400 seconds, a token issued at second 1000 expires at second 87400.
  const long long exp = iat + settings_.ttl_seconds;
  boost::json::object claims;
  claims["sub"] = user.id;
  claims["cid"] = user.client_id;
  claims["iat"] = iat;
  claims["exp"] = exp;
  // The signature covers the encoded header, the dot and the encoded claims exactly as sent.
  // Verification signs the received text again, so the order of the JSON members does not matter.
  std::string signing_input = base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              base64url_encode(boost::json::serialize(claims));
  std::string token =
      signing_input + "." + std::string(token_signature(settings_.secret, signing_input).view());
  // The token carries its expiry in seconds since the epoch; the text returned beside it is the
  // same moment in local time.
  return {std::move(token), local_datetime(static_cast<std::time_t>(exp))};
}

VerifyTokenService::VerifyTokenService(std::shared_ptr<Database> db, TokenSettings settings)
    : db_(std::move(db)), settings_(std::move(settings)) {
  // Gives each service in the process its own number, starting at 1. verified() uses it to tell
  // apart tokens accepted by services that may have different secrets.
  static std::atomic<std::uint64_t> services{0};
  serial_ = ++services;
  if (settings_.secret.empty()) throw std::invalid_argument("token signing key must not be empty");
}

struct VerifyTokenService::TokenParts {
  // The parsed JSON belongs to the caller of token_claims, so the claims may refer to text inside
  // it; verified() copies them into strings before its parts go out of scope.
  TokenPart header, payload;
};

VerifyTokenService::Claims VerifyTokenService::token_claims(std::string_view token,
                                                            TokenParts& parts) const {
  // Exactly two dots are required: \"a.b.c\" gives 1 and 3, while \"a.b\" and \"a.b.c.d\" are
  // refused. Without a first dot, `second` takes its npos and fails the same test.
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    throw UnauthorizedException(INVALID_TOKEN);
  }
  const auto* header = parts.header.parse(token.substr(0, first));
  if (!header) throw UnauthorizedException(INVALID_TOKEN);
  // Only HS256 is accepted, whatever the header asks for, so a token cannot choose its own way of
  // being checked.
  const auto* alg = header->if_contains("alg");
  if (!alg || !alg->is_string() || alg->get_string() != "HS256")
    throw UnauthorizedException(INVALID_TOKEN);

  const std::string_view given = token.substr(second + 1);
  const Signature expected = token_signature(settings_.secret, token.substr(0, second));
  // Both sides are compared in encoded form. The lengths must agree first, because CRYPTO_memcmp
  // reads the same count from each.
  if (given.size() != expected.view().size() ||
      CRYPTO_memcmp(given.data(), expected.text, given.size()) != 0) {
    throw UnauthorizedException(INVALID_TOKEN);
  }

  // The payload is decoded only after the signature has matched, so claims from an unsigned token
  // are not parsed. For \"a.b.c\" this takes one character from position 2.
  const auto* claims = parts.payload.parse(token.substr(first + 1, second - first - 1));
  if (!claims) throw UnauthorizedException(INVALID_TOKEN);
  const auto* sub = claims->if_contains("sub");
  const auto* cid = claims->if_contains("cid");
  const auto* exp = claims->if_contains("exp");
  // The expiry must be an integer that fits int64; a fraction, a string or a larger number is
  // refused.
  if (!sub || !sub->is_string() || sub->get_string().empty() || !cid || !cid->is_string() || !exp ||
      !exp->is_int64()) {
    throw UnauthorizedException(INVALID_TOKEN);
  }
  // There is no leeway: a token whose expiry is second 1000 is refused from second 1000 on.
  if (static_cast<long long>(std::time(nullptr)) >= exp->get_int64())
    throw UnauthorizedException(INVALID_TOKEN);
  return {sub->get_string(), cid->get_string(), exp->get_int64()};
}

bool VerifyTokenService::knows_user(const std::string& digest, std::string_view client_id,
                                    std::string_view user_id) {
  // Counts questions, not queries: it is raised before the cache gets the chance to answer.
  credential_work().user_lookups.fetch_add(1, std::memory_order_relaxed);
  auto read = [&](const CredentialCache::Ticket&) {
    return db_->read([&](soci::session& s) {
      auto& q = db_->prepared<TokenUser>(s, "token_user");
      Database::Use use(*db_, q.st);
      q.digest = digest;
      q.client_id = client_id;
      q.user_id = user_id;
      q.st.execute(true);
      return q.st.got_data();
    });
  };
  // By reference: the std::function holds a pointer to the read, and no block of its own.
  return db_->credential_cache().has_user(digest, client_id, user_id, std::ref(read));
}

std::shared_ptr<const Caller::VerifiedToken> VerifyTokenService::verified(std::string_view token) {
  // A token this thread found good lately is not decoded and signed again: only its time (and,
  // by the caller, its user) is checked once more.
  thread_local RecentlySeen<Caller::VerifiedToken> verified;
  std::shared_ptr<const Caller::VerifiedToken> good = verified.find(token);
  // A token kept by another service was checked with that service's settings, so it goes through
  // the full check here, and keep() then replaces the old entry.
  if (good && good->verifier != serial_) good = nullptr;
  if (good) {
    if (static_cast<long long>(std::time(nullptr)) >= good->expires_at)
      throw UnauthorizedException(INVALID_TOKEN);
    return good;
  }
  TokenParts parts;
  // A refused token throws here and is not kept, so it is checked in full each time it comes back.
  const Claims claims = token_claims(token, parts);
  return verified.keep(std::make_shared<const Caller::VerifiedToken>(
      Caller::VerifiedToken{serial_, std::string(token), std::string(claims.user_id),
                            std::string(claims.client_id), claims.expires_at}));
}

std::string VerifyTokenService::verify_token_and_get_user_id(const std::string& api_key,
                                                             std::string_view token) {
  std::optional<Caller> local;
  // The result is copied on return, because user() gives a reference into a Caller that may be
  // `local` and end with this function.
  return Caller::of(api_key, local).user(*this, token);
}

std::string VerifyTokenService::verify_token_and_get_user_id(Caller& caller,
                                                             std::string_view token) {
  // A Caller passed in again with the same token answers from its remembered user, apart from the
  // expiry check.
  return caller.user(*this, token);
}

}  // namespace kivo_core
