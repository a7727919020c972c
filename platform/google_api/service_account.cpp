#include "platform/google_api/service_account.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/google_api/oauth.h"

namespace kivo::google_api {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey read_key(std::string_view pem, bool private_key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  Pkey key(private_key ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                       : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  return key;
}

}  // namespace

std::string base64url_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::string base64url_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) throw std::invalid_argument("Invalid base64url text");
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value_of(c);
    if (v < 0) throw std::invalid_argument("Invalid base64url text");
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

ServiceAccountKey ServiceAccountKey::from_json(const boost::json::value& info) {
  if (!info.is_object()) {
    throw std::invalid_argument(
        "Service account info was not in the expected format: not an object.");
  }
  const auto& o = info.as_object();
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  ServiceAccountKey key;
  std::string missing;
  for (const auto& [name, field] :
       {std::pair{"client_email", &key.client_email}, std::pair{"token_uri", &key.token_uri},
        std::pair{"private_key", &key.private_key}}) {
    if (auto value = text(name)) {
      *field = std::move(*value);
    } else {
      missing += missing.empty() ? name : std::string(", ") + name;
    }
  }
  if (!missing.empty()) {
    throw std::invalid_argument(
        "Service account info was not in the expected format, missing fields " + missing + ".");
  }
  key.private_key_id = text("private_key_id");
  return key;
}

std::string sign_rs256(std::string_view private_key_pem, std::string_view data) {
  const Pkey key = read_key(private_key_pem, true);
  if (!key) throw std::invalid_argument("The service account's private key cannot be read");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw std::invalid_argument("The service account's private key is not an RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  std::size_t length = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw std::runtime_error("RS256 signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw std::runtime_error("RS256 signing failed");
  }
  signature.resize(length);
  return signature;
}

bool verify_rs256(std::string_view public_key_pem, std::string_view data,
                  std::string_view signature) {
  const Pkey key = read_key(public_key_pem, false);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

std::string make_service_account_assertion(const ServiceAccountKey& key,
                                           const std::vector<std::string>& scopes,
                                           std::string_view subject, UtcTime now) {
  boost::json::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (key.private_key_id) header["kid"] = *key.private_key_id;
  std::string scope;
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  const auto iat = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  boost::json::object claims{{"iss", key.client_email},
                             {"scope", scope},
                             {"aud", key.token_uri},
                             {"iat", iat},
                             {"exp", iat + ASSERTION_LIFETIME.count()}};
  if (!subject.empty()) claims["sub"] = subject;
  const std::string signing_input = base64url_encode(boost::json::serialize(header)) + "." +
                                    base64url_encode(boost::json::serialize(claims));
  return signing_input + "." + base64url_encode(sign_rs256(key.private_key, signing_input));
}

ServiceAccountTokenSource::ServiceAccountTokenSource(ServiceAccountKey key,
                                                     std::vector<std::string> scopes,
                                                     std::string subject, Endpoints endpoints,
                                                     http::Client& http, Timeouts timeouts)
    : key_(std::move(key)),
      scopes_(std::move(scopes)),
      subject_(std::move(subject)),
      endpoints_(std::move(endpoints)),
      http_(http),
      timeouts_(timeouts) {}

void ServiceAccountTokenSource::fetch_locked() {
  const UtcTime now = utc_now();
  const std::string assertion = make_service_account_assertion(key_, scopes_, subject_, now);
  auto token = jwt_bearer_grant(http_, endpoints_.rewrite(key_.token_uri), assertion, timeouts_);
  token_ = std::move(token.access_token);
  expiry_ = token.expiry;
}

std::string ServiceAccountTokenSource::access_token() {
  std::lock_guard lock(mutex_);
  if (!token_ || (expiry_ && utc_now() + EXPIRY_MARGIN >= *expiry_)) fetch_locked();
  return *token_;
}

bool ServiceAccountTokenSource::refresh(std::string_view rejected) {
  std::lock_guard lock(mutex_);
  if (token_ && *token_ != rejected) return true;
  fetch_locked();
  return true;
}

}  // namespace kivo::google_api
