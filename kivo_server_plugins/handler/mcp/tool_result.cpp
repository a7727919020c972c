#include "kivo_server_plugins/handler/mcp/tool_result.h"

#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

namespace kivo::handler::mcp {

namespace json = boost::json;

namespace {

// A member that marks its object a failure, and the value that does.
struct FailureShape {
  std::string_view key;
  bool (*fails)(const json::value& member);
};

constexpr FailureShape FAILURE_SHAPES[] = {
    {"success", [](const json::value& v) { return v.is_bool() && !v.get_bool(); }},
    {"status", [](const json::value& v) { return v.is_string() && v.get_string() == "error"; }},
};

bool has_failure_shape(const json::object& object) {
  for (const FailureShape& shape : FAILURE_SHAPES) {
    if (const json::value* member = object.if_contains(shape.key); member && shape.fails(*member))
      return true;
  }
  return false;
}

// A text that holds the JSON of an object with a failure shape.
bool text_has_failure_shape(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') return false;
  json::monotonic_resource arena;
  json::error_code ec;
  const json::value parsed = json::parse(text, ec, &arena);
  return !ec && parsed.is_object() && has_failure_shape(parsed.get_object());
}

}  // namespace

bool reports_failure(const json::value& payload) {
  const json::object* object = payload.if_object();
  if (!object) return false;
  if (has_failure_shape(*object)) return true;
  const json::value* data = object->if_contains("data");
  if (!data || !object->contains("meta")) return false;
  if (const json::object* inner = data->if_object()) return has_failure_shape(*inner);
  if (const json::string* text = data->if_string()) return text_has_failure_shape(*text);
  return false;
}

kivo::mcp::ToolResult tool_result(const json::value& payload, json::storage_ptr sp) {
  kivo::mcp::ToolResult result = kivo::mcp::ToolResult::from_json(payload, std::move(sp));
  result.is_error = reports_failure(payload);
  return result;
}

}  // namespace kivo::handler::mcp
