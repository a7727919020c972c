/*
 * Checks the encoders against exact expected strings, and the address policy by running one table
 * of literals under both `refuse_private` and `any`. The tests set up no shared state, so their
 * order does not matter.
 */
#include "platform/http_client/encoding.h"
#include "platform/http_client/address_policy.h"

#include <gtest/gtest.h>

namespace kivo::http {
namespace {

TEST(Encoding, PercentAndFormEncoding) {
  // The é yields %C3%A9 because its two UTF-8 bytes are escaped one by one, so this source has to
  // stay UTF-8.
  EXPECT_EQ(url_encode("a b&c=d/é~_.-"), "a%20b%26c%3Dd%2F%C3%A9~_.-");
  EXPECT_EQ(build_query({{"q", "a b"}, {"token", "x/y+z"}, {"empty", ""}}),
            "q=a%20b&token=x%2Fy%2Bz&empty=");
  // A form body writes a space as +, so a real + must become %2B; the query above writes the space
  // as %20.
  EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"refresh_token", "1//a b+c"}}),
            "grant_type=refresh_token&refresh_token=1%2F%2Fa+b%2Bc");
  EXPECT_EQ(build_query({}), "");
}

TEST(Encoding, BasicAuthHeader) {
  EXPECT_EQ(basic_auth_header("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // With both parts empty the colon remains: Og== is the base64 of ":" alone.
  EXPECT_EQ(basic_auth_header("", ""), "Basic Og==");
  EXPECT_EQ(basic_auth_header("user", "p:ss"), "Basic dXNlcjpwOnNz");
}

TEST(AddressPolicyTest, RefusePrivateClassifiesAddresses) {
  struct Case {
    const char* ip;
    bool allowed;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"192.169.0.1", true},
      {"169.255.0.1", true},
      {"2001:4860:4860::8888", true},
      {"2606:4700::1111", true},
      {"127.0.0.1", false},
      {"127.10.0.1", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"100.127.255.254", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
      // IPv4 embedded by translation and tunnelling prefixes counts as that IPv4 address.
      {"::ffff:0:127.0.0.1", false},
      {"::ffff:0:a00:1", false},
      {"::ffff:0:8.8.8.8", true},
      {"2002:7f00:1::1", false},
      {"2002:a9fe:a9fe::", false},
      {"2002:c0a8:101:5::1", false},
      {"2002:808:808::1", true},
      {"64:ff9b:1::7f00:1", false},
      {"64:ff9b:1::a00:1", false},
      {"64:ff9b:1::808:808", true},
      {"fe80::1%eth0", false},
      {"not-an-ip", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_allowed(AddressPolicy::refuse_private, c.ip), c.allowed) << c.ip;
    // Under `any` even "not-an-ip" and the empty string pass.
    EXPECT_TRUE(address_allowed(AddressPolicy::any, c.ip)) << c.ip;
  }
}

}  // namespace
}  // namespace kivo::http
