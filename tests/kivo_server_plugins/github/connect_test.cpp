// The REST and GraphQL transports over real HTTP against the stand-in GitHub.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/gql/exception.h"
#include "kivo_server_plugins/github/helper/connect.h"
#include "platform/fiber/cancel.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/request/context.h"
#include "tests/kivo_server_plugins/github/github_test_support.h"
#include "tests/support/fiber_thread.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
using kivo::testing::json_reply;
using testing::GithubTest;
using testing::js;

// An authentication scheme that supplies Accept and X-GitHub-Api-Version besides Authorization.
// Both names are also set by the transport itself, so a test using this scheme can tell whose
// value reaches the wire.
class HeaderScheme : public kivo::auth::AuthenticationScheme {
 public:
  std::string get_token() const override { return "t"; }
  std::map<std::string, std::string> to_headers() const override {
    return {{"Accept", "application/x-scheme"},
            {"Authorization", "token t"},
            {"X-GitHub-Api-Version", "scheme"}};
  }
  std::string to_json() const override { return "{}"; }
};

// Each row gives the parameters as JSON text and the exact query string expected. Text is escaped
// byte by byte in UTF-8, so "é" becomes %C3%A9, and keys go through the same encoding as values.
TEST(GithubQueryEncoding, EncodesAsGithubSearchNeedsIt) {
  struct Case {
    const char* name;
    const char* params;
    const char* query;
  } cases[] = {
      {"empty", "{}", ""},
      {"colon stays", R"({"q": "is:issue"})", "q=is:issue"},
      {"space is plus", R"({"q": "a b"})", "q=a+b"},
      {"plus is escaped", R"({"q": "language:c++ label:a+b"})", "q=language:c%2B%2B+label:a%2Bb"},
      {"unreserved stay", R"({"k": "A-z_0.9~"})", "k=A-z_0.9~"},
      {"others escaped", R"({"q": "(x) AND \"y\"/&=é"})", "q=%28x%29+AND+%22y%22%2F%26%3D%C3%A9"},
      {"numbers and booleans",
       R"({"page": 2, "per_page": 30, "ratio": 1.5, "draft": true, "all": false})",
       "page=2&per_page=30&ratio=1.5&draft=true&all=false"},
      {"order kept", R"({"z": "1", "a": "2", "m": "3"})", "z=1&a=2&m=3"},
      {"key encoded", R"({"a b": "c"})", "a+b=c"},
  };
  // The comparison is on text, so it also pins parameter order: z, a, m must come out as z, a, m
  // and not sorted.
  for (const auto& c : cases) EXPECT_EQ(encode_query(js(c.params).as_object()), c.query) << c.name;
  // Null and arrays have no query form. The encoder has to throw for them rather than drop the
  // parameter or send an empty one.
  EXPECT_THROW(encode_query(js(R"({"x": null})").as_object()), std::invalid_argument);
  EXPECT_THROW(encode_query(js(R"({"x": [1]})").as_object()), std::invalid_argument);
}

