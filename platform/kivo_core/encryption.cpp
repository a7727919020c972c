#include "platform/kivo_core/encryption.h"
#include "platform/log/logger.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/kivo_core/config.h"

namespace kivo_core {
namespace {

constexpr std::string_view kVersionPrefix = "v1.";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kInvalidValue = "Invalid encrypted value";
constexpr const char* kKeySetting = "KIVO_ENCRYPTION_KEY";
constexpr const char* kKeyFileName = "encryption.key";
constexpr const char* kLoggerName = "kivo_core.encryption";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named(kLoggerName);
  return instance;
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("Random generator failed");
  }
  return bytes;
}

std::string encode_base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char byte : bytes) {
    acc = (acc << 8) | byte;
    for (bits += 8; bits >= 6;) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

int sextet(char c, bool url_safe_only) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || (!url_safe_only && c == '+')) return 62;
  if (c == '_' || (!url_safe_only && c == '/')) return 63;
  return -1;
}

// Only the canonical form is accepted (unused trailing bits zero), so each text has one meaning.
// `url_safe_only` refuses the standard alphabet and padding.
std::optional<std::string> decode_base64(std::string_view text, bool url_safe_only) {
  if (!url_safe_only) {
    for (int pad = 0; pad < 2 && text.ends_with('='); ++pad) text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = sextet(c, url_safe_only);
    if (value < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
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

// Writes the key to a private temporary file and links it into place, so the key file appears
// complete and never with wider permissions. False when another process created it first.
bool publish_key_file(const std::filesystem::path& path, const std::string& setting) {
  const auto temp = path.string() + ".tmp." + encode_base64url(random_bytes(6));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + temp);
  const std::string content = setting + "\n";
  const bool written = ::write(fd, content.data(), content.size()) ==
                           static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  const int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
  const int link_errno = written ? errno : write_errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
  if (link_errno == EEXIST) return false;
  throw std::system_error(link_errno, std::generic_category(), "Cannot create " + path.string());
}

}  // namespace

EncryptionManager::EncryptionManager(std::string key) : key_(std::move(key)) {
  if (key_.size() != kKeySize) throw std::invalid_argument("Encryption key must be 32 bytes");
}

EncryptionManager EncryptionManager::from_setting(std::string_view encoded_key) {
  auto key = encoded_key.size() == 2 * kKeySize ? decode_hex(encoded_key) : std::nullopt;
  if (!key) key = decode_base64(encoded_key, false);
  if (!key || key->size() != kKeySize) {
    throw std::invalid_argument(
        "Encryption key must be 64 hex digits or Base64 of 32 bytes");
  }
  return EncryptionManager(std::move(*key));
}

std::string EncryptionManager::generate_key_setting() {
  return encode_base64url(random_bytes(kKeySize));
}

std::string EncryptionManager::encrypt(std::string_view plaintext) const {
  if (plaintext.size() > INT_MAX - kNonceSize - kTagSize) {
    throw std::invalid_argument("Value too large to encrypt");
  }
  std::string raw = random_bytes(kNonceSize);
  raw.resize(kNonceSize + plaintext.size() + kTagSize);
  unsigned char* nonce = bytes_of(raw);
  unsigned char* out = nonce + kNonceSize;
  const CipherPtr context(EVP_CIPHER_CTX_new());
  int length = 0;
  bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                                          bytes_of(key_), nonce) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(context.get(), out, &length, bytes_of(plaintext),
                           static_cast<int>(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(context.get(), out + length, &length) == 1 &&
       EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           out + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("Encryption failed");
  return std::string(kVersionPrefix) + encode_base64url(raw);
}

std::string EncryptionManager::decrypt(std::string_view token) const {
  if (!token.starts_with(kVersionPrefix)) throw std::invalid_argument(kInvalidValue);
  auto raw = decode_base64(token.substr(kVersionPrefix.size()), true);
  if (!raw || raw->size() < kNonceSize + kTagSize) throw std::invalid_argument(kInvalidValue);
  const std::size_t size = raw->size() - kNonceSize - kTagSize;
  unsigned char* nonce = bytes_of(*raw);
  unsigned char* tag = nonce + kNonceSize + size;
  std::string plaintext(size, '\0');
  const CipherPtr context(EVP_CIPHER_CTX_new());
  int length = 0;
  bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                                          bytes_of(key_), nonce) == 1;
  if (ok && size > 0) {
    ok = EVP_DecryptUpdate(context.get(), bytes_of(plaintext), &length, nonce + kNonceSize,
                           static_cast<int>(size)) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
       EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext) + length, &length) == 1;
  if (!ok) throw std::invalid_argument(kInvalidValue);
  return plaintext;
}

std::shared_ptr<EncryptionManager> load_or_create_encryption_key(const ConfigService& config,
                                                                 const std::string& data_dir) {
  if (const auto setting = config.get_string(kKeySetting); setting && !setting->empty()) {
    return std::make_shared<EncryptionManager>(EncryptionManager::from_setting(*setting));
  }
  const auto path = std::filesystem::path(data_dir) / kKeyFileName;
  if (auto existing = read_key_file(path)) {
    return std::make_shared<EncryptionManager>(EncryptionManager::from_setting(*existing));
  }
  std::filesystem::create_directories(data_dir);
  const auto setting = EncryptionManager::generate_key_setting();
  if (!publish_key_file(path, setting)) {
    return std::make_shared<EncryptionManager>(EncryptionManager::from_setting(*read_key_file(path)));
  }
  logger()->info("Generated a new encryption key file {}", path.string());
  return std::make_shared<EncryptionManager>(EncryptionManager::from_setting(setting));
}

}  // namespace kivo_core
