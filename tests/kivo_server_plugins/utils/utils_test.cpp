/*
 * Table tests for the query-string, e-mail and HTML template helpers. The URL cases fix which
 * parts of a URL must survive a parameter change byte for byte and which are normalized; the
 * e-mail cases mark the edge between accepted and refused addresses.
 */
#include <gtest/gtest.h>

#include "kivo_server_plugins/utils/email.h"
#include "kivo_server_plugins/utils/request.h"

using namespace kivo::utils;

TEST(AppendQueryParamTest, Table) {
  struct Case {
    const char* url;
    const char* key;
    const char* value;
    const char* expected;
  };
  // A key already present takes the new value at its first place and loses its later copies:
  // a=1&b=3&a=2 with a=x becomes a=x&b=3. Keys are compared decoded, so "user id" matches user+id.
  // The fragment stays last, and a question mark inside it starts no query. Empty pieces between
  // ampersands are dropped, and the scheme is lowercased while the host keeps its case.
  const Case cases[] = {
      {"/cb", "k", "v", "/cb?k=v"},
      {"/cb?", "k", "v", "/cb?k=v"},
      {"/cb?a=1&b=2", "a", "9", "/cb?a=9&b=2"},
      {"/cb?b=2", "a", "1", "/cb?b=2&a=1"},
      // Blank and bare parameters are kept; only the named one changes.
      {"/cb?a=&flag&b=2", "c", "3", "/cb?a=&flag&b=2&c=3"},
      {"/cb?a=1&a=2&b=3", "c", "4", "/cb?a=1&a=2&b=3&c=4"},
      {"/cb?a=1&b=3&a=2", "a", "x", "/cb?a=x&b=3"},
      {"/cb?flag&b=2", "flag", "on", "/cb?flag=on&b=2"},
      {"/cb?user+id=1", "user id", "2", "/cb?user+id=2"},
      {"/cb?x=1#frag", "y", "2", "/cb?x=1&y=2#frag"},
      {"/cb#f?x=1", "k", "v", "/cb?k=v#f?x=1"},
      {"/cb", "k", "a b&c=d/\xc3\xa9", "/cb?k=a+b%26c%3Dd%2F%C3%A9"},
      {"/cb?v=a%20b&w=%E9&x=100%", "k", "v", "/cb?v=a%20b&w=%E9&x=100%&k=v"},
      {"/cb?a=1;b=2", "c", "3", "/cb?a=1;b=2&c=3"},
      {"/cb", "k", "", "/cb?k="},
      {"/cb?k=", "j", "1", "/cb?k=&j=1"},
      {"/cb?a=1&&b=2&", "c", "3", "/cb?a=1&b=2&c=3"},
      {"HTTPS://Example.COM/cb?x=1", "state", "s", "https://Example.COM/cb?x=1&state=s"},
      {"https://host", "k", "v", "https://host?k=v"},
      {"https://[::1]:8080/cb", "k", "v", "https://[::1]:8080/cb?k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(append_query_param(c.url, c.key, c.value), c.expected);
  }
  EXPECT_THROW(append_query_param("https://[::1/cb", "k", "v"), std::invalid_argument);
  // A lone E9 byte is not valid UTF-8 and becomes U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(unquote_plus("%E9"), "\xef\xbf\xbd");
  EXPECT_EQ(unquote_plus("100%"), "100%");
  EXPECT_EQ(quote_plus("a b~-._"), "a+b~-._");
}

TEST(EmailTest, Table) {
  // Dots in the local part and hyphens at the ends of a host label are not restricted.
  const char* valid[] = {"john.doe+tag-1_x@mail-server.example.com", "UPPER@EXAMPLE.ORG",
                         ".lead..dots.@x.io", "a@-host-.co"};
  for (const char* e : valid) EXPECT_TRUE(_is_valid_email_format(e)) << e;
  // The last label needs at least two characters, all letters, which rules out b.c, b.c1 and
  // 1.2.3.4. Surrounding whitespace is not trimmed away, not even a final newline.
  const char* invalid[] = {
      "a@b.c",       "a@b.c1",   "a@localhost", "a@b..com",    "a@b.com.",  "a@b_c.com",
      "a@b@c.com",   "@b.com",   " a@b.com",    "a@b.com ",    "a@b.com\n", "\xc3\xa9@b.com",
      "\"a\"@b.com", "a!@b.com", "a@1.2.3.4",   "a@[1.2.3.4]", "",          "a@",
      "a@.com",      "a@b.c-m"};
  for (const char* e : invalid) EXPECT_FALSE(_is_valid_email_format(e)) << e;

  // An empty list does not count as valid, and one bad address fails the list wherever it stands.
  EXPECT_FALSE(is_valid_emails({}));
  EXPECT_TRUE(is_valid_emails({"a@b.com", "c@d.org"}));
  EXPECT_FALSE(is_valid_emails({"bad", "a@b.com"}));
  EXPECT_FALSE(is_valid_emails({"a@b.com", "bad"}));
}

TEST(EmailTest, HtmlTemplate) {
  EXPECT_EQ(HTML_TEMPLATE.size(), 11u);
  // Braces inside the content come through as they are; they are not filled in a second time.
  EXPECT_EQ(render_html_template("<p>{content} {x}</p>"), "\n<p>{content} {x}</p>\n");
}