// Each link contributes its rel name and one value: the first non-empty page as a number, else a
// non-empty after, else a non-empty before. When a link in the list is malformed, the links read
// ahead of it are still returned.
TEST(GithubLinkHeader, ReadsPagesAndCursors) {
  const std::string base = "https://api.github.invalid/repos/o/r/issues";
  struct Case {
    const char* name;
    // Optional, so that a response without the header and one with an empty header are separate
    // cases. Both give an empty map.
    std::optional<std::string> header;
    // Page numbers are expected as std::int64_t and cursors as std::string, so a page that came
    // back as the text "2" would not compare equal.
    PageMap pages;
  } cases[] = {
      {"none", std::nullopt, {}},
      {"empty", std::string(""), {}},
      {"page 3 of 5",
       "<" + base + "?page=2>; rel=\"prev\", <" + base + "?page=4>; rel=\"next\", <" + base +
           "?page=5>; rel=\"last\", <" + base + "?page=1>; rel=\"first\"",
       {{"prev", std::int64_t{2}},
        {"next", std::int64_t{4}},
        {"last", std::int64_t{5}},
        {"first", std::int64_t{1}}}},
      {"cursor as text",
       "<" + base + "?per_page=2&after=Y3Vy%2Bc29y%3D>; rel=\"next\"",
       {{"next", std::string("Y3Vy+c29y=")}}},
      {"before when no after",
       "<" + base + "?before=abc&after=>; rel=\"prev\"",
       {{"prev", std::string("abc")}}},
      {"page before after",
       "<" + base + "?after=abc&page=7>; rel=\"next\"",
       {{"next", std::int64_t{7}}}},
      {"first non-empty page",
       "<" + base + "?page=&page=3&page=4>; rel=\"next\"",
       {{"next", std::int64_t{3}}}},
      {"plus is a space", "<" + base + "?after=a+b>; rel=\"next\"", {{"next", std::string("a b")}}},
      {"no paging parameter", "<" + base + "?per_page=30>; rel=\"next\"", {}},
      {"later wins",
       "<" + base + "?page=2>; rel=\"next\", <" + base + "?page=3>; rel=\"next\"",
       {{"next", std::int64_t{3}}}},
      {"second without ';' keeps the first",
       "<" + base + "?page=2>; rel=\"next\", <" + base + "?page=5> rel=\"last\"",
       {{"next", std::int64_t{2}}}},
      {"second with two ';' keeps the first",
       "<" + base + "?page=2>; rel=\"next\", <" + base + "?page=5>; rel=\"last\"; type=\"x\"",
       {{"next", std::int64_t{2}}}},
      {"page not a number keeps the first",
       "<" + base + "?page=2>; rel=\"next\", <" + base + "?page=x>; rel=\"last\"",
       {{"next", std::int64_t{2}}}},
      // Found by fuzzing: the URL library's query iterator read past these.
      {"malformed links",
       "<htt3?pe=a>; rel=\"next\", <ettps://api.github.ceg2?#e=a>; rel=\"nexx\"",
       {}},
  };
  for (const auto& c : cases) {
    // The parser takes an optional view, so the optional string is converted by hand. The view
    // points into the row of the table, which outlives the call.
    EXPECT_EQ(_parse_link_header_meta(c.header ? std::optional<std::string_view>(*c.header)
                                               : std::nullopt),
              c.pages)
        << c.name;
  }
}

class GithubRestTransport : public GithubTest {};

// The three calls run first and the recorded requests are checked afterwards, so the indexes 0, 1
// and 2 below follow the order of the calls.
TEST_F(GithubRestTransport, SendsHeadersQueryAndBodyAsGithubExpects) {
  github.reply("GET", "/search/issues", json_reply(200, js(R"({"total_count": 0, "items": []})")));
  github.reply("POST", "/repos/o/r/issues", json_reply(201, js(R"({"number": 1})")));
  github.reply("PATCH", "/repos/o/r/issues/1", json_reply(200, js(R"({"number": 1})")));

  // This path has no leading slash while the PATCH below has three. Both must arrive with exactly
  // one.
  const GithubAPIResponse got =
      send_request_to_github(auth, "search/issues", js(R"({"q": "is:open a+b"})").as_object(), {});
  EXPECT_EQ(got.data, js(R"({"total_count": 0, "items": []})"));
  EXPECT_EQ(got.status_code, 200);
  EXPECT_TRUE(got.pages.empty());
  send_request_to_github(auth, "/repos/o/r/issues", {}, {}, "POST");
  send_request_to_github(auth, "///repos/o/r/issues/1", {}, js(R"({"title": "t"})").as_object(),
                         "PATCH");

  const auto requests = github.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The colon stays, the space turns into a plus, and the real plus has to be %2B or the server
  // would read it as another space.
  EXPECT_EQ(requests[0].raw_query, "q=is:open+a%2Bb");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer gh-token");
  EXPECT_EQ(requests[1].path, "/repos/o/r/issues");
  EXPECT_EQ(requests[1].raw_query, "");
  EXPECT_EQ(requests[1].body, "") << "an empty body map sends no body, also for POST";
  // Compared with NE rather than with an empty value: the point is only that a request without a
  // body is not announced as JSON.
  EXPECT_NE(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].path, "/repos/o/r/issues/1") << "leading slashes of the path are dropped";
  EXPECT_EQ(requests[2].json(), js(R"({"title": "t"})"));
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
}

