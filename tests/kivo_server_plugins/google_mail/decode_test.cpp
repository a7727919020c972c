/*
 * Checks the decoding of Gmail message content at two levels: one base64 value at a time, then a
 * whole JSON message walked recursively. A value that cannot be decoded yields no result, and the
 * walk then leaves the original text in place, whereas a non-ASCII character throws and aborts the
 * entire call.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/google_mail/helper/common.h"
#include "tests/support/fake_google/fake_gmail.h"

namespace kivo::google_mail {
namespace {

namespace json = boost::json;
using helper::decode_base64url_lenient;
using helper::decode_email_body;
using kivo::testing::gmail_b64encode;

// An empty optional means undecodable, which differs from the empty string that empty input gives.
// For "-_-_" the digits are 62, 63, 62, 63, whose 24 bits regroup into the bytes fb ff bf.
TEST(GmailDecoding, LenientBase64UrlOfOneValue) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGk", std::nullopt},  // incomplete, unpadded
      {"aA", std::nullopt},   // incomplete, unpadded
      {"aA==", "h"},
      {"aA==trailing", "h"},     // padding ends the data
      {"aA=", std::nullopt},     // not enough padding
      {"a G\nk=", "hi"},         // characters outside the alphabet are skipped
      {"-_-_", "\xfb\xff\xbf"},  // URL-safe digits
      {"+/+/", "\xfb\xff\xbf"},  // and the standard ones
      {"=aGk=", "hi"},           // padding before any digit is ignored
      {"aGVsbG8=!!", "hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64url_lenient(c.in), c.out) << c.in;
  }
  // Unlike the space and newline skipped above, bytes beyond ASCII are an error and not noise.
  EXPECT_THROW(decode_base64url_lenient("aGk\xc3\xa9"), std::invalid_argument);
}

TEST(GmailDecoding, EveryRawAndBodyDataAtAnyDepthIsDecodedOnACopy) {
  // The bytes ff and fe cannot occur in UTF-8, so this content has no valid form as JSON text.
  const std::string pdf = "%PDF-\xff\xfe binary";
  const json::object input = json::parse(R"({
    "id": "m1", "raw": ")" + gmail_b64encode("From: a\r\n\r\nhi é") +
                                         R"(",
    "payload": {"mimeType": "multipart/mixed", "headers": [{"name": "Subject", "value": "aGk="}],
      "body": {"size": 0},
      "parts": [
        {"partId": "0", "body": {"size": 2, "data": ")" +
                                         gmail_b64encode("<p>é</p>") + R"("}},
        {"partId": "1", "body": {"size": 9, "attachmentId": "A1", "data": ")" +
                                         gmail_b64encode(pdf) + R"("}},
        {"partId": "2", "parts": [{"body": {"data": "aGk"}}, {"body": {"data": "aGk="}}]},
        {"partId": "3", "body": {"data": null}}, {"partId": "4", "body": {"data": 7}},
        {"partId": "5", "body": "aGk="}
      ]},
    "nested": [[{"body": {"data": "aGk="}}]],
    "messages": [{"raw": "aGk="}, 5, "aGk="]
  })")
                                 .as_object();
  const json::object before = input;
  const json::object out = decode_email_body(input);
  EXPECT_EQ(input, before);
  EXPECT_EQ(out.at("raw"), "From: a\r\n\r\nhi é");
  const auto& parts = out.at("payload").at("parts").as_array();
  // The declared size stays 2 although the decoded text takes 9 bytes; only the data member is
  // rewritten.
  EXPECT_EQ(parts[0].at("body"), json::parse(R"({"size": 2, "data": "<p>é</p>"})"));
  EXPECT_EQ(parts[1].at("body").at("data"), json::value(gmail_b64encode(pdf)));  // not UTF-8
  EXPECT_EQ(parts[1].at("body").at("attachmentId"), "A1");
  // The unpadded "aGk" stays as it was, and its failure does not stop the sibling after it from
  // being decoded.
  EXPECT_EQ(parts[2].at("parts"),
            json::parse(R"([{"body": {"data": "aGk"}}, {"body": {"data": "hi"}}])"));
  // A null, a number and a body that is itself a string all pass through unchanged without an
  // error.
  EXPECT_EQ(parts[3], before.at("payload").at("parts").at(3));
  EXPECT_EQ(parts[4], before.at("payload").at("parts").at(4));
  EXPECT_EQ(parts[5], before.at("payload").at("parts").at(5));
  // The subject value "aGk=" would decode to "hi", but it sits under neither "raw" nor a body's
  // "data", so it must survive.
  EXPECT_EQ(out.at("payload").at("headers"), before.at("payload").at("headers"));
  EXPECT_EQ(out.at("nested"), before.at("nested"));  // lists in lists are not descended
  // Objects directly inside a list are visited; a bare string there is kept even when it is valid
  // base64.
  EXPECT_EQ(out.at("messages"), json::parse(R"([{"raw": "hi"}, 5, "aGk="])"));
  // Equality of JSON objects ignores member order, so the order is checked separately through the
  // keys.
  std::vector<std::string> keys;
  for (const auto& m : out) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "raw", "payload", "nested", "messages"}));
  EXPECT_EQ(decode_email_body({}), json::object{});
}

// The first part is valid, yet no partly decoded message comes back once the second one throws.
TEST(GmailDecoding, ACharacterOutsideAsciiFailsTheWholeCall) {
  const auto input = json::parse(R"({"payload": {"parts": [{"body": {"data": "aGk="}},
                                     {"body": {"data": "é"}}]}})")
                         .as_object();
  EXPECT_THROW(decode_email_body(input), std::invalid_argument);
}

}  // namespace
}  // namespace kivo::google_mail
