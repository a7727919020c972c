// Batches held to one request's share: a cap on their messages, one deadline for all of them,
// and numbers the tools would get changed refused. Posted as raw JSON-RPC bodies.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fiber/fiber.h"
#include "platform/mcp/server.h"
#include "platform/mcp/streamable_http.h"
#include "platform/web/app.h"

namespace kivo::mcp {
namespace {

namespace json = boost::json;

struct Reply {
  int status = 0;
  json::value body;
};

// A server whose one tool counts its calls and takes `pause` each.
class BatchTest : public ::testing::Test {
 protected:
  void serve(StreamableHttpOptions options = {},
             std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    auto server = std::make_shared<Server>("batch_test");
    server->add_tool(Tool{"count", "Counts its calls.", json::parse(R"({"type": "object"})"),
                          std::nullopt, [this, pause](const json::object&, CallContext&) {
                            ++calls;
                            kivo::fiber::sleep_for(pause);
                            return ToolResult::text("counted");
                          }});
    app = make_streamable_http_app(server, std::move(options));
  }

  Reply post(std::string body) const {
    web::Request request = web::make_request("POST", "/mcp",
                                             {{"Host", "127.0.0.1:8080"},
                                              {"Content-Type", "application/json"},
                                              {"Accept", "application/json"}},
                                             std::move(body));
    web::Response response = app->dispatch(request);
    web::collect_stream(response);
    json::error_code ec;
    json::value parsed = json::parse(response.body, ec);
    return {response.status, ec ? json::value() : parsed};
  }

  static std::string calls_of(std::size_t n) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) body += ",";
      body += R"({"jsonrpc": "2.0", "id": )" + std::to_string(i + 1) +
              R"(, "method": "tools/call", "params": {"name": "count", "arguments": {}}})";
    }
    return body + "]";
  }

  std::atomic<int> calls{0};
  std::shared_ptr<web::App> app;
};

TEST_F(BatchTest, AtMostMaxBatchMessages) {
  serve();
  Reply full = post(calls_of(MAX_BATCH_MESSAGES));
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body.as_array().size(), MAX_BATCH_MESSAGES);
  EXPECT_EQ(calls.load(), static_cast<int>(MAX_BATCH_MESSAGES));

  calls = 0;
  Reply over = post(calls_of(MAX_BATCH_MESSAGES + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body.at("error").at("code"), json::value(INVALID_REQUEST));
  EXPECT_EQ(over.body.at("error").at("message"),
            json::value("Invalid Request: a batch may hold at most 100 messages, this one holds "
                        "101; send the rest in further requests"));
  EXPECT_FALSE(over.body.as_object().contains("id"));
  EXPECT_EQ(calls.load(), 0) << "a refused batch ran members";
}

TEST_F(BatchTest, OneDeadlineForTheWholeBatch) {
  StreamableHttpOptions options;
  options.batch_time = std::chrono::milliseconds(50);
  serve(options, std::chrono::milliseconds(100));
  // The first member outlasts the batch's time: the next request is not run, the
  // notification needs no answer either way.
  Reply r =
      post(R"([{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "count"}},
                    {"jsonrpc": "2.0", "method": "notifications/initialized"},
                    {"jsonrpc": "2.0", "id": "two", "method": "tools/call", "params": {"name": "count"}}])");
  ASSERT_EQ(r.status, 200);
  const json::array& answers = r.body.as_array();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].at("result").at("content").at(0).at("text"), json::value("counted"));
  EXPECT_EQ(answers[1].at("id"), json::value("two"));
  EXPECT_EQ(answers[1].at("error").at("code"), json::value(REQUEST_TIMEOUT));
  EXPECT_EQ(answers[1].at("error").at("message"),
            json::value("Request timed out: the batch used its 50 ms before this message was "
                        "reached; it was not run"));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(BatchTest, NumbersOutOfRangeAndDeepNestingAreParseErrors) {
  serve();
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  struct Case {
    const char* number;
    const char* message;
  };
  for (const Case& c :
       {Case{"-9223372036854775809",
             "Parse error: the number -9223372036854775809 is an integer beyond 64 "
             "bits; send it as text"},
        Case{"1e400",
             "Parse error: the number 1e400 is beyond the range of a double; send "
             "it as text"},
        Case{deep.c_str(), "Parse error: the input nests too deeply (more than 32 levels)"}}) {
    SCOPED_TRACE(c.number);
    Reply r = post(std::string(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                   "params": {"name": "count", "arguments": {"x": )") +
                   c.number + "}}}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.at("error").at("code"), json::value(PARSE_ERROR));
    EXPECT_EQ(r.body.at("error").at("message"), json::value(c.message));
  }
  EXPECT_EQ(calls.load(), 0);
  // In strings such text is no number, and numbers within range pass.
  Reply fine =
      post(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "count",
                        "arguments": {"s": "1e400 -9223372036854775809", "n": 18446744073709551615}}})");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace kivo::mcp