// Covers two sources of Accept: the scheme's own header in the first request, and the caller's
// last argument in the second, where the bearer scheme is used.
TEST_F(GithubRestTransport, SchemeHeadersWinAndCallerAcceptIsSent) {
  github.reply("GET", "/repos/o/r", json_reply(200, js("{}")));
  send_request_to_github(HeaderScheme(), "/repos/o/r", {}, {});
  // The nullopt stands where the base URL goes, so this call uses the default one, which still
  // leads to the fake. The API version and Accept follow it.
  send_request_to_github(auth, "/repos/o/r", {}, {}, "GET", std::nullopt, "2022-11-28",
                         "application/vnd.github.full+json");
  const auto requests = github.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Accept"), "application/x-scheme");
  EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "scheme");
  EXPECT_EQ(requests[0].header("Authorization"), "token t");
  // Looking up one value would not reveal a second Accept field. Counting the raw headers, without
  // regard to case, shows that the scheme's value replaced the default instead of being added next
  // to it.
  std::size_t accepts = 0;
  for (const auto& [name, value] : requests[0].headers)
    accepts += web::iequals(name, "Accept") ? 1 : 0;
  EXPECT_EQ(accepts, 1u);
  EXPECT_EQ(requests[1].header("Accept"), "application/vnd.github.full+json");
}

// A 202 must come back as an ordinary response, with its status kept and its Link header read, and
// not be raised as an error.
TEST_F(GithubRestTransport, ReadsLinkPagesAndPassesEvery2xx) {
  github.reply(
      "GET", "/repos/o/r/stats/contributors",
      json_reply(202, js("{}"), {{"link", "<" + github.base_url() + "/x?page=2>; rel=\"next\""}}));
  const GithubAPIResponse got =
      send_request_to_github(auth, "/repos/o/r/stats/contributors", {}, {});
  EXPECT_EQ(got.status_code, 202);
  EXPECT_EQ(got.pages, (PageMap{{"next", std::int64_t{2}}}));
}

TEST_F(GithubRestTransport, StatusErrorsKeepGithubStatusAndMessage) {
  struct Case {
    int github_status;
    // The status passed on to our own caller. 403, 404 and 422 go through unchanged, while 401 and
    // the 5xx answers become 502.
    int host_status;
  } cases[] = {{404, 404}, {422, 422}, {403, 403}, {401, 502}, {500, 502}, {503, 502}};
  for (const auto& c : cases) {
    github.clear();
    github.reply("GET", "/repos/o/missing/issues",
                 json_reply(c.github_status, js(R"({"message": "Nope"})")));
    try {
      send_request_to_github(auth, "/repos/o/missing/issues", js(R"({"page": 1})").as_object(), {});
      // Reached only if the call returned. ADD_FAILURE records the failure without throwing, so
      // the loop goes on to the next status.
      ADD_FAILURE() << c.github_status << " passed";
    } catch (const GithubStatusError& e) {
      // The exception holds two statuses: status() is what GitHub sent and status_code() is what
      // our caller is answered. For 401 they are 401 and 502.
      EXPECT_EQ(e.status(), c.github_status);
      EXPECT_EQ(e.status_code(), c.host_status) << c.github_status;
      EXPECT_EQ(e.message(), "GitHub API answered " + std::to_string(c.github_status) + ": Nope");
      EXPECT_EQ(e.url(), github.base_url() + "/repos/o/missing/issues") << "URL without query";
    }
  }
}

