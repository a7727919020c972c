/*
 * Checks that an encrypted value opens again under its own key and is refused when altered, and
 * that the key itself comes from the right place. The first tests work on EncryptionManager alone:
 * they seal text, change the token or the key, and expect the same refusal text each time. The
 * KeyFileTest cases call load_or_create_encryption_key on a temporary directory made for each
 * test, with the log captured in a string stream. There the key is taken from the setting or the
 * key file, or generated, and the callback passed last says whether the store already holds
 * secrets.
 */
#include "platform/kivo_core/encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/kivo_core/config.h"

namespace kivo_core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 64 hex digits give the 32 bytes a key needs; 'a' is itself a valid hex digit.
const std::string HEX_KEY(64, 'a');
// The answer "no secrets stored yet", under which a new key may be generated.
const std::function<bool()> NOTHING_STORED = [] { return false; };

// Turns a refusal into its text, so that a test can compare it. A call that throws nothing gives
// "no error", which matches no expected text, and an exception of another type passes through and
// fails the test.
std::string invalid_argument_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "no error";
}

TEST(EncryptionTest, RoundTrips) {
  const auto manager = EncryptionManager::from_setting(HEX_KEY);
  const std::string megabyte(1 << 20, '\x7f');
  // The empty text, text beyond ASCII, a NUL in the middle and 1,048,576 bytes. The length 10 is
  // spelled out because a string built from the literal alone would end at the NUL, after three
  // characters.
  for (const std::string& text : {std::string(), std::string("ghp_token"), std::string("zażółć 🔑"),
                                  std::string("nul\0inside", 10), megabyte}) {
    const auto token = manager.encrypt(text);
    EXPECT_TRUE(token.starts_with("v1."));
    // The search starts at index 3, behind "v1.", since the dot is not in the alphabet. A '=' is
    // not in it either, so a padded token would fail here.
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
              std::string::npos);
    EXPECT_EQ(manager.decrypt(token), text);
  }
  EXPECT_NE(manager.encrypt("same"), manager.encrypt("same"));  // fresh nonce each time
}

TEST(EncryptionTest, EverySingleCharacterTamperIsRefused) {
  const auto manager = EncryptionManager::from_setting(HEX_KEY);
  const auto token = manager.encrypt("secret value");
  for (std::size_t i = 0; i < token.size(); ++i) {
    for (const char replacement : {'A', 'B', 'g', '-', '_', '=', '+', '.'}) {
      // Writing the character that is already there would leave a valid token, whose decryption
      // rightly succeeds.
      if (token[i] == replacement) continue;
      auto tampered = token;
      tampered[i] = replacement;
      EXPECT_EQ(invalid_argument_of([&] { manager.decrypt(tampered); }), "Invalid encrypted value")
          << "position " << i << " replaced by " << replacement;
    }
  }
}

TEST(EncryptionTest, RefusesGarbageAndOtherKeys) {
  const auto manager = EncryptionManager::from_setting(HEX_KEY);
  const auto other = EncryptionManager::from_setting(std::string(64, 'b'));
  const auto token = manager.encrypt("secret value");
  // In turn: another key, nothing at all, a prefix without a body, a wrong version, no prefix, one
  // character missing, one too many, and two bodies that were never sealed. All get the same text,
  // so the message does not tell which check failed.
  for (const std::string& bad :
       {other.encrypt("secret value"), std::string(), std::string("v1."),
        std::string("v2.") + token.substr(3), token.substr(3), token.substr(0, token.size() - 1),
        token + "A", std::string("v1.") + std::string(40, 'A'), std::string("v1.AAAA")}) {
    EXPECT_EQ(invalid_argument_of([&] { manager.decrypt(bad); }), "Invalid encrypted value") << bad;
  }
}

// One thread decrypting for two keys in turn, refusals between: no call leaves anything behind
// for the next.
TEST(EncryptionTest, DecryptionsInTurnDoNotAffectEachOther) {
  const auto a = EncryptionManager::from_setting(HEX_KEY);
  const auto b = EncryptionManager::from_setting(std::string(64, 'b'));
  const auto of_a = a.encrypt("value of a");
  const auto of_b = b.encrypt(std::string(5000, 'b'));
  auto tampered = of_a;
  // The replacement depends on the character found: 'A' becomes 'B' and anything else becomes 'A',
  // so the token is sure to differ.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // An empty optional means that a refusal is expected. It is distinct from an empty plaintext,
  // which the step with a.encrypt("") expects as a success. The managers are held by reference, so
  // a and b must outlive the table.
  const struct {
    const EncryptionManager& manager;
    std::string token;
    std::optional<std::string> plaintext;
  } steps[] = {
      {a, of_a, "value of a"},           {a, tampered, std::nullopt}, {a, of_a, "value of a"},
      {b, of_b, std::string(5000, 'b')}, {a, of_b, std::nullopt},     {b, of_a, std::nullopt},
      {b, of_b, std::string(5000, 'b')}, {a, a.encrypt(""), ""},      {a, of_a, "value of a"}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    if (step.plaintext) {
      EXPECT_EQ(step.manager.decrypt(step.token), *step.plaintext) << "step " << i;
    } else {
      EXPECT_EQ(invalid_argument_of([&] { step.manager.decrypt(step.token); }),
                "Invalid encrypted value")
          << "step " << i;
    }
  }
}

