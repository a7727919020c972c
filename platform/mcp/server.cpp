#include "platform/mcp/server.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include "platform/kivo_core/exceptions.h"
#include "platform/mcp/logger.h"
#include "platform/request/context.h"
#include "platform/web/thread_snapshot.h"

namespace kivo::mcp {

namespace json = boost::json;

namespace {

constexpr std::string_view SERVER_INFO_KEY = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view INTERNAL_ERROR_TEXT = "Internal error";

}  // namespace

Server::Server(std::string name, ServerOptions options)
    : name_(std::move(name)),
      options_(std::move(options)),
      tools_(std::make_shared<const ToolList>()),
      serial_([] {
        static std::atomic<std::uint64_t> servers{0};
        return ++servers;
      }()) {}

void Server::add_tool(Tool tool) {
  if (tool.name.empty()) throw std::invalid_argument("A tool needs a name");
  if (!tool.handler) throw std::invalid_argument("Tool " + tool.name + " has no handler");
  const json::object* schema = tool.input_schema.if_object();
  const json::value* type = schema ? schema->if_contains("type") : nullptr;
  if (!type || !type->is_string() || type->get_string() != "object")
    throw std::invalid_argument("Tool " + tool.name +
                                " needs an input schema of \"type\": \"object\"");
  if (tool.output_schema && !tool.output_schema->is_object())
    throw std::invalid_argument("Tool " + tool.name +
                                " has an output schema that is not an object");

  auto added = std::make_shared<const Tool>(std::move(tool));
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<std::vector<std::shared_ptr<const Tool>>>(*tools_);
  auto same = std::find_if(next->begin(), next->end(),
                           [&](const auto& t) { return t->name == added->name; });
  if (same != next->end()) {
    mcp_logger()->warn("Tool {} registered again on server {}; replacing it", added->name, name_);
    *same = added;
  } else {
    next->push_back(added);
  }
  tools_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

std::vector<std::shared_ptr<const Tool>> Server::tools() const {
  std::lock_guard lock(mutex_);
  return *tools_;
}

std::shared_ptr<const Tool> Server::find_tool(std::string_view name) const {
  const auto tools = web::thread_snapshot(serial_, version_, mutex_, tools_);
  for (const auto& tool : *tools) {
    if (tool->name == name) return std::shared_ptr<const Tool>(tools, tool.get());
  }
  return nullptr;
}

json::object Server::capabilities() const {
  // Stateless serving has no channel for list-change notifications.
  return json::object{{"tools", json::object{{"listChanged", false}}}};
}

json::object Server::server_info() const {
  return json::object{{"name", name_}, {"version", options_.version}};
}

void Server::add_modern_fields(json::object& result) const {
  result["resultType"] = "complete";
  json::object meta;
  if (const json::value* existing = result.if_contains("_meta"); existing && existing->is_object())
    meta = existing->get_object();
  meta[SERVER_INFO_KEY] = server_info();
  result["_meta"] = std::move(meta);
}

json::object Server::handle_request(std::string_view method, const json::object& params, Era era,
                                    CallContext& ctx) const {
  json::object result(params.storage());  // the answer is built where the request is held
  if (era == Era::legacy && method == "initialize") {
    return initialize(params);
  } else if (era == Era::legacy && method == "ping") {
    return result;
  } else if (era == Era::modern && method == "server/discover") {
    result = discover();
  } else if (method == "tools/list") {
    result = list_tools(era);
  } else if (method == "tools/call") {
    result = call_tool(params, era, ctx);
  } else {
    throw McpError(METHOD_NOT_FOUND, "Method not found: " + std::string(method));
  }
  if (era == Era::modern) add_modern_fields(result);
  return result;
}

json::object Server::initialize(const json::object& params) const {
  // Answer the client's revision when it is one of ours, else our newest legacy one.
  std::string version(LATEST_LEGACY_VERSION);
  if (const json::value* requested = params.if_contains("protocolVersion");
      requested && requested->is_string()) {
    const auto& known = legacy_versions();
    if (std::find(known.begin(), known.end(), requested->get_string()) != known.end())
      version = std::string(requested->get_string());
  }
  json::object result{{"protocolVersion", version},
                      {"capabilities", capabilities()},
                      {"serverInfo", server_info()}};
  if (options_.instructions) result["instructions"] = *options_.instructions;
  return result;
}

json::object Server::discover() const {
  json::object result{{"supportedVersions", json::value_from(supported_versions())},
                      {"capabilities", capabilities()}};
  if (options_.instructions) result["instructions"] = *options_.instructions;
  result["ttlMs"] = options_.list_ttl_ms;
  result["cacheScope"] = "public";
  return result;
}

json::object Server::list_tools(Era era) const {
  json::array listed;
  for (const auto& tool : tools()) listed.push_back(tool->describe());
  json::object result{{"tools", std::move(listed)}};
  if (era == Era::modern) {
    result["ttlMs"] = options_.list_ttl_ms;
    // The list is the same for every caller of this server.
    result["cacheScope"] = "public";
  }
  return result;
}

json::object Server::call_tool(const json::object& params, Era, CallContext& ctx) const {
  const json::value* name = params.if_contains("name");
  if (!name || !name->is_string())
    throw McpError(INVALID_PARAMS, "Invalid params: tools/call needs a tool name");
  std::shared_ptr<const Tool> tool = find_tool(name->get_string());
  if (!tool) throw McpError(INVALID_PARAMS, "Unknown tool: " + std::string(name->get_string()));

  json::object arguments;
  if (const json::value* given = params.if_contains("arguments"); given && !given->is_null()) {
    if (!given->is_object())
      throw McpError(INVALID_PARAMS, "Invalid params: tool arguments must be an object");
    arguments = given->get_object();
  }

  std::optional<ToolResult> result;  // emplaced: an assignment would copy it out of its storage
  try {
    result.emplace(tool->handler(arguments, ctx));
  } catch (const McpError&) {
    throw;
  } catch (const kivo_core::KivoException& e) {
    mcp_logger()->info("Tool {} failed: {}", tool->name, e.message());
    result.emplace(ToolResult::error(e.message()));
  } catch (const std::invalid_argument& e) {
    mcp_logger()->info("Tool {} failed: {}", tool->name, e.what());
    result.emplace(ToolResult::error(e.what()));
  } catch (const std::exception& e) {
    // A call cancelled by its caller ends so; nobody reads its answer.
    if (request::cancelled())
      mcp_logger()->info("Tool {} ended by a cancel: {}", tool->name, e.what());
    else
      mcp_logger()->error("Tool {} raised {}: {}", tool->name, typeid(e).name(), e.what());
    result.emplace(ToolResult::error(std::string(INTERNAL_ERROR_TEXT)));
  } catch (...) {
    mcp_logger()->error("Tool {} raised an unknown exception", tool->name);
    result.emplace(ToolResult::error(std::string(INTERNAL_ERROR_TEXT)));
  }
  return std::move(*result).to_json(params.storage());
}

}  // namespace kivo::mcp