TEST_F(GithubRestTransport, ReadsFollowRedirectsOnGithubsHostOnly) {
  // Builds a 301 with the given Location. The JSON body stands in for the message GitHub sends,
  // which is what a caller sees when the redirect is not followed.
  const auto moved = [](const std::string& location) {
    return json_reply(301, js(R"({"message": "Moved Permanently"})"), {{"Location", location}});
  };
  // A renamed repository: two hops on the same host, the token sent again, the query kept.
  github.reply("GET", "/repos/o/old/issues",
               moved(github.base_url() + "/repos/o/mid/issues?page=2"));
  // This Location is relative, unlike the first one, so it has to be resolved against the host
  // that sent it.
  github.reply("GET", "/repos/o/mid/issues", moved("/repos/o/new/issues?page=2"));
  github.reply("GET", "/repos/o/new/issues", json_reply(200, js(R"([{"number": 1}])")));
  const GithubAPIResponse got =
      send_request_to_github(auth, "/repos/o/old/issues", js(R"({"page": 2})").as_object(), {});
  EXPECT_EQ(got.data.at(0).at("number"), 1);
  auto requests = github.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), requests[0].header("Authorization")) << r.path;
    // The first request gets page=2 from the parameters, the later ones from Location. Adding the
    // parameters again on each hop would give page=2&page=2.
    EXPECT_EQ(r.raw_query, "page=2") << r.path;
  }

  // Not followed: another host (the token stays home), a write, a loop past three hops.
  const std::string port = github.base_url().substr(github.base_url().rfind(':') + 1);
  const struct {
    const char* name;
    std::string method;
    std::string target;
    // Requests the fake should see. One means the 301 was taken as final; four for the loop is the
    // first request plus three followed hops.
    std::size_t requests;
  } cases[] = {{"another host", "GET", "http://localhost:" + port + "/x", 1},
               {"a write", "PATCH", github.base_url() + "/y", 1},
               {"a loop", "GET", github.base_url() + "/repos/o/old", 4}};
  for (const auto& c : cases) {
    github.clear();
    // Five replies are queued, more than the four requests the loop may make, so a hop too many
    // would be redirected again and show up in the count.
    for (int i = 0; i < 5; ++i) github.reply(c.method, "/repos/o/old", moved(c.target));
    // The write carries a body and the read none, since an empty object sends no body.
    const json::object body =
        c.method == "GET" ? json::object() : js(R"({"name": "new"})").as_object();
    try {
      send_request_to_github(auth, "/repos/o/old", {}, body, c.method);
      ADD_FAILURE() << c.name << ": followed";
    } catch (const GithubStatusError& e) {
      // A redirect that is not followed surfaces as a status error with GitHub's own 301, also
      // once the hops are used up.
      EXPECT_EQ(e.status(), 301) << c.name;
    }
    EXPECT_EQ(github.requests().size(), c.requests) << c.name;
  }
}

// The status and text a caller is answered for `call`; the text must not show `address`.
template <class Call>
std::pair<int, std::string> upstream_refusal(Call call, const std::string& address) {
  try {
    call();
  } catch (const kivo_core::KivoException& e) {
    // Checked for each refusal, so no message handed to a caller may contain the upstream address,
    // whichever failure produced it.
    EXPECT_EQ(e.message().find(address), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("127.0.0.1"), std::string::npos) << e.message();
    return {e.status_code(), e.message()};
  }
  // Zero is not an HTTP status, so a call that wrongly succeeds cannot match an expected pair.
  return {0, "answered"};
}

TEST_F(GithubRestTransport, UnusableAnswersAre502NamingGithubNotItsAddress) {
  struct Case {
    // Also used as the last path segment below, so it must be unique and hold only characters that
    // fit in a path.
    const char* name;
    kivo::testing::GithubReply reply;
    // Null where the exact wording is left open; the status and the common prefix are still
    // checked.
    const char* message;
  };
  const Case cases[] = {
      {"not-JSON", {200, "{not json", {}}, "GitHub sent an answer that is not valid JSON"},
      {"empty", {200, "", {}}, "GitHub sent an answer that is not valid JSON"},
      {"nested-too-deep",
       {200, std::string(300, '[') + std::string(300, ']'), {}},
       "GitHub sent an answer that nests too deeply"},
      {"nested-without-end",
       {200, std::string(100000, '['), {}},
       "GitHub sent an answer that nests too deeply"},
      {"gzip-body",
       {200, "\x1f\x8b\x08 not gzip", {{"Content-Encoding", "gzip"}}},
       "GitHub sent an answer that cannot be read"},
      {"big-header", {200, "{}", {{"X-Big", std::string(1 << 20, 'h')}}}, nullptr},
  };
  for (const auto& c : cases) {
    // A path of its own: the fake keeps answering a path's last reply.
    const std::string path = std::string("/repos/o/") + c.name;
    github.reply("GET", path, c.reply);
    const auto [status, message] =
        upstream_refusal([&] { send_request_to_github(auth, path, {}, {}); }, github.base_url());
    EXPECT_EQ(status, 502) << c.name;
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(message.rfind("GitHub sent an answer that ", 0), 0u) << c.name << ": " << message;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
  // 200 levels are accepted and the 300 above are refused, so the two cases hold the depth limit
  // between them.
  github.reply("GET", "/repos/o/deep", {200, std::string(200, '[') + std::string(200, ']'), {}});
  EXPECT_TRUE(send_request_to_github(auth, "/repos/o/deep", {}, {}).data.is_array());
  // Valid JSON of another shape than a GraphQL result: data that failed validation.
  github.reply("POST", "/graphql", kivo::testing::GithubReply{200, "[1, 2]", {}});
  EXPECT_EQ(upstream_refusal([&] { query_github_gql(auth, "query { viewer { login } }"); },
                             github.base_url()),
            std::make_pair(502, std::string("GitHub data failed validation: the GraphQL answer "
                                            "should be an object")));
}

// Uses no fixture: both calls pass their base URL explicitly, one to a server that stays silent
// and one to a port where nothing listens any more.
TEST(GithubRestTransportFailures, SilentServerIs504AndClosedPortIs502) {
  kivo::testing::SilentServer silent;
  const auto started = std::chrono::steady_clock::now();
  try {
    send_request_to_github(kivo::auth::BearerTokenAuthentication("t"), "/repos/o/r",
                           js(R"({"a": "b"})").as_object(), {}, "GET", silent.base_url());
    ADD_FAILURE() << "no time-out";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 504);
    EXPECT_EQ(e.message(), "GitHub did not answer in time");
    // rethrow_if_nested throws the wrapped cause if there is one. Without a nested exception it
    // does nothing, and the expectation fails.
    EXPECT_THROW(std::rethrow_if_nested(e), kivo::http::HttpError) << "the cause is kept";
  }
  // An upper bound only, generous enough for a slow machine, so that a missing time-out shows as a
  // failure.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  std::string closed;
  {
    // The inner block ends the fake's life before the call is made. Its address has to be copied
    // out first.
    kivo::testing::FakeGithub gone;
    closed = gone.base_url();
  }
  EXPECT_EQ(upstream_refusal(
                [&] {
                  send_request_to_github(kivo::auth::BearerTokenAuthentication("t"), "/x", {}, {},
                                         "GET", closed);
                },
                closed),
            std::make_pair(502, std::string("GitHub could not be reached")));
}

