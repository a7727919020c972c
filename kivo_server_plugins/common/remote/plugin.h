#pragma once
// Base of plugins whose operations are the tools of a remote tool server, learned at run time.
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/common/integration_operations.h"
#include "kivo_server_plugins/handler/interface.h"
#include "kivo_server_plugins/handler/model.h"
#include "platform/fiber/fiber.h"
#include "platform/kivo_core/plugin.h"
#include "platform/record/record.h"

namespace kivo::web {
struct Request;
}

namespace kivo::common::remote {

// Deepest nesting of a tool's input schema that is converted; deeper schemas fail that tool.
inline constexpr std::size_t MAX_SCHEMA_DEPTH = 32;

// The request of a remote tool: the validated run-time record, plus the response fields and
// filters it carries, as the response wrapper reads them.
class DynamicRequestModel : public kivo::handler::BaseRequestModel {
 public:
  kivo::record::DynamicRecord record;

  // Validates `input` against `type` (a model made by _create_basemodel_from_schema).
  static DynamicRequestModel validate(const kivo::record::RecordTypePtr& type,
                                      const boost::json::value& input, kivo::record::Context& ctx);
};

// What _create_field_definition answers beside the field type.
struct FieldDefinition {
  bool required = false;
  boost::json::value default_value;  // optional fields only
  std::optional<std::string> description;
};

// Each character with case upper-cased at the start or after one without case, lower-cased
// after one with case (ASCII letters have case here).
std::string title_case(std::string_view text);

// Tool-description mapping (route key → {"name", "description", "input_schema"}) comes from
// _fetch_tools. initialize() starts the first load in the background; each tool becomes the
// POST route "/" + key. Keys are limited to [A-Za-z0-9_.-] and may not name a management
// path; a tool that fails to convert is logged and skipped.
//
// Threads: loads run one at a time and change the Router only under this object's lock.
// Serving handlers read a remote plugin's routes through get_routes(), never through the
// Router directly, so they always see a whole table.
class RemoteServerPlugin : public kivo_core::Plugin,
                           public kivo::handler::PluginRouter,
                           public IntegrationOperations {
 public:
  using handler_type = kivo::handler::HttpHandler;

  explicit RemoteServerPlugin(const kivo_core::ServiceBundle& services);
  ~RemoteServerPlugin() override;

  // Starts generate_tools() on a background thread owned by the plugin.
  void initialize() override;

  // Base URL of the remote tool server; the base never reads it.
  std::string base_url;

  // A copy of the tool table.
  boost::json::object tools() const;
  // The routes as they stand, read under the lock.
  std::vector<kivo::handler::RouteEntry> get_routes() const;

  // True when the tool table is not empty, loading it first when it is.
  bool ensure_tools_loaded();
  // One load: fetch, merge, register. {"tools": table}, or nothing after a failed load.
  std::optional<boost::json::object> generate_tools();

  // Fetches the tool descriptions from the remote server.
  virtual boost::json::object _fetch_tools() = 0;
  // Runs one tool for the caller.
  virtual boost::json::value execute_tool(const std::string& tool_name,
                                          const boost::json::object& arguments,
                                          const std::optional<ExposedDefaultHeaders>& headers) = 0;

  // Management route handlers.
  boost::json::value _handle_user_has_integration(const ExposedDefaultHeaders& headers);
  boost::json::value _handle_initialize_authorization(const AuthorizationRequest& request,
                                                      const ExposedDefaultHeaders& headers);
  kivo::handler::HandlerResult _handle_auth_schema(const ExposedDefaultHeaders& headers);
  boost::json::value _handle_select_integration(const std::string& user_identifier,
                                                const ExposedDefaultHeaders& headers);
  boost::json::value _handle_remove_integration(const std::string& user_identifier,
                                                const ExposedDefaultHeaders& headers);
  // A failure answers {"success": false, "error": "No Integration Found"}.
  boost::json::value _handle_get_integration(const std::string& user_identifier,
                                             const ExposedDefaultHeaders& headers);
  std::shared_ptr<kivo::handler::RedirectResponse> _handle_success_authorize_callback(
      const kivo::web::Request& request);

  // ---- request models from tool JSON Schemas ----
  kivo::record::RecordTypePtr _create_basemodel_from_schema(const std::string& schema_name,
                                                            const boost::json::value& json_schema,
                                                            bool is_top_level = true,
                                                            std::size_t depth = 0) const;
  std::pair<kivo::record::Type, FieldDefinition> _create_field_definition(
      const std::string& prop_name, const boost::json::value& prop_schema,
      const std::vector<std::string>& required_fields, const std::string& schema_name,
      std::size_t depth = 0) const;
  kivo::record::Type _get_field_type(const boost::json::value& prop_schema,
                                     const std::string& prop_name, const std::string& schema_name,
                                     std::size_t depth = 0) const;
  kivo::record::Type _json_schema_to_field_type(const boost::json::value& prop_schema,
                                                std::size_t depth = 0) const;
  std::optional<std::string> _normalize_schema_type(const boost::json::value& prop_schema) const;
  kivo::record::Type _handle_array_type(const boost::json::value& prop_schema,
                                        std::size_t depth = 0) const;
  kivo::record::Type _create_union_from_schemas(const boost::json::value& schemas,
                                                std::size_t depth = 0) const;

  // ---- tool route handlers ----
  kivo::handler::ParamInfo _create_header_parameter() const;
  kivo::handler::ParamInfo _create_basemodel_parameter(
      const std::string& param_name, const std::string& tool_name,
      const boost::json::value& input_schema) const;
  std::vector<kivo::handler::ParamInfo> _create_function_parameters(
      const std::string& tool_name, const boost::json::value& input_schema) const;
  // The tool arguments from the bound arguments (in parameter order; empty: not given).
  static boost::json::object _extract_tool_arguments(
      const std::vector<kivo::handler::ParamInfo>& parameters,
      std::span<const kivo::handler::Arg> arguments);
  static boost::json::object _remove_none_values(const boost::json::object& tool_args);
  // The call behind a tool handler.
  kivo::handler::RouteHandlerObject::Invoke _create_handler_function(
      const std::string& tool_name, const std::vector<kivo::handler::ParamInfo>& parameters);
  kivo::handler::RouteHandler _convert_tool_schema_to_route_handler(
      const boost::json::object& tool_schema, const std::string& display_name);

 protected:
  // Waits for the background load. A subclass whose fetch uses its own members calls it first
  // thing in its destructor.
  void wait_for_background_load();

 private:
  void _set_routes();  // called with load_mutex_ held

  mutable std::mutex
      state_mutex_;  // guards tools_ and every Router change and read after initialize()
  kivo::fiber::Mutex load_mutex_;  // one load at a time; held across the outbound fetch
  std::mutex loader_mutex_;        // guards loader_
  boost::json::object tools_;
  std::thread loader_;
};

}  // namespace kivo::common::remote
