#pragma once
// Host clients (API keys), their users, and the bearer tokens that name a user of a client.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_core {

class ConfigService;
class Database;

struct ClientModel {
  std::string id;
  std::string name;
  bool can_get_integrations = false;
};

struct UserModel {
  std::string id;
  std::string client_id;
  std::string identifier;
};

struct TokenComplete {
  std::string token;
  std::string expires_at;  // local date-time "YYYY-MM-DDTHH:MM:SS"
};

class VerifyTokenService;

// Who a request's caller is: whether its key is a master key, the key's client, the user of its
// token. Made by the first check of a request and kept in its context
// (platform/request/context.h), so that every later check of the same key reads what the first
// one learned and asks the store nothing again. One request uses it at a time.
class Caller {
 public:
  explicit Caller(std::string_view api_key) : api_key_(api_key) {}

  // The current request's caller when it has this key (made at the request's first check);
  // else `local`, made for this call alone.
  static Caller& of(std::string_view api_key, std::optional<Caller>& local);

  const std::string& api_key() const noexcept { return api_key_; }
  // api_key_digest of the key (empty for an empty key), worked out at its first need: a thread
  // hashes a key it saw lately only once.
  const std::string& digest();

  // Whether the key is one of the master keys (exact, case-sensitive); compared once.
  bool is_master();
  // The key's client in `store` (null when the key names none); looked up once.
  const std::shared_ptr<const ClientModel>& client(Database& store);
  // The id of the user `token` names, once the token is found good for this key in the store of
  // `tokens`; UnauthorizedException("Invalid token") otherwise. An accepted token is not checked
  // again: only its time can run out.
  const std::string& user(VerifyTokenService& tokens, std::string_view token);

  // Whether the key check `check` (any object that stands for one) let this key in already; one
  // that did notes it, and asks nothing again for the rest of the request.
  bool passed(const void* check) const noexcept { return check != nullptr && passed_ == check; }
  void note_passed(const void* check) noexcept { passed_ = check; }

  // A token whose form and signature were found good, with its claims.
  struct VerifiedToken {
    std::uint64_t verifier;  // the VerifyTokenService that checked it
    std::string token, user_id, client_id;
    long long expires_at;  // seconds since the epoch
  };
  struct Key {
    std::string text, digest;
  };

 private:
  struct KnownClient {
    const Database* store;
    std::shared_ptr<const ClientModel> client;  // null when the key names none
  };
  struct KnownUser {
    const Database* store;
    std::shared_ptr<const VerifiedToken> token;
  };

  std::string api_key_;
  std::shared_ptr<const Key> key_;  // once the digest was needed
  std::optional<bool> master_;
  std::optional<KnownClient> client_;
  std::optional<KnownUser> user_;  // the last token accepted
  const void* passed_ = nullptr;
};

// The setting's master keys: pieces between commas, trimmed of white space, empty ones dropped.
std::vector<std::string> parse_master_keys(std::string_view setting);
// The master keys of KIVO_WHITELISTED_KEYS, read at every call, shared: split again only when
// the setting's text differs from the last one the calling thread read.
std::shared_ptr<const std::vector<std::string>> master_keys();

// API keys are stored only as SHA-256 hex digests and looked up by digest.
class ClientAwareService {
 public:
  explicit ClientAwareService(std::shared_ptr<Database> db);
  // Looked up once per request: the request's caller keeps the answer.
  std::shared_ptr<const ClientModel> get_client_by_api_key(const std::string& api_key);
  std::shared_ptr<const ClientModel> get_client(Caller& caller);

 private:
  std::shared_ptr<Database> db_;
};

class VerifyClientService {
 public:
  explicit VerifyClientService(std::shared_ptr<Database> db);
  bool is_api_key_valid(std::string_view api_key);  // as get_client_by_api_key

 private:
  std::shared_ptr<Database> db_;
};

class GetUserService {
 public:
  explicit GetUserService(std::shared_ptr<Database> db);
  // The user of the key's client; nothing when the key or the user is unknown.
  std::optional<UserModel> get_user(const std::string& api_key, const std::string& user_id);
  std::optional<UserModel> get_user_by_identifier(const std::string& api_key,
                                                  const std::string& identifier);

 private:
  std::shared_ptr<Database> db_;
};

class CreateUserService {
 public:
  explicit CreateUserService(std::shared_ptr<Database> db);
  // UnauthorizedException("Invalid API key.") for an unknown key; UserAlreadyExistsException
  // when the client has a user with that identifier.
  UserModel create_user(const std::string& api_key, const std::string& identifier);

