#pragma once
// Authenticated encryption of text values (AES-256-GCM).
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo_core {

class ConfigService;

class EncryptionManager {
 public:
  // `key` is 32 raw bytes; std::invalid_argument otherwise.
  explicit EncryptionManager(std::string key);
  // Builds a manager from a setting value: 64 hex digits or URL-safe/standard Base64 of 32 bytes.
  static EncryptionManager from_setting(std::string_view encoded_key);
  // A fresh random key in the setting form.
  static std::string generate_key_setting();

  // Text in, printable text out: "v1." and URL-safe Base64 (no padding) of nonce, ciphertext
  // and tag; a fresh random nonce each call.
  std::string encrypt(std::string_view plaintext) const;
  // Inverse of encrypt; std::invalid_argument("Invalid encrypted value") for a value that was
  // tampered with, made with another key or is malformed.
  std::string decrypt(std::string_view token) const;

 private:
  std::string key_;  // immutable
  // Names the key in the threads' decryption contexts, which keep the last one set up.
  std::uint64_t serial_;
};

// The file of the encryption key in the data folder, when KIVO_ENCRYPTION_KEY is not set.
inline constexpr const char* ENCRYPTION_KEY_FILE = "encryption.key";

// The key from the setting KIVO_ENCRYPTION_KEY, else from `<data_dir>/encryption.key`. Without
// either, a fresh key is written there (mode 0600) when `store_holds_secrets()` is false, and
// MissingEncryptionKey is thrown when it is true: a new key would never read what is stored.
std::shared_ptr<EncryptionManager> load_or_create_encryption_key(
    const ConfigService& config, const std::string& data_dir,
    const std::function<bool()>& store_holds_secrets);

// The store holds secrets but neither the key setting nor the key file is there. One line that
// names the file and the setting.
class MissingEncryptionKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kivo_core
