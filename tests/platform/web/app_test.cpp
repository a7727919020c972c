#include "platform/web/app.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace kivo::web {
namespace {

Handler answer(std::string text) {
  return [text](Request& r) {
    std::string params;
    for (const auto& [k, v] : r.path_params) params += k + "=" + v + ";";
    return text_response(200, text + "|" + params);
  };
}

Response call(const App& app, std::string method, std::string target) {
  Request r = make_request(std::move(method), std::move(target));
  return app.dispatch(r);
}

TEST(Routing, MatchesTableOfPathsAndParameters) {
  App app;
  app.route("GET", "/items", answer("list"));
  app.route("GET", "/items/{id}", answer("one"));
  app.route("GET", "/items/{id}/tags/{tag}", answer("tag"));
  app.route("GET", "/files/{rest:path}", answer("file"));
  app.route("GET", "/.well-known/x/{p:path}", answer("wk"));
  app.route("GET", "/report-{year}.json", answer("report"));
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/items", 200, "list|"},
      {"/items/", 404, ""},
      {"/items/42", 200, "one|id=42;"},
      {"/items/a%20b", 200, "one|id=a b;"},
      {"/items/a%2Fb", 200, "one|id=a/b;"},      // an encoded slash stays inside its segment
      {"/items%2F42", 404, ""},                  // and never separates segments
      {"/items/a%252Fb", 200, "one|id=a%2Fb;"},  // decoded once
      {"/items/42/tags/x", 200, "tag|id=42;tag=x;"},
      {"/files/a/b/c.txt", 200, "file|rest=a/b/c.txt;"},
      {"/files/", 200, "file|rest=;"},
      {"/.well-known/x/", 200, "wk|p=;"},
      {"/report-2024.json", 200, "report|year=2024;"},
      {"/items?x=1", 200, "list|"},
      {"/nope", 404, ""},
  };
  for (const auto& c : cases) {
    Response r = call(app, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

TEST(Routing, FirstMatchWinsAndReRegistrationReplacesInPlace) {
  App app;
  app.route("GET", "/users/{name}", answer("param"));
  app.route("GET", "/users/me", answer("exact"));
  EXPECT_EQ(call(app, "GET", "/users/me").body, "param|name=me;");
  app.route("GET", "/users/{name}", answer("replaced"));
  EXPECT_EQ(call(app, "GET", "/users/me").body, "replaced|name=me;");
  app.route({"GET", "POST"}, "/both", answer("b"));
  EXPECT_EQ(call(app, "POST", "/both").status, 200);
}

TEST(Routing, NotFoundAndMethodNotAllowedAreJson) {
  App app;
  app.route("GET", "/thing", answer("get"));
  app.route("POST", "/thing", answer("post"));
  app.route("DELETE", "/thing/{id}", answer("delete"));

  Response missing = call(app, "GET", "/other");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("content-type"), "application/json");
  EXPECT_EQ(boost::json::parse(missing.body), boost::json::parse(R"({"detail": "Not Found"})"));

  Response wrong = call(app, "PUT", "/thing");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(boost::json::parse(wrong.body),
            boost::json::parse(R"({"detail": "Method Not Allowed"})"));
  EXPECT_EQ(wrong.header("allow"), "GET, POST, HEAD");

  EXPECT_EQ(call(app, "GET", "/thing/1").header("allow"), "DELETE");
  EXPECT_EQ(call(app, "HEAD", "/thing").status, 200);  // GET routes answer HEAD
}

TEST(Routing, MountMovesPrefixToRootPath) {
  auto sub = std::make_shared<App>();
  sub->route("GET", "/", [](Request& r) { return text_response(200, "root " + r.root_path); });
  sub->route("POST", "/mcp", [](Request& r) {
    return text_response(200, r.root_path + " " + r.path + " " + r.target);
  });
  App app;
  app.route("GET", "/github/special", answer("before mount"));
  app.mount("/github/", sub);
  app.route("GET", "/github/after", answer("unreachable"));
  app.route("GET", "/githubber", answer("sibling"));

  EXPECT_EQ(call(app, "GET", "/github/special").body, "before mount|");
  EXPECT_EQ(call(app, "POST", "/github/mcp?x=1").body, "/github /mcp /github/mcp?x=1");
  EXPECT_EQ(call(app, "GET", "/github").body, "root /github");
  EXPECT_EQ(call(app, "GET", "/github/after").status, 404);  // the mount answers for its prefix
  EXPECT_EQ(call(app, "GET", "/github/mcp").status, 405);
  EXPECT_EQ(call(app, "GET", "/githubber").body, "sibling|");

  // The sub-application can also be called directly, in process.
  EXPECT_EQ(call(*sub, "POST", "/mcp").body, " /mcp /mcp");
}

TEST(Routing, MiddlewareRewritesOrAnswers) {
  App app;
  app.before([](Request& r) -> std::optional<Response> {
    if (r.header("x-block")) return error_response(401, "blocked");
    r.set_header("x-seen", "yes");
    return std::nullopt;
  });
  app.route("GET", "/h",
            [](Request& r) { return text_response(200, r.header("X-Seen").value_or("")); });
  EXPECT_EQ(call(app, "GET", "/h").body, "yes");
  Request blocked = make_request("GET", "/h", {{"X-Block", "1"}});
  EXPECT_EQ(app.dispatch(blocked).status, 401);
}

TEST(Routing, HandlerFailuresAreMappedWithoutLeaking) {
  App app;
  app.route("GET", "/boom",
            [](Request&) -> Response { throw std::runtime_error("secret-token-123"); });
  app.route("GET", "/bad",
            [](Request&) -> Response { throw BadRequest("Truncated multipart part"); });
  app.route("GET", "/odd", [](Request&) -> Response { throw 42; });

  Response boom = call(app, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boost::json::parse(boom.body),
            boost::json::parse(R"({"detail": "Internal Server Error"})"));
  EXPECT_EQ(boom.body.find("secret"), std::string::npos);
  EXPECT_EQ(call(app, "GET", "/odd").status, 500);

  Response bad = call(app, "GET", "/bad");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(boost::json::parse(bad.body),
            boost::json::parse(R"({"detail": "Truncated multipart part"})"));

  app.set_error_handler([](std::exception_ptr e, const Request&) {
    try {
      std::rethrow_exception(e);
    } catch (const std::runtime_error&) {
      return error_response(502, "mapped");
    }
  });
  EXPECT_EQ(call(app, "GET", "/boom").status, 502);
  EXPECT_EQ(call(app, "GET", "/odd").status, 500);  // the hook itself threw: default answer
}

TEST(Routing, InvalidPatternsAreRefused) {
  App app;
  for (const char* p : {"/a/{", "/a/}", "/a/{}", "/a/{1x}", "/a/{x:int}", "/{x}/{x}"}) {
    EXPECT_THROW(app.route("GET", p, answer("x")), std::invalid_argument) << p;
  }
}

TEST(Routing, RoutesCanBeAddedWhileDispatching) {
  App app;
  app.route("GET", "/fixed", answer("fixed"));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        if (call(app, "GET", "/fixed").status != 200) ++failures;
      }
    });
  }
  for (int i = 0; i < 200; ++i) app.route("POST", "/tool/" + std::to_string(i), answer("tool"));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(call(app, "POST", "/tool/199").status, 200);
}

TEST(MakeRequest, SplitsAndDecodesTarget) {
  Request r = make_request("GET", "/a%20b/c?x=1&y=%20#frag");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "x=1&y=%20");
  EXPECT_EQ(r.query_param("y"), " ");
  Request absolute = make_request("GET", "http://host:1/p?q");
  EXPECT_EQ(absolute.path, "/p");
  EXPECT_EQ(absolute.raw_query, "q");
  EXPECT_EQ(make_request("GET", "*").path, "*");
}

TEST(Streams, CollectStreamRunsProducer) {
  Response r = streamed("text/plain", [](ChunkSink& sink) {
    sink.write("a");
    sink.write("bc");
  });
  collect_stream(r);
  EXPECT_EQ(r.body, "abc");
  EXPECT_FALSE(r.stream);
}

}  // namespace
}  // namespace kivo::web