TEST(EncryptionTest, KeySettingForms) {
  const std::string raw(32, '\x01');
  // Sealed with the key given as raw bytes; each written form below must lead to the same key to
  // open it.
  const auto reference = EncryptionManager(raw).encrypt("x");
  for (const std::string& setting :
       {std::string("0101010101010101010101010101010101010101010101010101010101010101"),
        std::string("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="),
        std::string("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE")}) {
    EXPECT_EQ(EncryptionManager::from_setting(setting).decrypt(reference), "x") << setting;
  }
  // Empty, one digit short, the right length but not hex, base64 of too few bytes, and the length
  // of padded base64 with characters outside its alphabet.
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(64, 'g'),
                                 std::string("AQEB"), std::string(44, '*')}) {
    EXPECT_THROW(EncryptionManager::from_setting(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(EncryptionManager(std::string(31, 'k')), std::invalid_argument);

  const auto generated = EncryptionManager::generate_key_setting();
  EXPECT_NE(generated, EncryptionManager::generate_key_setting());
  const auto manager = EncryptionManager::from_setting(generated);
  EXPECT_EQ(manager.decrypt(manager.encrypt("y")), "y");
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a literal.
    char pattern[] = "/tmp/kivo-key-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // The test reads what is logged under this name. spdlog refuses to register a name twice, so
    // TearDown has to drop it before the next test.
    spdlog::register_logger(std::make_shared<spdlog::logger>("kivo_core.encryption", sink_));
  }
  void TearDown() override {
    spdlog::drop("kivo_core.encryption");
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  // The sink keeps a reference to this stream, so the stream is declared first and destroyed last.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(KeyFileTest, CreatesPrivateFileOnceAndReusesIt) {
  const ConfigService config(std::map<std::string, std::string>{});
  // This directory does not exist yet, so the call has to create it along with the file.
  const auto data_dir = dir_ + "/var";
  const auto first = load_or_create_encryption_key(config, data_dir, NOTHING_STORED);
  const auto path = data_dir + "/encryption.key";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the permission bits: 0600 lets the owner read and write and gives nobody else
  // access.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir), {}), 1);  // no temp left

  std::string setting;
  // Reads one word, so the key comes without a line end and can be looked for in the log text.
  std::ifstream(path) >> setting;
  const auto log = log_.str();
  EXPECT_THAT(log, HasSubstr(path));
  EXPECT_THAT(log, Not(HasSubstr(setting)));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  const auto token = first->encrypt("stored");
  const auto second = load_or_create_encryption_key(config, data_dir, NOTHING_STORED);
  EXPECT_EQ(second->decrypt(token), "stored");
  EXPECT_EQ(log_.str(), log);  // nothing generated
}

TEST_F(KeyFileTest, SettingWinsAndNoFileIsWritten) {
  const ConfigService config(std::map<std::string, std::string>{{"KIVO_ENCRYPTION_KEY", HEX_KEY}});
  const auto manager = load_or_create_encryption_key(config, dir_, NOTHING_STORED);
  EXPECT_EQ(EncryptionManager::from_setting(HEX_KEY).decrypt(manager->encrypt("v")), "v");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/encryption.key"));
}

// Without key file or setting, a store with secrets in it is refused: a new key would never read
// them. The store is asked only when no key is there.
TEST_F(KeyFileTest, MissingKeyOfAStoreWithSecretsIsRefused) {
  const ConfigService none(std::map<std::string, std::string>{});
  int asked = 0;
  // Counts each question and answers yes to it, because the counter is at least 1 after the
  // increment.
  const auto holds_secrets = [&] { return ++asked > 0; };
  try {
    load_or_create_encryption_key(none, dir_, holds_secrets);
    ADD_FAILURE() << "a key was generated";
  } catch (const MissingEncryptionKey& e) {
    EXPECT_THAT(e.what(), HasSubstr(dir_ + "/encryption.key"));
    EXPECT_THAT(e.what(), HasSubstr("KIVO_ENCRYPTION_KEY"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/encryption.key"));
  EXPECT_THAT(log_.str(), Not(HasSubstr("Generated")));

  const ConfigService set(std::map<std::string, std::string>{{"KIVO_ENCRYPTION_KEY", HEX_KEY}});
  load_or_create_encryption_key(set, dir_, holds_secrets);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next call reads it. The line end after the key must be accepted.
  std::ofstream(dir_ + "/encryption.key") << HEX_KEY << "\n";
  load_or_create_encryption_key(none, dir_, holds_secrets);
  // Just the first call had to ask. The second found the setting and the third found the file,
  // although the callback would have answered yes both times.
  EXPECT_EQ(asked, 1);
}

TEST_F(KeyFileTest, CorruptKeyFileIsRefused) {
  std::ofstream(dir_ + "/encryption.key") << "not a key\n";
  EXPECT_THROW(load_or_create_encryption_key(ConfigService(std::map<std::string, std::string>{}),
                                             dir_, NOTHING_STORED),
               std::invalid_argument);
}

}  // namespace
}  // namespace kivo_core
