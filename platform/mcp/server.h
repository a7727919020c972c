#pragma once
// An MCP server: its identity and its tools, and the protocol methods that serve them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/mcp/auth.h"
#include "platform/mcp/types.h"

namespace kivo::mcp {

struct ServerOptions {
  std::string version = "1.0.0";
  std::optional<std::string> instructions;
  // None: no authentication of the library's own (callers may still check inside tools).
  std::shared_ptr<AuthProvider> auth;
  // Freshness hint of list and discovery answers under the modern revision.
  std::int64_t list_ttl_ms = 60'000;
};

// Which shape of the protocol a request is served under.
enum class Era { legacy, modern };

// Thread-safe: tools may be added while calls are served (remote plugins load theirs later).
class Server {
 public:
  explicit Server(std::string name, ServerOptions options = {});

  const std::string& name() const { return name_; }
  const std::string& version() const { return options_.version; }
  const std::optional<std::string>& instructions() const { return options_.instructions; }
  const std::shared_ptr<AuthProvider>& auth_provider() const { return options_.auth; }

  // Adds a tool; a tool of the same name is replaced in its place. Throws
  // std::invalid_argument for an empty name, a missing handler or an input schema that is
  // not an object schema.
  void add_tool(Tool tool);
  // In the order they were first added.
  std::vector<std::shared_ptr<const Tool>> tools() const;
  std::shared_ptr<const Tool> find_tool(std::string_view name) const;

  // Serves one JSON-RPC request of an already validated message and answers its result.
  // Throws McpError for a JSON-RPC error answer.
  boost::json::object handle_request(std::string_view method, const boost::json::object& params,
                                     Era era, CallContext& ctx) const;

 private:
  boost::json::object initialize(const boost::json::object& params) const;
  boost::json::object discover() const;
  boost::json::object list_tools(Era era) const;
  boost::json::object call_tool(const boost::json::object& params, Era era, CallContext& ctx) const;
  boost::json::object capabilities() const;
  boost::json::object server_info() const;
  void add_modern_fields(boost::json::object& result) const;

  const std::string name_;
  const ServerOptions options_;
  using ToolList = std::vector<std::shared_ptr<const Tool>>;
  mutable std::mutex mutex_;  // guards the pointer only; tool lists are immutable
  std::shared_ptr<const ToolList> tools_;
  std::atomic<std::uint64_t> version_{0};  // of tools_, changed with it
  const std::uint64_t serial_;             // names this server in the threads' kept lists
};

}  // namespace kivo::mcp
