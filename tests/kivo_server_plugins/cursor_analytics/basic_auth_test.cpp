// HTTP Basic credentials made from a Cursor API key.
#include "kivo_server_plugins/auth/basic.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "platform/codec/codec.h"

namespace kivo::auth {
namespace {

TEST(BasicAuthAuthentication, HeaderIsKeyColonInBase64) {
  // The keys cover the empty string, a colon inside the key, two-byte and four-byte UTF-8
  // characters, and spaces.
  for (const std::string key :
       {"", "key_abc123", "a:b", "cl\xc3\xa9", "\xf0\x9f\x94\x91 long key with spaces"}) {
    const BasicAuthAuthentication scheme(key);
    EXPECT_EQ(scheme.get_token(), key);
    EXPECT_EQ(scheme.get_api_key(), key);
    const auto headers = scheme.to_headers();
    ASSERT_EQ(headers.size(), 1u) << key;
    const std::string& value = headers.at("Authorization");
    // Fatal on purpose: "Basic " is six characters, and substr(6) below throws std::out_of_range
    // on a shorter value.
    ASSERT_TRUE(value.starts_with("Basic ")) << value;
    // Decoding gives back the key plus one trailing colon, so "a:b" becomes "a:b:" and the inner
    // colon is not escaped.
    EXPECT_EQ(kivo::codec::base64_decode(value.substr(6), false), key + ":") << key;
    EXPECT_EQ(scheme.authorization(), value) << key;
  }
  // An empty key still sends the colon; a non-ASCII key goes as UTF-8.
  EXPECT_EQ(BasicAuthAuthentication("").to_headers().at("Authorization"), "Basic Og==");
  // The bytes C3 A9 3A are exactly three, so they encode to four characters with no padding,
  // whereas the lone colon above needs "==".
  EXPECT_EQ(BasicAuthAuthentication("\xc3\xa9").to_headers().at("Authorization"), "Basic w6k6");
}

// Shows that to_json takes its "type" value from the virtual type_name, so a subclass changes the
// label without overriding to_json.
struct NamedScheme : BasicAuthAuthentication {
  using BasicAuthAuthentication::BasicAuthAuthentication;
  std::string type_name() const override { return "NamedScheme"; }
};

TEST(BasicAuthAuthentication, JsonForm) {
  // Quote, backslash and newline are escaped, while the slash is written as it is.
  EXPECT_EQ(BasicAuthAuthentication("k\"\\/\n").to_json(),
            R"({"type": "BasicAuthAuthentication", "api_key": "k\"\\/\n"})");
  EXPECT_EQ(BasicAuthAuthentication("cl\xc3\xa9\xf0\x9f\x94\x91").to_json(),
            R"({"type": "BasicAuthAuthentication", "api_key": "cl\u00e9\ud83d\udd11"})");
  EXPECT_EQ(NamedScheme("k").to_json(), R"({"type": "NamedScheme", "api_key": "k"})");

  const BasicAuthAuthentication original("cl\xc3\xa9:x");
  const auto back = BasicAuthAuthentication::from_json(original.to_json());
  EXPECT_EQ(back->api_key, original.api_key);
  EXPECT_EQ(back->to_headers(), original.to_headers());

  // "type" is not read, other members are ignored.
  EXPECT_EQ(BasicAuthAuthentication::from_json(
                R"({"type": "BearerTokenAuthentication", "api_key": "k", "x": 1})")
                ->api_key,
            "k");
  // Valid JSON of the wrong shape gives std::invalid_argument; text that is not JSON gives the
  // parser's boost::system::system_error, which callers must catch separately.
  EXPECT_THROW(BasicAuthAuthentication::from_json("{}"), std::invalid_argument);
  EXPECT_THROW(BasicAuthAuthentication::from_json("[1]"), std::invalid_argument);
  EXPECT_THROW(BasicAuthAuthentication::from_json(R"({"api_key": 5})"), std::invalid_argument);
  EXPECT_THROW(BasicAuthAuthentication::from_json("not json"), boost::system::system_error);

  // The generic reader knows the bearer scheme only.
  try {
    AuthenticationScheme::from_json(original.to_json());
    FAIL() << "accepted a Basic scheme";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown authentication scheme type: BasicAuthAuthentication");
  }
}

}  // namespace
}  // namespace kivo::auth
