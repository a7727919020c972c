/*
 * Pins the exact JSON text and the HTTP header of the bearer token scheme, and how JSON is read
 * back into one. Tokens go out through to_json and return by two paths: the scheme's own
 * from_json, which does not need a type, and the base class's from_json, which picks the scheme by
 * its type field. Both texts are compared literally, so a change in spacing, key order or escaping
 * fails here even where the JSON would mean the same.
 */
#include "kivo_server_plugins/auth/bearer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

using namespace kivo::auth;

TEST(BearerTest, JsonFormRoundTripsEveryToken) {
  const std::string tokens[] = {"",
                                "ghp_abc",
                                "quote\"back\\slash",
                                "caf\xc3\xa9",
                                "emoji \xf0\x9f\x98\x80",
                                "tab\tnew\nline\x01",
                                "del\x7f"};
  for (const auto& t : tokens) {
    SCOPED_TRACE(t);
    BearerTokenAuthentication scheme(t);
    std::string text = scheme.to_json();
    // The loop variable is unsigned because a plain char may be signed: the byte 0xc3 would then
    // be negative and pass the comparison.
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("{\"type\": \"BearerTokenAuthentication\", \"token\": ", 0), 0u) << text;
    EXPECT_EQ(BearerTokenAuthentication::from_json(text)->token, t);
    auto rebuilt =
        std::dynamic_pointer_cast<BearerTokenAuthentication>(AuthenticationScheme::from_json(text));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->get_token(), t);
  }
  // U+00E9 fits one escape. U+1F600 lies above U+FFFF and needs a surrogate pair: 0x1F600 -
  // 0x10000 = 0xF600, whose upper ten bits give d83d and lower ten bits de00.
  EXPECT_EQ(BearerTokenAuthentication("caf\xc3\xa9 \xf0\x9f\x98\x80").to_json(),
            R"({"type": "BearerTokenAuthentication", "token": "caf\u00e9 \ud83d\ude00"})");
}

TEST(BearerTest, Headers) {
  EXPECT_EQ(BearerTokenAuthentication("t0k").to_headers(),
            (std::map<std::string, std::string>{{"Authorization", "Bearer t0k"}}));
  EXPECT_EQ(BearerTokenAuthentication("").to_headers().at("Authorization"), "Bearer ");
  EXPECT_EQ(BearerTokenAuthentication("").to_json(),
            R"({"type": "BearerTokenAuthentication", "token": ""})");
}

TEST(BearerTest, FromJsonDispatch) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: accepted
  };
  // The type is matched with its case, and a missing type reads the same as a null one: both are
  // reported as None. Key order and unknown keys do not matter.
  const Case cases[] = {
      {R"({"token": "t", "type": "BearerTokenAuthentication", "extra": 1})", nullptr},
      {R"({"type": "bearertokenauthentication", "token": "t"})",
       "Unknown authentication scheme type: bearertokenauthentication"},
      {R"({"type": "BasicAuthentication", "username": "u", "password": "p"})",
       "Unknown authentication scheme type: BasicAuthentication"},
      {R"({"token": "t"})", "Unknown authentication scheme type: None"},
      {R"({"type": null, "token": "t"})", "Unknown authentication scheme type: None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (!c.message) {
      EXPECT_EQ(AuthenticationScheme::from_json(c.json)->get_token(), "t");
      continue;
    }
    try {
      AuthenticationScheme::from_json(c.json);
      // Without this line a wrongly accepted text would throw nothing and the case would pass.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(BearerTokenAuthentication::from_json(R"({"token": "t"})")->token, "t");
  EXPECT_ANY_THROW(AuthenticationScheme::from_json("not json"));
  EXPECT_ANY_THROW(AuthenticationScheme::from_json("[1]"));
  EXPECT_ANY_THROW(
      BearerTokenAuthentication::from_json(R"({"type": "BearerTokenAuthentication"})"));
  EXPECT_ANY_THROW(AuthenticationScheme::from_json(R"({"type": "BearerTokenAuthentication"})"));
}
