#include "tests/platform/mcp/demo_tools.h"
#include "platform/fiber/cancel.h"
#include "platform/fiber/fiber.h"
#include "platform/request/context.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "platform/kivo_core/exceptions.h"

namespace kivo::mcp::demo {

namespace json = boost::json;

namespace {

json::value schema(std::string_view text) { return json::parse(text); }

std::string string_arg(const json::object& arguments, std::string_view name) {
  const json::value* v = arguments.if_contains(name);
  if (!v || !v->is_string()) throw std::invalid_argument(std::string(name) + " must be a string");
  return std::string(v->get_string());
}

double number_arg(const json::object& arguments, std::string_view name) {
  const json::value* v = arguments.if_contains(name);
  if (!v || !v->is_number()) throw std::invalid_argument(std::string(name) + " must be a number");
  return v->to_number<double>();
}

// Lets two calls meet: each waits until the other has arrived, so both are in flight at once.
class Rendezvous {
 public:
  bool arrive() {
    std::unique_lock lock(mutex_);
    std::size_t generation = generation_;
    if (++waiting_ == 2) {
      waiting_ = 0;
      ++generation_;
      cv_.notify_all();
      return true;
    }
    bool met =
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return generation_ != generation; });
    if (!met) --waiting_;
    return met;
  }

 private:
  std::mutex mutex_;
  kivo::fiber::CondVar cv_;     // waiting calls suspend their fibers
  std::size_t waiting_ = 0;     // guarded by mutex_
  std::size_t generation_ = 0;  // guarded by mutex_
};

}  // namespace

void add_demo_tools(Server& server) {
  server.add_tool(
      Tool{"echo", "Echoes the given text back as an object.",
           schema(R"({"type": "object", "properties": {"text": {"type": "string"}},
                 "required": ["text"]})"),
           std::nullopt, [](const json::object& arguments, CallContext&) {
             return ToolResult::from_json(json::object{{"text", string_arg(arguments, "text")}});
           }});

  server.add_tool(Tool{"add", "Adds two numbers.", schema(R"({"type": "object",
                 "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
                 "required": ["a", "b"]})"),
                       schema(R"({"type": "object", "properties": {"sum": {"type": "number"}},
                 "required": ["sum"]})"),
                       [](const json::object& arguments, CallContext&) {
                         double sum = number_arg(arguments, "a") + number_arg(arguments, "b");
                         return ToolResult::from_json(json::object{{"sum", sum}});
                       }});

  server.add_tool(Tool{"fail", "Fails in the chosen way: kivo, internal or protocol.",
                       schema(R"({"type": "object",
                 "properties": {"mode": {"type": "string",
                                         "enum": ["kivo", "internal", "protocol"]}},
                 "required": ["mode"]})"),
                       std::nullopt, [](const json::object& arguments, CallContext&) -> ToolResult {
                         std::string mode = string_arg(arguments, "mode");
                         if (mode == "kivo")
                           throw kivo_core::UnauthorizedException("Invalid API key.");
                         if (mode == "protocol") throw McpError(1001, "Demo protocol failure");
                         throw std::runtime_error("simulated internal failure at step 3");
                       }});

  auto meeting = std::make_shared<Rendezvous>();
  server.add_tool(Tool{"rendezvous",
                       "Waits for a second concurrent call, then answers its own tag.",
                       schema(R"({"type": "object", "properties": {"tag": {"type": "string"}},
                 "required": ["tag"]})"),
                       std::nullopt, [meeting](const json::object& arguments, CallContext&) {
                         std::string tag = string_arg(arguments, "tag");
                         if (!meeting->arrive()) return ToolResult::error("No second call arrived");
                         return ToolResult::from_json(json::object{{"tag", tag}});
                       }});

  // Waits up to 30 s for its call to be cancelled; with "count" it answers how many calls it
  // holds and how many its callers cancelled.
  struct Held {
    std::atomic<int> holding{0};
    std::atomic<int> cancelled{0};
  };
  auto held = std::make_shared<Held>();
  server.add_tool(
      Tool{"hold", "Waits until its call is cancelled, or counts the calls held and cancelled.",
           schema(R"({"type": "object", "properties": {"count": {"type": "boolean"}}})"),
           std::nullopt, [held](const json::object& arguments, CallContext&) {
             if (const json::value* count = arguments.if_contains("count");
                 count && count->is_bool() && count->get_bool())
               return ToolResult::from_json(json::object{{"holding", held->holding.load()},
                                                         {"cancelled", held->cancelled.load()}});
             kivo::fiber::Waiter woken;
             const kivo::fiber::CancelCallback on_cancel(kivo::request::current_cancel_flag(),
                                                         [&woken] { woken.wake(); });
             ++held->holding;
             woken.wait(kivo::fiber::CondVar::deadline_after(std::chrono::seconds(30)));
             --held->holding;
             if (kivo::request::cancelled()) ++held->cancelled;
             return ToolResult::text("held");
           }});

  server.add_tool(Tool{"test_simple_text", "Answers a fixed text.",
                       schema(R"({"type": "object", "properties": {}})"), std::nullopt,
                       [](const json::object&, CallContext&) {
                         return ToolResult::text("This is a simple text response for testing.");
                       }});

  server.add_tool(Tool{"test_error_handling", "Always fails with a tool error.",
                       schema(R"({"type": "object", "properties": {}})"), std::nullopt,
                       [](const json::object&, CallContext&) -> ToolResult {
                         throw std::invalid_argument("This tool intentionally returns an error");
                       }});

  server.add_tool(Tool{"json_schema_2020_12_tool", "Tool with JSON Schema 2020-12 features",
                       schema(R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
                 "type": "object",
                 "$defs": {"address": {"type": "object",
                                       "properties": {"street": {"type": "string"},
                                                      "city": {"type": "string"}}}},
                 "properties": {"name": {"type": "string"},
                                "address": {"$ref": "#/$defs/address"}},
                 "additionalProperties": false})"),
                       std::nullopt, [](const json::object& arguments, CallContext&) {
                         return ToolResult::from_json(arguments);
                       }});
}

std::shared_ptr<Server> make_demo_server() {
  ServerOptions options;
  options.version = "0.1.0";
  options.instructions = "Demo tools for the MCP library tests.";
  auto server = std::make_shared<Server>("kivo_demo", std::move(options));
  add_demo_tools(*server);
  return server;
}

}  // namespace kivo::mcp::demo