class GithubGraphqlTransport : public GithubTest {};

constexpr const char* QUERY = "query { viewer { login } }";

// The result is the content of "data" without the envelope. The first two calls, one with defaults
// and one with explicit empty values, must produce the same request.
TEST_F(GithubGraphqlTransport, PostsQueryAndVariablesWithItsHeaders) {
  github.reply("POST", "/graphql", json_reply(200, js(R"({"data": {"viewer": {"login": "me"}}})")));
  EXPECT_EQ(query_github_gql(auth, QUERY), js(R"({"viewer": {"login": "me"}})").as_object());
  query_github_gql(auth, QUERY, json::object(), HeaderMap());
  query_github_gql(auth, QUERY, js(R"({"b": 1, "a": 2})").as_object(),
                   HeaderMap{{"Authorization", "bearer other"}, {"X-Github-Next-Global-ID", "1"}});
  const auto requests = github.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    // The variables member is sent as an empty object even when the caller passes none.
    EXPECT_EQ(requests[i].json(), js(R"({"query": "query { viewer { login } }", "variables": {}})"))
        << i;
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer gh-token");
    // The version header belongs to the REST transport and must be absent here.
    EXPECT_FALSE(requests[i].header("X-GitHub-Api-Version"));
  }
  // Compared as text because equality of Boost.JSON objects ignores member order, and b has to
  // stay ahead of a as the caller wrote it.
  EXPECT_EQ(json::serialize(requests[2].json().at("variables")), R"({"b":1,"a":2})");
  EXPECT_EQ(requests[2].header("Authorization"), "bearer other") << "caller headers win";
  EXPECT_EQ(requests[2].header("X-Github-Next-Global-ID"), "1");
}

