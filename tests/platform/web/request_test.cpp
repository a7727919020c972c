/*
 * Checks the request and response helpers on objects built by hand, without a server. Raw strings
 * are put into a Request's query, headers or body, and the accessors that decode them are compared
 * with the expected values, including for malformed and repeated input. Uploaded files, error
 * bodies and HTML escaping are tested in the same direct way.
 */
#include "platform/web/request.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "platform/web/response.h"

namespace kivo::web {
namespace {

TEST(Query, ParsesTableOfQueryStrings) {
  struct Case {
    const char* raw;
    Params expected;
  };
  // Names and values are split first and decoded afterwards, so "k%3D=v%26w" gives the name "k="
  // and the value "v&w". Empty pieces between ampersands are skipped, but "=v" is kept under an
  // empty name. Broken escapes such as "%zz" stay as they are.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=&b", {{"a", ""}, {"b", ""}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"&&x=y&&", {{"x", "y"}}},
      {"q=a+b%20c%2B", {{"q", "a b c+"}}},
      {"k%3D=v%26w", {{"k=", "v&w"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"=v", {{"", "v"}}},
      {"u=%E2%82%AC", {{"u", "\xE2\x82\xAC"}}},
  };
  for (const auto& c : cases) {
    Request r;
    r.raw_query = c.raw;
    EXPECT_EQ(r.query(), c.expected) << "query: " << c.raw;
  }
}

TEST(Query, QueryParamGivesLastValueOrNothing) {
  Request r;
  r.raw_query = "a=1&a=2&blank=";
  EXPECT_EQ(r.query_param("a"), "2");
  EXPECT_EQ(r.query_param("blank"), "");
  EXPECT_EQ(r.query_param("missing"), std::nullopt);
}

TEST(Headers, CaseInsensitiveLastValueWinsEmptyValueIsPresent) {
  Request r;
  r.headers = {{"Accept", "a"}, {"ACCEPT", "b"}, {"Authorization", ""}, {"X_Api_Key", "k"}};
  EXPECT_EQ(r.header("accept"), "b");
  EXPECT_EQ(r.header("authorization"), "");
  EXPECT_EQ(r.header("x-api-key"), std::nullopt);  // underscores are a different name
  EXPECT_EQ(r.header("X_API_KEY"), "k");
  // Replaces both earlier entries, whatever their letter case, so exactly one remains.
  r.set_header("accept", "c");
  EXPECT_EQ(r.header("Accept"), "c");
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                          [](const auto& h) { return iequals(h.first, "accept"); }),
            1);
}

TEST(Form, AMultipartFieldSentTwiceGivesItsLastValue) {
  MultipartForm form;
  form.fields = {{"a", "1"}, {"A", "2"}, {"a", "3"}, {"b", ""}};
  EXPECT_EQ(form.field("a"), "3");
  EXPECT_EQ(form.field("A"), "2");  // names are case-sensitive
  EXPECT_EQ(form.field("b"), "");
  EXPECT_EQ(form.field("c"), std::nullopt);
}

TEST(Cookies, ParsesEveryCookieHeader) {
  Request r;
  r.headers = {{"Cookie", "a=1; b=\"two\";  c = 3 ;flag"}, {"cookie", "a=9"}};
  // The second header overrides "a" from the first. Spaces around names and values and the quotes
  // around "two" are dropped, and a piece without "=" is stored under the empty name.
  auto cookies = r.cookies();
  EXPECT_EQ(cookies["a"], "9");
  EXPECT_EQ(cookies["b"], "two");
  EXPECT_EQ(cookies["c"], "3");
  EXPECT_EQ(cookies[""], "flag");
}

TEST(Form, UrlEncodedAndRoundTrip) {
  Params fields = {{"name", "a b&c=d"}, {"empty", ""}, {"utf", "\xC3\xA9"}};
  Request r;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = encode_urlencoded(fields);
  EXPECT_EQ(r.body, "name=a+b%26c%3Dd&empty=&utf=%C3%A9");
  EXPECT_EQ(r.form(), fields);
}

TEST(Form, MultipartFieldsThroughForm) {
  Request r;
  r.headers = {{"Content-Type", "multipart/form-data; boundary=XX"}};
  r.body = "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XX--\r\n";
  EXPECT_EQ(r.form(), (Params{{"a", "1"}}));
  // The same Request parsed well a moment ago, so form() has to read the changed body and not
  // repeat its earlier result.
  r.body = "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1";
  EXPECT_THROW(r.form(), BadRequest);
}

TEST(UploadedFile, CopiesShareOneStreamAndMemoryFilesReportContentType) {
  UploadedFile f =
      UploadedFile::from_memory("doc", "a.txt", "hello world", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(f.content_type, "text/plain");
  EXPECT_EQ(f.size, 11u);
  UploadedFile copy = f;
  std::string first(5, '\0');
  copy.file->read(first.data(), 5);
  EXPECT_EQ(first, "hello");
  std::string rest;
  // No newline is found, so getline runs into the end and sets eof on the shared stream. read_all
  // must still return all 11 bytes from the start.
  std::getline(*f.file, rest);  // the original continues where the copy stopped
  EXPECT_EQ(rest, " world");
  EXPECT_TRUE(f.file->eof());
  EXPECT_EQ(copy.read_all(), "hello world");
}

TEST(BaseUrl, SchemeHostAndRootPath) {
  Request r;
  r.headers = {{"Host", "example.test:8080"}};
  r.root_path = "/github";
  EXPECT_EQ(r.base_url(), "http://example.test:8080/github");
}

TEST(ErrorResponse, TextIsTheJsonOfItsDetail) {
  for (std::string_view detail :
       {std::string_view("Not Found"), std::string_view(""),
        std::string_view("a \"quoted\" \\ path"), std::string_view("line\nbreak\ttab \x01"),
        std::string_view("caf\xC3\xA9 \xE2\x82\xAC"),
        std::string_view(
            "Server busy: 4096 requests are in progress, the most it serves at once")}) {
    const Response r = error_response(503, detail);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Compared byte for byte with the serialised JSON object, so quotes, backslashes, control
    // characters and UTF-8 must be written exactly as json_response writes them.
    EXPECT_EQ(r.body, json_response(503, boost::json::object{{"detail", detail}}).body) << detail;
  }
}

TEST(HtmlEscape, EscapesTheFiveSpecialCharactersOnly) {
  // Lengths are given because the text holds a NUL. The five escapes add 4, 3, 3, 5 and 4 bytes,
  // which takes 16 to 35.
  EXPECT_EQ(html_escape(""), "");
  EXPECT_EQ(html_escape(std::string_view("a&b<c>d\"e'f \xC3\xA9\0g", 16)),
            std::string_view("a&amp;b&lt;c&gt;d&quot;e&#39;f \xC3\xA9\0g", 35));
}

}  // namespace
}  // namespace kivo::web
