/*
 * Turns a service account's JSON key into access tokens. from_json() extracts the fields,
 * make_service_account_assertion() builds and signs a JWT from them, and ServiceAccountTokenSource
 * trades that JWT for a token through jwt_bearer_grant(). The source caches the token under its
 * mutex and signs a new assertion for each fetch, so no refresh token is involved. Callers get the
 * cached token until it nears expiry or is reported as rejected.
 */
#include "platform/google_api/service_account.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/codec/codec.h"

namespace kivo::google_api {
namespace {

using kivo::codec::base64url_encode;

// RS256 signature (RSASSA-PKCS1-v1_5 with SHA-256) of `data` with a PEM private key.
std::string sign_rs256(std::string_view private_key_pem, std::string_view data) {
  // The BIO reads the caller's buffer in place, so `private_key_pem` has to stay alive until the
  // key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  if (!bio) throw std::bad_alloc();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw std::invalid_argument("The service account's private key cannot be read");
  // An EC key, for example, would parse as well, but its signature would not match the "RS256"
  // announced in the JWT header.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw std::invalid_argument("The service account's private key is not an RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) throw std::bad_alloc();
  // The size is an upper bound, 256 bytes for a 2048-bit key. EVP_DigestSign takes it in `length`
  // and puts the actual size there, to which the string is then cut.
  std::string signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())), '\0');
  std::size_t length = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw std::runtime_error("RS256 signing failed");
  }
  signature.resize(length);
  return signature;
}

}  // namespace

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
  // Each pair ties a member name to the field it fills. The loop runs to its end before throwing,
  // so one error names all gaps: with only client_email present it says "token_uri, private_key".
  // A value that is not a string counts as missing; an empty string does not.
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

std::string make_service_account_assertion(const ServiceAccountKey& key,
                                           const std::vector<std::string>& scopes,
                                           std::string_view subject, UtcTime now) {
  boost::json::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (key.private_key_id) header["kid"] = *key.private_key_id;
  // JWT times are whole seconds here: a clock at 1000.9 gives iat 1000 and exp 4600.
  const auto iat = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  boost::json::object claims{{"iss", key.client_email},
                             {"scope", join_scopes(scopes)},
                             {"aud", key.token_uri},
                             {"iat", iat},
                             {"exp", iat + ASSERTION_LIFETIME.count()}};
  if (!subject.empty()) claims["sub"] = subject;
  // The signature covers exactly these bytes, so the same string is signed and sent; serializing a
  // second time could break the match.
  const std::string signing_input = base64url_encode(boost::json::serialize(header)) + "." +
                                    base64url_encode(boost::json::serialize(claims));
  return signing_input + "." + base64url_encode(sign_rs256(key.private_key, signing_input));
}

ServiceAccountTokenSource::ServiceAccountTokenSource(ServiceAccountKey key,
                                                     std::vector<std::string> scopes,
                                                     std::string subject, Endpoints endpoints,
                                                     http::Client& http)
    : key_(std::move(key)),
      scopes_(std::move(scopes)),
      subject_(std::move(subject)),
      endpoints_(std::move(endpoints)),
      http_(http) {}

// The caller must hold mutex_. If the grant throws, token_ keeps its former value.
void ServiceAccountTokenSource::fetch_locked() {
  const std::string assertion = make_service_account_assertion(key_, scopes_, subject_, utc_now());
  // Only the destination is rewritten; the assertion's aud remains the key's own token_uri.
  token_ = jwt_bearer_grant(http_, endpoints_.rewrite(key_.token_uri), assertion);
}

std::string ServiceAccountTokenSource::access_token() {
  std::lock_guard lock(mutex_);
  // With the 10-second margin, a token expiring at 12:00:00 is replaced from 11:59:50 on, so it is
  // less likely to lapse on the way.
  if (!token_ || (token_->expiry && utc_now() + EXPIRY_MARGIN >= *token_->expiry)) fetch_locked();
  return token_->access_token;
}

bool ServiceAccountTokenSource::refresh(std::string_view rejected) {
  std::lock_guard lock(mutex_);
  // If two requests fail with the same token, the first to get the lock fetches; the second finds
  // a different token and fetches nothing.
  if (!token_ || token_->access_token == rejected) fetch_locked();
  return true;
}

}  // namespace kivo::google_api
