#pragma once
// What tools see of an MCP call and what they hand back.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/web/request.h"

namespace kivo::mcp {

// Protocol revisions this library speaks. The legacy ones open with `initialize`; the modern
// one carries version and client capabilities in every request's `_meta`.
inline constexpr std::string_view LATEST_LEGACY_VERSION = "2025-11-25";
inline constexpr std::string_view MODERN_VERSION = "2026-07-28";
// The revision assumed for a legacy request that names none.
inline constexpr std::string_view DEFAULT_LEGACY_VERSION = "2025-03-26";
const std::vector<std::string>& legacy_versions();  // newest first
const std::vector<std::string>& modern_versions();
const std::vector<std::string>& supported_versions();  // modern first, then legacy

// JSON-RPC and MCP error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int HEADER_MISMATCH = -32020;
inline constexpr int UNSUPPORTED_PROTOCOL_VERSION = -32022;
// A batch member not run because the batch's time ran out.
inline constexpr int REQUEST_TIMEOUT = -32001;
// A call its caller cancelled, answered to a client that takes no event stream.
inline constexpr int REQUEST_CANCELLED = -32800;

// Thrown by a tool (or the library) to end the call as a JSON-RPC error instead of a tool
// result with `isError`.
class McpError : public std::runtime_error {
 public:
  McpError(int code, std::string message, std::optional<boost::json::value> data = std::nullopt)
      : std::runtime_error(message), code_(code), data_(std::move(data)) {}
  int code() const noexcept { return code_; }
  const std::optional<boost::json::value>& data() const noexcept { return data_; }

 private:
  int code_;
  std::optional<boost::json::value> data_;
};

// The credentials an authentication provider accepted for the request being served.
struct AccessToken {
  std::string token;
  std::string client_id;
  std::vector<std::string> scopes;
  boost::json::object claims;
  std::optional<std::int64_t> expires_at;  // seconds since the epoch; none: no expiry
};

// One per HTTP request, handed explicitly to the auth hook and to every tool it runs.
struct CallContext {
  explicit CallContext(const web::Request& http_request) : request(http_request) {}

  const web::Request& request;                      // the HTTP request behind the call
  std::optional<AccessToken> access_token;          // set by the authentication provider
  std::map<std::string, boost::json::value> state;  // per-request store by key
  // Where the answer is built (the request's arena); the default heap when not set.
  boost::json::storage_ptr storage;

  // The value stored under `key`, or none.
  const boost::json::value* find_state(const std::string& key) const;
};

struct ToolResult {
  boost::json::array content;  // content blocks, e.g. {"type": "text", "text": "..."}
  std::optional<boost::json::value> structured_content;
  bool is_error = false;

  // An object becomes its JSON text plus `structuredContent`; a string its own text; any
  // other value its JSON text. Built in `sp`.
  static ToolResult from_json(const boost::json::value& value, boost::json::storage_ptr sp = {});
  static ToolResult text(std::string text);
  static ToolResult error(std::string text);

  // The content moved, not copied, when it is held in `sp`.
  boost::json::object to_json(boost::json::storage_ptr sp = {}) &&;
};

using ToolHandler = std::function<ToolResult(const boost::json::object& arguments, CallContext&)>;

// A function tool. Arguments arrive by name as the client sent them; the handler checks them.
struct Tool {
  std::string name;
  std::string description;
  boost::json::value input_schema;  // a JSON Schema object with "type": "object"
  std::optional<boost::json::value> output_schema;
  ToolHandler handler;

  // The entry of a tools/list answer.
  boost::json::object describe() const;
};

}  // namespace kivo::mcp
