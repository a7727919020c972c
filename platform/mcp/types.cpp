/*
 * Supplies the protocol revision lists and the JSON forms of tool results and tool descriptions. A
 * result starts in one of the ToolResult factories and ends in `to_json`, which uses it up; given
 * the same storage in both steps, its content is moved instead of copied.
 */
#include "platform/mcp/types.h"

#include "platform/json_text/writer.h"

namespace kivo::mcp {

namespace json = boost::json;

const std::vector<std::string>& legacy_versions() {
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26"};
  return versions;
}

const std::vector<std::string>& modern_versions() {
  static const std::vector<std::string> versions{std::string(MODERN_VERSION)};
  return versions;
}

const std::vector<std::string>& supported_versions() {
  static const std::vector<std::string> versions = [] {
    // Built once from copies of the two other lists, so a revision added to either of them appears
    // here as well.
    std::vector<std::string> all = modern_versions();
    all.insert(all.end(), legacy_versions().begin(), legacy_versions().end());
    return all;
  }();
  return versions;
}

// Looks up without inserting, unlike `operator[]`. The pointer stays valid until that entry is
// erased, even when others are added.
const json::value* CallContext::find_state(const std::string& key) const {
  auto it = state.find(key);
  return it == state.end() ? nullptr : &it->second;
}

namespace {

json::object text_block(std::string_view text, json::storage_ptr sp = {}) {
  json::object block(std::move(sp));
  block.reserve(2);
  block.emplace("type", "text");
  block.emplace("text", text);
  return block;
}

}  // namespace

ToolResult ToolResult::from_json(const json::value& value, json::storage_ptr sp) {
  ToolResult result{json::array(sp), std::nullopt, false};
  if (value.is_string()) {
    result.content.push_back(text_block(value.get_string(), sp));
    return result;
  }
  // An object {"a":1} gives both its JSON text and structured content; the array [1,2] gives text
  // only.
  result.content.push_back(text_block(kivo::json_text::compact(value), sp));
  // Legacy revisions allow only an object as structured content.
  if (value.is_object()) result.structured_content.emplace(value, sp);
  return result;
}

ToolResult ToolResult::text(std::string text) {
  ToolResult result;
  result.content.push_back(text_block(std::move(text)));
  return result;
}

ToolResult ToolResult::error(std::string text) {
  ToolResult result = ToolResult::text(std::move(text));
  result.is_error = true;
  return result;
}

// Callable only on an rvalue, because it empties the result's content and structured content.
json::object ToolResult::to_json(json::storage_ptr sp) && {
  json::object out(std::move(sp));
  out.reserve(3);
  out.emplace("content", std::move(content));
  if (structured_content) out.emplace("structuredContent", std::move(*structured_content));
  out.emplace("isError", is_error);
  return out;
}

// An empty description or an absent output schema is left out, not written as an empty value.
json::object Tool::describe() const {
  json::object out{{"name", name}};
  if (!description.empty()) out["description"] = description;
  out["inputSchema"] = input_schema;
  if (output_schema) out["outputSchema"] = *output_schema;
  return out;
}

}  // namespace kivo::mcp