// GraphQL reports failures inside a 200 answer. Any entry in "errors" must raise, even when
// partial data came along, and of each entry only message and extensions are kept, with null for
// missing extensions.
TEST_F(GithubGraphqlTransport, ResultErrorsBecomeOneGraphQLError) {
  struct Case {
    const char* name;
    const char* answer;
    const char* details;
  } cases[] = {
      {"two errors in order, null extensions, partial data",
       R"({"data": {"viewer": {"login": "me"}}, "errors": [
            {"message": "first", "path": ["a"], "extensions": {"code": "X"}},
            {"message": "second", "locations": [{"line": 1, "column": 2}]}]})",
       R"([{"message": "first", "extensions": {"code": "X"}}, {"message": "second", "extensions": null}])"},
      {"null data",
       R"({"data": null, "errors": [{"type": "NOT_FOUND", "message": "Could not resolve"}]})",
       R"([{"message": "Could not resolve", "extensions": null}])"},
  };
  for (const auto& c : cases) {
    github.clear();
    github.reply("POST", "/graphql", json_reply(200, js(c.answer)));
    try {
      query_github_gql(auth, QUERY);
      ADD_FAILURE() << c.name;
    } catch (const GraphQLError& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_EQ(e.message(), "Errors occurred while executing the query.");
      // ASSERT rather than EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(e.extra_info(), nullptr);
      EXPECT_EQ(*e.extra_info(), (json::object{{"details", js(c.details)}})) << c.name;
      // current_exception has a value only while the exception is being handled, so the mapping is
      // checked inside the handler.
      const auto answer = kivo_core::map_exception(std::current_exception(), "test");
      EXPECT_EQ(answer.status, 400);
      // The mapped body places the extra info beside "detail" at the top level, not nested under
      // it.
      EXPECT_EQ(answer.body,
                js(std::string(
                       R"({"detail": "Errors occurred while executing the query.", "details": )") +
                   c.details + "}"))
          << c.name;
    }
  }
  github.clear();
  github.reply("POST", "/graphql", json_reply(200, js(R"({"data": {"x": 1}, "errors": []})")));
  EXPECT_EQ(query_github_gql(auth, QUERY), js(R"({"x": 1})").as_object())
      << "an empty error list is no error";
}

TEST_F(GithubGraphqlTransport, RetriesServerErrorsButNotRefusals) {
  // The replies are used in order: the first try gets the 502 and the retry gets the 200, which
  // makes two requests in all.
  github.reply("POST", "/graphql", json_reply(502, js(R"({"message": "Bad gateway"})")));
  github.reply("POST", "/graphql", json_reply(200, js(R"({"data": {"ok": true}})")));
  EXPECT_EQ(query_github_gql(auth, QUERY), js(R"({"ok": true})").as_object());
  EXPECT_EQ(github.requests().size(), 2u);

  github.clear();
  github.reply("POST", "/graphql", json_reply(401, js(R"({"message": "Bad credentials"})")));
  try {
    query_github_gql(auth, QUERY);
    ADD_FAILURE() << "401 passed";
  } catch (const GithubStatusError& e) {
    EXPECT_EQ(e.status(), 401);
    // As with REST, GitHub's refusal of our credentials reaches the caller as 502, not as a 401
    // about the caller's own login.
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_EQ(e.message(), "GitHub API answered 401: Bad credentials");
  }
  EXPECT_EQ(github.requests().size(), 1u) << "a refusal is not retried";

  github.clear();
  // One reply is enough for all tries, since the fake repeats the last one of a path.
  github.reply("POST", "/graphql", json_reply(503, js("{}")));
  EXPECT_THROW(query_github_gql(auth, QUERY), GithubStatusError);
  EXPECT_EQ(github.requests().size(), 4u) << "one try and three retries";
}

// GitHub asks for the longest wait it may; the caller leaving ends it, and the call, at once.
TEST_F(GithubGraphqlTransport, ACallerWhoLeavesDuringABackOffIsLetGoAtOnce) {
  github.reply("POST", "/graphql", json_reply(502, js("{}"), {{"Retry-After", "5"}}));
  // Declared outside the try block so that it outlives both the scope that refers to it and the
  // thread that sets it, which is joined below.
  kivo::fiber::CancelFlag flag;
  std::thread caller_leaves = kivo::test_support::fiber_thread([&] {
    // Bounds the wait, so the thread ends and can be joined even if no request ever arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Cancelling before the first request is recorded would test a call that never started.
    // Polling holds the cancel back until the fake has seen it.
    while (github.requests().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    flag.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    // Ties the flag to the work done in this block. The query takes no flag argument, so this is
    // how it learns that the caller has left.
    kivo::request::CancelScope scope(&flag);
    query_github_gql(auth, QUERY);
    ADD_FAILURE() << "no failure";
  } catch (const kivo_core::KivoException& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_EQ(e.message(), "Request cancelled: the caller went away");
  }
  // Both ways out of the try block lead here. A std::thread destroyed while still joinable
  // terminates the process.
  caller_leaves.join();
  // Three seconds is less than the five asked for in Retry-After, so a call that slept through the
  // whole wait cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
      << "held through the back-off";
  // Cancelling ends the retries as well: no second request may follow the first.
  EXPECT_EQ(github.requests().size(), 1u);
}

}  // namespace
}  // namespace kivo::github