 private:
  std::shared_ptr<Database> db_;
};

// The file of the token signing key in the data folder, when KIVO_TOKEN_SECRET is not set.
inline constexpr const char* TOKEN_KEY_FILE = "token.key";

// HS256 signing key and token lifetime shared by token creation and verification.
struct TokenSettings {
  std::string secret;  // raw HMAC key bytes
  long long ttl_seconds = 86400;
  // KIVO_TOKEN_SECRET, else `<data_dir>/token.key` (created 0600 on first use);
  // KIVO_TOKEN_TTL_SECONDS.
  static TokenSettings from_config(const ConfigService& config, const std::string& data_dir);
};

class CreateTokenService {
 public:
  explicit CreateTokenService(TokenSettings settings);
  // A signed token with claims sub (user id), cid (client id), iat and exp.
  TokenComplete create_token(const UserModel& user);

 private:
  TokenSettings settings_;  // immutable
};

class VerifyTokenService {
 public:
  VerifyTokenService(std::shared_ptr<Database> db, TokenSettings settings);
  // The token's user id; UnauthorizedException("Invalid token") for a malformed, forged or expired
  // token, or one issued to another client than the key's. A token accepted for the request's
  // caller is not checked again.
  std::string verify_token_and_get_user_id(const std::string& api_key, std::string_view token);
  std::string verify_token_and_get_user_id(Caller& caller, std::string_view token);

 private:
  friend class Caller;  // Caller::user checks its tokens here
  // The token's claims when its form, signature and time are good, from the thread's kept ones
  // when it checked the token lately; UnauthorizedException otherwise.
  std::shared_ptr<const Caller::VerifiedToken> verified(std::string_view token);
  struct Claims {
    std::string_view user_id, client_id;  // in `parts`
    long long expires_at;
  };
  struct TokenParts;  // the decoded header and payload
  // The token's claims when its form, signature and time are good.
  Claims token_claims(std::string_view token, TokenParts& parts) const;
  bool knows_user(const std::string& digest, std::string_view client_id, std::string_view user_id);

  std::shared_ptr<Database> db_;
  TokenSettings settings_;  // immutable
  std::uint64_t serial_;    // names its tokens in the threads' kept ones
};

struct CreatedClient {
  ClientModel client;
  std::string api_key;  // shown once; only its digest is stored
};

// A client or user as `kivo admin` lists it; the store holds no key or token to show.
struct ClientListing {
  ClientModel client;
  long long created_at = 0;  // microseconds since the epoch
};
struct UserListing {
  UserModel user;
  long long created_at = 0;
};

// Operator actions of `kivo admin`.
class AdminService {
 public:
  explicit AdminService(std::shared_ptr<Database> db);
  // A new client with a fresh key "kivo_" + 32 random bytes in URL-safe Base64.
  CreatedClient create_client(const std::string& name, bool can_get_integrations = false);
  // Deletes the key's client with its users and their stored integrations; its key and tokens are
  // refused from the next request of this process on. NotFoundException for an unknown key.
  void remove_client(const std::string& api_key);
  // The same for the client with this id (one whose key is lost).
  void remove_client_by_id(const std::string& client_id);
  // Every client, oldest first.
  std::vector<ClientListing> list_clients();
  // The users of the client with this id, oldest first; NotFoundException for an unknown id.
  std::vector<UserListing> list_users(const std::string& client_id);

 private:
  // Deletes the client whose `column` (a fixed name) holds `value`; NotFoundException(`missing`).
  void remove_client_where(const char* column, const std::string& value, const char* missing);

  std::shared_ptr<Database> db_;
};

// The credential work of this process, counted for tests and benchmarks.
struct CredentialWork {
  std::atomic<std::uint64_t> digests{0};         // API keys hashed
  std::atomic<std::uint64_t> client_lookups{0};  // clients looked up by key (cache or store)
  std::atomic<std::uint64_t> user_lookups{0};    // users of a token looked up (cache or store)
};
CredentialWork& credential_work() noexcept;

// SHA-256 of the key as lower-case hex: the stored form of an API key.
std::string api_key_digest(const std::string& api_key);

// The token of an `Authorization` value "Bearer <token>" with the scheme in any case: what follows
// its one space. Nothing for another scheme or no token.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace kivo_core
