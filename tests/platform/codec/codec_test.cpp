/*
 * Tests the text codecs: Base64 in its standard, URL-safe and lenient forms, Basic authorization,
 * hex, percent and form encoding, ASCII case and trimming, and random bytes. Most tests walk a
 * table of inputs with their exact outputs, and the encoders are also checked by decoding their
 * output again. The strict and the lenient Base64 decoder have separate tables because they
 * disagree on purpose: text with stray characters or unused bits set is refused by one and read by
 * the other.
 */
#include "platform/codec/codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>

namespace kivo::codec {
namespace {

// The counter is an int because a char could not reach 256 and the loop would not end.
std::string all_bytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// RFC 4648 section 10, and the bytes where the two alphabets differ.
TEST(CodecTest, Base64KnownVectors) {
  // The bytes are a std::string because one case starts with a NUL, where a plain C string would
  // end.
  const struct {
    std::string bytes;
    const char *standard, *url_unpadded;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"},
               {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
               {"\xfb\xff\xbf", "+/+/", "-_-_"},
               {"\xfb\xff", "+/8=", "-_8"},
               {std::string("\0\xff", 2), "AP8=", "AP8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(base64url_encode(c.bytes), c.url_unpadded) << c.standard;
    // The padded URL-safe text is not listed in the table; it is the standard text with its two
    // differing characters swapped.
    std::string url_padded = c.standard;
    std::replace(url_padded.begin(), url_padded.end(), '+', '-');
    std::replace(url_padded.begin(), url_padded.end(), '/', '_');
    EXPECT_EQ(base64url_encode(c.bytes, true), url_padded) << c.standard;
    EXPECT_EQ(base64_decode(c.url_unpadded), c.bytes) << c.standard;
    EXPECT_EQ(base64_decode(c.standard, false), c.bytes) << c.standard;
  }
}

// Every length and offset through the six-byte steps and the tail, against OpenSSL's encoder.
TEST(CodecTest, Base64MatchesOpenSslAtEveryLength) {
  const std::string bytes = all_bytes() + all_bytes();
  for (std::size_t start = 0; start < 8; ++start) {
    // Lengths go up one by one to 40, then by 37 (77, 114 and so on). As 37 is one more than a
    // multiple of six, the long pieces still pass through every remainder of a six-byte step.
    for (std::size_t n = 0; start + n <= bytes.size(); n += n < 40 ? 1 : 37) {
      const std::string_view piece = std::string_view(bytes).substr(start, n);
      // EVP_EncodeBlock writes a NUL after the text, hence the extra byte; its return value leaves
      // the NUL out, so the resize cuts it off again.
      std::string expected(base64_size(n) + 1, '\0');
      expected.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                      reinterpret_cast<const unsigned char*>(piece.data()),
                                      static_cast<int>(n)));
      ASSERT_EQ(base64_encode(piece), expected) << start << " " << n;
      const std::string url = base64url_encode(piece);
      ASSERT_EQ(url.size(), base64_size(n, false)) << n;
      ASSERT_EQ(base64_decode(url), std::string(piece)) << n;
      ASSERT_EQ(base64_decode(expected, false), std::string(piece)) << n;
    }
  }
}

// Only the canonical text of each value decodes; each alphabet refuses the other's characters and
// any other byte.
TEST(CodecTest, Base64DecodeRefusals) {
  // The first result is for the URL-safe alphabet without padding, the second for the decoder that
  // takes both alphabets and padding. YQ is "a" because Q is 16, whose low four bits are zero; R
  // is 17 and leaves a bit that belongs to no byte.
  const struct {
    const char* text;
    std::optional<std::string> url_safe, any;
  } cases[] = {{"-_-_", "\xfb\xff\xbf", "\xfb\xff\xbf"},
               {"+/+/", std::nullopt, "\xfb\xff\xbf"},
               {"YQ==", std::nullopt, "a"},
               {"YQ", "a", "a"},
               {"YR", std::nullopt, std::nullopt},     // unused bits set
               {"YR==", std::nullopt, std::nullopt},   // the same, padded
               {"Zm9vY", std::nullopt, std::nullopt},  // a lone character in the last group
               {"YQ===", std::nullopt, std::nullopt},
               {"Y\xc3Q", std::nullopt, std::nullopt},
               {"Y Q", std::nullopt, std::nullopt},
               {"Y\nQ", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text, true), c.url_safe) << c.text;
    EXPECT_EQ(base64_decode(c.text, false), c.any) << c.text;
  }
  // Room for eight characters covers the seven-character texts below.
  char out[base64_decoded_bound(8)];
  EXPECT_EQ(base64_decode_to("Zm9vYmE", out), 5u);
  EXPECT_EQ(std::string_view(out, 5), "fooba");
  // E is 4 and F is 5: the last character of this group has two spare bits, and F sets one of
  // them.
  EXPECT_EQ(base64_decode_to("Zm9vYmF", out), std::nullopt);
}

TEST(CodecTest, Base64Digits) {
  // A digit is its six-bit value, so z is 26 + 25 = 51 and 9 is 52 + 9 = 61. Padding is no digit
  // and gives -1 like any foreign byte.
  const struct {
    char c;
    int url_safe, any;
  } cases[] = {{'A', 0, 0},   {'z', 51, 51}, {'9', 61, 61}, {'-', 62, 62},    {'_', 63, 63},
               {'+', -1, 62}, {'/', -1, 63}, {'=', -1, -1}, {'\xff', -1, -1}, {' ', -1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_digit(c.c), c.url_safe) << c.c;
    EXPECT_EQ(base64_digit(c.c, false), c.any) << c.c;
  }
}

TEST(CodecTest, LenientBase64) {
  // Padding ends the text only where it completes a group of four. In "QQ=Q=" the first = comes
  // too early and is passed over, so the third Q continues the group: 16, 16, 16 give the bytes 41
  // and 04, and the last = closes it.
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {{"", ""},
               {"aGk=", "hi"},
               {"aGk", std::nullopt},  // ends inside a group
               {"a G\nk=junk", "hi"},  // other characters skipped, padding ends it
               {"-_8=", "\xfb\xff"},   // both alphabets
               {"+/8=", "\xfb\xff"},
               {"aGl=", "hi"},  // unused bits ignored
               {"QQ==", "A"},
               {"QQ=", std::nullopt},       // padding short of the group
               {"QQ=Q=", "A\x04"},          // a digit after a partial padding goes on
               {"aGk=\xff", std::nullopt},  // not ASCII, wherever it stands
               {"\xc3\xa9Zm8=", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << c.text;
}

TEST(CodecTest, BasicAuthorization) {
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // The separating colon is encoded even when both sides are empty.
  EXPECT_EQ(basic_authorization("", ""), "Basic Og==");
  // A colon in the password is not escaped; a reader splits at the first one.
  EXPECT_EQ(basic_authorization("user", "p:ss"), "Basic dXNlcjpwOnNz");
  EXPECT_EQ(basic_authorization("key", ""), "Basic a2V5Og==");
  EXPECT_EQ(basic_authorization("zoë", "é"), "Basic em/DqzrDqQ==");
}

TEST(CodecTest, Hex) {
  EXPECT_EQ(hex_encode("foobar"), "666f6f626172");  // RFC 4648 section 10
  // The length is given because the first byte is a NUL.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\x7f\x80\xab\xff", 6)), "000f7f80abff");
  EXPECT_EQ(hex_decode("000F7f80AbfF"), std::string("\x00\x0f\x7f\x80\xab\xff", 6));
  EXPECT_EQ(hex_decode(""), "");
  // Odd lengths, spaces and a 0x prefix refuse the whole text; nothing is decoded in part.
  for (const char* bad : {"0", "abc", "0g", "g0", " 0", "0x00"})
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  const std::string bytes = all_bytes();
  EXPECT_EQ(hex_decode(hex_encode(bytes)), bytes);
  // What the string already holds is kept, and each byte adds two digits, so 0x0c keeps its
  // leading zero. The flag asks for capitals.
  std::string out = "=";
  append_hex(out, 0xab, true);
  append_hex(out, 0x0c);
  EXPECT_EQ(out, "=AB0c");
}

TEST(CodecTest, PercentEncoding) {
  // Characters in the safe set pass unencoded. The last two columns differ only in the space, %20
  // against +. A percent sign is encoded even beside a wide safe set, or the text could not be
  // read back.
  const struct {
    std::string text, safe, percent, form;
  } cases[] = {{"a b&c=d/é~_.-", "", "a%20b%26c%3Dd%2F%C3%A9~_.-", "a+b%26c%3Dd%2F%C3%A9~_.-"},
               {"a b&c=d/é~_.-", "/", "a%20b%26c%3Dd/%C3%A9~_.-", "a+b%26c%3Dd/%C3%A9~_.-"},
               {"read:user x+y", ":", "read:user%20x%2By", "read:user+x%2By"},
               {std::string("\x00\x1f\x7f\x80\xff", 5), "", "%00%1F%7F%80%FF", "%00%1F%7F%80%FF"},
               {"AZaz09", "", "AZaz09", "AZaz09"},
               {"!#$&+^`|%", "!#$&+^`|", "!#$&+^`|%25", "!#$&+^`|%25"},
               {"", "/", "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, c.safe), c.percent) << c.text;
    EXPECT_EQ(form_encode(c.text, c.safe), c.form) << c.text;
    EXPECT_EQ(percent_decode(c.percent), c.text) << c.percent;
    // A "+" kept by the safe set reads back as a space.
    if (c.safe.find('+') == std::string::npos) {
      EXPECT_EQ(percent_decode(c.form, true), c.text) << c.form;
    }
  }
  // After a percent sign without two hex digits, reading goes on at the next character: in "%4%41"
  // the first two stay and %41 becomes A. An encoded plus stays a plus even where a bare one means
  // a space.
  const struct {
    const char *text, *as_written, *plus_as_space;
  } decodes[] = {{"a+b%20c", "a+b c", "a b c"},
                 {"%c3%A9", "é", "é"},
                 {"%zz%4", "%zz%4", "%zz%4"},  // no two hex digits: kept as written
                 {"%", "%", "%"},
                 {"%4%41", "%4A", "%4A"},
                 {"%2B+", "++", "+ "}};
  for (const auto& d : decodes) {
    EXPECT_EQ(percent_decode(d.text), d.as_written) << d.text;
    EXPECT_EQ(percent_decode(d.text, true), d.plus_as_space) << d.text;
  }
}

TEST(CodecTest, AsciiText) {
  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x89"), "content-type: \xC3\x89");
  // The characters in "[@`{" and "{`@[" differ pairwise by 0x20 just as letter cases do, so a
  // comparison that merely masked that bit would wrongly call them equal.
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {{"Content-Length", "content-length", true},
               {"", "", true},
               {"Expect", "Expec", false},
               {"[@`{", "{`@[", false},
               {"\xC3\x89", "\xC3\xA9", false}};  // only A-Z fold
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
  // Only the listed characters are removed, and only at the ends: without \r and \n in the set,
  // the second text keeps even its inner leading space.
  const struct {
    const char *text, *chars, *trimmed;
  } trims[] = {{" \ta b\t ", " \t", "a b"},
               {"\r\n v\r\n", " \t", "\r\n v\r\n"},
               {"\r\n v\r\n", " \t\r\n", "v"},
               {" \t ", " \t", ""},
               {"", " ", ""}};
  for (const auto& t : trims) EXPECT_EQ(trim(t.text, t.chars), t.trimmed) << t.text;
}

TEST(CodecTest, RandomBytes) {
  EXPECT_EQ(random_bytes(0), "");
  const std::string a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to make this fail by chance.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kivo::codec
