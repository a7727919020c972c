#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/host_settings.h"
#include "platform/log/logger.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/codec/codec.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/key_file.h"

namespace kivo_core {

using kivo::codec::base64_decode;
using kivo::codec::base64url_encode;
using kivo::codec::hex_decode;
using kivo::codec::random_bytes;

namespace {

constexpr std::string_view VERSION_PREFIX = "v1.";
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr const char* INVALID_VALUE = "Invalid encrypted value";
constexpr const char* LOGGER_NAME = "kivo_core.encryption";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named(LOGGER_NAME);
  return instance;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path);
  std::ostringstream content;
  if (!(content << in.rdbuf())) throw std::runtime_error("Cannot read " + path.string());
  auto text = content.str();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

EncryptionManager::EncryptionManager(std::string key) : key_(std::move(key)) {
  static std::atomic<std::uint64_t> made{0};
  serial_ = ++made;
  if (key_.size() != KEY_SIZE) throw std::invalid_argument("Encryption key must be 32 bytes");
}

EncryptionManager EncryptionManager::from_setting(std::string_view encoded_key) {
  auto key = encoded_key.size() == 2 * KEY_SIZE ? hex_decode(encoded_key) : std::nullopt;
  if (!key) key = base64_decode(encoded_key, false);
  if (!key || key->size() != KEY_SIZE) {
    throw std::invalid_argument("Encryption key must be 64 hex digits or Base64 of 32 bytes");
  }
  return EncryptionManager(std::move(*key));
}

std::string EncryptionManager::generate_key_setting() {
  return base64url_encode(random_bytes(KEY_SIZE));
}

std::string EncryptionManager::encrypt(std::string_view plaintext) const {
  if (plaintext.size() > INT_MAX - NONCE_SIZE - TAG_SIZE) {
    throw std::invalid_argument("Value too large to encrypt");
  }
  std::string raw = random_bytes(NONCE_SIZE);
  raw.resize(NONCE_SIZE + plaintext.size() + TAG_SIZE);
  unsigned char* nonce = bytes_of(raw);
  unsigned char* out = nonce + NONCE_SIZE;
  const CipherPtr context(EVP_CIPHER_CTX_new());
  int length = 0;
  bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key_),
                                          nonce) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(context.get(), out, &length, bytes_of(plaintext),
                           static_cast<int>(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(context.get(), out + length, &length) == 1 &&
       EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + plaintext.size()) ==
           1;
  if (!ok) throw std::runtime_error("Encryption failed");
  return std::string(VERSION_PREFIX) + base64url_encode(raw);
}

std::string EncryptionManager::decrypt(std::string_view token) const {
  if (!token.starts_with(VERSION_PREFIX)) throw std::invalid_argument(INVALID_VALUE);
  auto raw = base64_decode(token.substr(VERSION_PREFIX.size()), true);
  if (!raw || raw->size() < NONCE_SIZE + TAG_SIZE) throw std::invalid_argument(INVALID_VALUE);
  const std::size_t size = raw->size() - NONCE_SIZE - TAG_SIZE;
  // Nonce and tag aside, the ciphertext is decrypted in place at the front of the buffer.
  unsigned char nonce[NONCE_SIZE];
  unsigned char tag[TAG_SIZE];
  std::memcpy(nonce, raw->data(), NONCE_SIZE);
  std::memcpy(tag, raw->data() + NONCE_SIZE + size, TAG_SIZE);
  std::memmove(raw->data(), raw->data() + NONCE_SIZE, size);
  raw->resize(size);
  // One context per thread, its cipher set once: setting it up again costs allocations. The
  // cipher is fetched once: OpenSSL 3 looks an implicitly named algorithm up again on every call.
  // The key is set up again only when it is another manager's: a new nonce starts a new message.
  thread_local const CipherPtr context = [] {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher) throw std::runtime_error("AES-256-GCM is not available");
    CipherPtr made(EVP_CIPHER_CTX_new());
    if (made && EVP_DecryptInit_ex2(made.get(), cipher, nullptr, nullptr, nullptr) != 1)
      made.reset();
    return made;
  }();
  thread_local std::uint64_t context_key = 0;  // the serial of the key set up, 0: none
  unsigned char* text = bytes_of(*raw);
  int length = 0;
  const bool same_key = context_key == serial_;
  context_key = 0;  // until this set-up worked
  bool ok =
      context && EVP_DecryptInit_ex2(context.get(), nullptr, same_key ? nullptr : bytes_of(key_),
                                     nonce, nullptr) == 1;
  if (ok) context_key = serial_;
  if (ok && size > 0) {
    ok = EVP_DecryptUpdate(context.get(), text, &length, text, static_cast<int>(size)) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) == 1 &&
       EVP_DecryptFinal_ex(context.get(), text + length, &length) == 1;
  if (!ok) {
    OPENSSL_cleanse(raw->data(), raw->size());
    throw std::invalid_argument(INVALID_VALUE);
  }
  return std::move(*raw);
}

std::shared_ptr<EncryptionManager> load_or_create_encryption_key(
    const ConfigService& config, const std::string& data_dir,
    const std::function<bool()>& store_holds_secrets) {
  const auto manager = [](std::string_view setting) {
    return std::make_shared<EncryptionManager>(EncryptionManager::from_setting(setting));
  };
  if (const auto setting = config.get_string(ENCRYPTION_KEY.name)) return manager(*setting);
  const auto path = std::filesystem::path(data_dir) / ENCRYPTION_KEY_FILE;
  if (auto existing = read_key_file(path)) return manager(*existing);
  if (store_holds_secrets())
    throw MissingEncryptionKey(
        "The store holds encrypted integration credentials but their encryption key is missing: "
        "put back " +
        std::filesystem::absolute(path).lexically_normal().string() + " or set " +
        ENCRYPTION_KEY.name + " to the key they were stored with");
  std::filesystem::create_directories(data_dir);
  const auto setting = EncryptionManager::generate_key_setting();
  if (!create_private_file(path, setting + "\n")) return manager(*read_key_file(path));
  logger()->info("Generated a new encryption key file {}", path.string());
  return manager(setting);
}

}  // namespace kivo_core
