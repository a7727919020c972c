// Route handlers of remote tools, built at run time from their descriptions.
#include <stdexcept>

#include "kivo_server_plugins/common/remote/plugin.h"

namespace kivo::common::remote {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::handler::Arg;
using kivo::handler::ParamInfo;
using kivo::handler::ParamKind;

namespace {

const json::object& schema_properties(const json::value& input_schema) {
  static const json::object none;
  const json::object* schema = input_schema.if_object();
  if (!schema) throw std::invalid_argument("input schema is not a JSON object");
  const json::value* p = schema->if_contains("properties");
  if (!p || p->is_null()) return none;
  if (!p->is_object()) throw std::invalid_argument("\"properties\" is not a JSON object");
  return p->get_object();
}

kivo::handler::TypeRef model_type(const rec::RecordTypePtr& model) {
  auto t = std::make_shared<kivo::handler::TypeDesc>();
  t->kind = kivo::handler::TypeKind::TypedRecord;
  t->name = model->name;
  t->record = model;
  t->export_schema = [model] { return json::value(rec::json_schema(*model)); };
  t->record_type = rec::type::record(model);
  return t;
}

bool counts_as_true(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return v.get_bool();
    case json::kind::int64:
      return v.get_int64() != 0;
    case json::kind::uint64:
      return v.get_uint64() != 0;
    case json::kind::double_:
      return v.get_double() != 0.0;
    case json::kind::string:
      return !v.get_string().empty();
    case json::kind::array:
      return !v.get_array().empty();
    case json::kind::object:
      return !v.get_object().empty();
  }
  return false;
}

}  // namespace

ParamInfo RemoteServerPlugin::_create_header_parameter() const {
  ParamInfo p;
  p.name = "http_headers";
  p.kind = ParamKind::Headers;
  p.type = kivo::handler::type_of<ExposedDefaultHeaders>();
  p.has_default = false;
  return p;
}

ParamInfo RemoteServerPlugin::_create_basemodel_parameter(const std::string& param_name,
                                                          const std::string& tool_name,
                                                          const json::value& input_schema) const {
  rec::RecordTypePtr model =
      _create_basemodel_from_schema(title_case(tool_name) + "Request", input_schema);
  ParamInfo p;
  p.name = param_name;
  p.kind = ParamKind::RequestModel;
  p.type = model_type(model);
  p.has_default = false;
  p.from_json = [model](const json::value& v, rec::Context& ctx) {
    return Arg::of(DynamicRequestModel::validate(model, v, ctx));
  };
  return p;
}

std::vector<ParamInfo> RemoteServerPlugin::_create_function_parameters(
    const std::string& tool_name, const json::value& input_schema) const {
  std::vector<ParamInfo> parameters{_create_header_parameter()};
  if (!schema_properties(input_schema).empty())
    parameters.push_back(_create_basemodel_parameter("request", tool_name, input_schema));
  return parameters;
}

json::object RemoteServerPlugin::_extract_tool_arguments(const std::vector<ParamInfo>& parameters,
                                                         std::span<const Arg> arguments) {
  json::object out;
  for (std::size_t i = 0; i < parameters.size() && i < arguments.size(); ++i) {
    if (parameters[i].name != "request" || arguments[i].empty()) continue;
    const Arg& a = arguments[i];
    if (a.holds<DynamicRequestModel>()) {
      const auto& model = a.as<DynamicRequestModel>();
      rec::DumpOptions options;
      // The response-filter fields steer the answer and never reach the tool.
      options.exclude = {"response_fields", "response_filters"};
      out = model.record.dump(options);
    } else if (a.holds<rec::DynamicRecord>()) {
      out = a.as<rec::DynamicRecord>().dump();
    } else if (a.holds<json::object>()) {
      out = a.as<json::object>();
    } else if (a.holds<json::value>()) {
      const json::value& v = a.as<json::value>();
      if (!counts_as_true(v)) continue;
      if (v.is_object())
        out = v.get_object();
      else
        out["request"] = v;
    } else {
      throw std::invalid_argument("argument 'request' has an unsupported type");
    }
  }
  return out;
}

json::object RemoteServerPlugin::_remove_none_values(const json::object& tool_args) {
  json::object out;
  for (const auto& [key, value] : tool_args) {
    if (value.is_null()) continue;
    if (value.is_object()) {
      json::object cleaned = _remove_none_values(value.get_object());
      if (!cleaned.empty()) out.emplace(key, std::move(cleaned));
    } else if (value.is_array()) {
      json::array items;
      for (const auto& item : value.get_array()) {
        if (item.is_object()) {
          json::object cleaned = _remove_none_values(item.get_object());
          if (!cleaned.empty()) items.emplace_back(std::move(cleaned));
        } else {
          items.push_back(item);
        }
      }
      out.emplace(key, std::move(items));
    } else {
      out.emplace(key, value);
    }
  }
  return out;
}

kivo::handler::RouteHandlerObject::Invoke RemoteServerPlugin::_create_handler_function(
    const std::string& tool_name, const std::vector<ParamInfo>& parameters) {
  return [this, tool_name, parameters](std::span<const Arg> bound) -> kivo::handler::HandlerResult {
    json::object arguments = _remove_none_values(_extract_tool_arguments(parameters, bound));
    std::optional<ExposedDefaultHeaders> headers;
    for (std::size_t i = 0; i < parameters.size() && i < bound.size(); ++i)
      if (parameters[i].name == "http_headers" && bound[i].holds<ExposedDefaultHeaders>())
        headers = bound[i].as<ExposedDefaultHeaders>();
    return kivo::handler::HandlerResult(execute_tool(tool_name, arguments, headers));
  };
}

kivo::handler::RouteHandler RemoteServerPlugin::_convert_tool_schema_to_route_handler(
    const json::object& tool_schema, const std::string& display_name) {
  const json::value* name_value = tool_schema.if_contains("name");
  if (!name_value || !name_value->is_string())
    throw std::invalid_argument("tool description has no \"name\"");
  const std::string tool_name(name_value->get_string());
  static const json::value empty_schema = json::object();
  const json::value* input_schema = tool_schema.if_contains("input_schema");
  if (!input_schema) input_schema = &empty_schema;
  auto parameters = _create_function_parameters(tool_name, *input_schema);
  auto invoke = _create_handler_function(tool_name, parameters);
  std::string doc = "Remote tool: " + tool_name;
  if (const json::value* d = tool_schema.if_contains("description"))
    doc = d->is_string() ? std::string(d->get_string()) : std::string();
  return std::make_shared<kivo::handler::RouteHandlerObject>(
      display_name, std::move(doc), std::move(parameters), kivo::handler::any_type(),
      std::move(invoke));
}

}  // namespace kivo::common::remote
