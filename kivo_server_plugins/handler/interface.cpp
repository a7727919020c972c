#include "kivo_server_plugins/handler/interface.h"

#include <memory>

#include "kivo_server_plugins/common/filter/filter.h"
#include "kivo_server_plugins/handler/model.h"
#include "kivo_server_plugins/handler/response/response.h"
#include "platform/kivo_core/json.h"

namespace kivo::handler {

namespace json = boost::json;

namespace {

bool key_may_change(std::string_view key) {
  for (char c : key)
    if ((c >= 'A' && c <= 'Z') || c == '-' || c == ' ') return true;
  return false;
}

// True when some key would not come out of the snake_case rule unchanged. Keys of lower-case
// letters, digits and other characters always do, so most data skips the conversion copy.
bool has_convertible_key(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (key_may_change(kv.key()) || has_convertible_key(kv.value())) return true;
      return false;
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (has_convertible_key(e)) return true;
      return false;
    default:
      return false;
  }
}

// Puts `with` in `slot` keeping its storage (an assignment would copy it into the slot's).
template <class V, class W>
void adopt(V& slot, W&& with) noexcept {
  std::destroy_at(&slot);
  std::construct_at(&slot, std::forward<W>(with));
}

// The data with snake_case keys; a replaced original goes to `retained`.
void snake_case_keys(json::value& data, std::vector<json::value>& retained,
                     bool keys_converted = true) {
  if (!keys_converted) return;
  if (!has_convertible_key(data)) return;
  // The copy is built in an arena that the answer owns (its envelope too): one block, not one
  // per member.
  json::value converted = kivo_core::convert_keys_to_snake_case(
      data, kivo_core::default_snake_case_options(), kivo_core::json_arena());
  retained.push_back(std::move(data));
  adopt(data, std::move(converted));
}

}  // namespace

json::value select_fields(json::value&& data, const std::vector<std::string>& paths) {
  json::storage_ptr sp = data.storage();
  return select_fields(std::move(data), paths, sp);
}

json::value select_fields(json::value&& data, const std::vector<std::string>& paths,
                          const json::storage_ptr& sp) {
  return kivo_core::filter_json(std::move(data), paths, sp);
}

std::shared_ptr<Router> router_of(const kivo_core::Plugin& plugin) {
  if (const auto* holder = dynamic_cast<const PluginRouter*>(&plugin)) return holder->router;
  return nullptr;
}

WrappedResponse shape_response(HandlerResult result, const BaseRequestModel* request_model) {
  WrappedResponse out;
  if (result.is_status_marker()) request_model = nullptr;
  json::value data;
  switch (result.shape()) {
    case HandlerResult::Shape::Response: {
      const auto& response = result.response();
      if (std::dynamic_pointer_cast<RedirectResponse>(response)) {
        out.kind = WrappedResponse::Kind::Redirect;
        out.status_code = response->status_code();
        out.response = response;
        return out;
      }
      if (std::dynamic_pointer_cast<StreamingResponse>(response)) {
        out.kind = WrappedResponse::Kind::Streamed;
        out.status_code = response->status_code();
        out.response = response;
        return out;
      }
      out.status_code = response->status_code();
      data = kivo_core::to_dict(response->body());
      break;
    }
    case HandlerResult::Shape::ResponsePair:
      data = kivo_core::to_dict(result.response()->body());
      break;
    default:
      adopt(data, std::move(result.data()));  // keeps the data's storage (an arena's, say)
      break;
  }
  const auto* filters =
      request_model && request_model->response_filters && !request_model->response_filters->empty()
          ? &*request_model->response_filters
          : nullptr;
  std::optional<kivo_core::FieldSelection> selection;
  if (request_model && request_model->response_fields && !request_model->response_fields->empty())
    selection.emplace(*request_model->response_fields);
  // The selection is small: it is built in an arena that the answer owns.
  const json::storage_ptr arena = selection ? kivo_core::json_arena() : json::storage_ptr();
  bool selected = false;
  if (filters && (data.is_array() || data.is_object())) {
    // One pass: each element is checked for keys to convert, pruned, judged and trimmed to the
    // selection while it is in cache. Data with keys to convert is converted as a whole and
    // filtered again: the elements already pruned had no such keys, and pruning them twice
    // gives the same result.
    const bool single = data.is_object();
    json::array picked(arena);
    kivo::common::filter::KeptElement pick;
    if (selection) {
      if (!single) picked.reserve(data.get_array().size());
      pick = [&](const json::value& element) {
        picked.push_back(selection->select(element, arena));
      };
    }
    auto filtered = kivo::common::filter::filter_items_checked(
        std::move(data), *filters, &out.retained,
        [&result](const json::value& e) { return result.keeps_keys() || !has_convertible_key(e); },
        pick);
    if (filtered && selection) {
      out.retained.push_back(std::move(*filtered));
      adopt(data, single ? json::value(std::move(picked.at(0))) : json::value(std::move(picked)));
      selected = true;
    } else if (filtered) {
      data = std::move(*filtered);
    } else {
      snake_case_keys(data, out.retained, !result.keeps_keys());
      data = kivo::common::filter::filter_items_by_custom_fields(std::move(data), *filters,
                                                                 &out.retained);
    }
  } else {
    snake_case_keys(data, out.retained, !result.keeps_keys());
  }
  if (selection && !selected) {
    json::value trimmed = selection->select(std::move(data), arena);
    out.retained.push_back(std::move(data));
    adopt(data, std::move(trimmed));
  }
  adopt(out.data, std::move(data));
  adopt(out.meta, std::move(result.meta()));
  return out;
}

json::value WrappedResponse::envelope() const& {
  return response::make_envelope(data, json::value(meta, data.storage()));
}

json::value WrappedResponse::envelope() && {
  return response::make_envelope(std::move(data), std::move(meta));
}

WrappedResponse WrappedHandler::operator()(const CallArgs& args) const {
  HandlerResult result = handler_->call(args);
  if (result.shape() == HandlerResult::Shape::Response) {
    const auto& r = result.response();
    if (std::dynamic_pointer_cast<RedirectResponse>(r) ||
        std::dynamic_pointer_cast<StreamingResponse>(r))
      return shape_response(std::move(result), nullptr);
  }
  // A model passed by name wins over one passed by position.
  const BaseRequestModel* model = nullptr;
  for (const Arg& a : args.positional) {
    if (a.request_model()) {
      model = a.request_model();
      break;
    }
  }
  for (const auto& [name, a] : args.named) {
    if (a.request_model()) {
      model = a.request_model();
      break;
    }
  }
  return shape_response(std::move(result), model);
}

std::shared_ptr<const WrappedHandler> wrap_response(RouteHandler handler) {
  return std::make_shared<const WrappedHandler>(std::move(handler));
}

HttpHandler::HttpHandler(std::string base_api_prefix,
                         std::shared_ptr<const auth::AuthenticationSchema> authentication_schema)
    : base_api_prefix(std::move(base_api_prefix)),
      authentication_schema(std::move(authentication_schema)) {}

kivo_core::ServiceBundle HttpHandler::create_injections(const HttpHandler*) {
  kivo_core::ServiceBundle bundle;
  bundle.put_factory<Router>([] { return std::make_shared<Router>(); });
  return bundle;
}

void HttpHandler::initialize_plugin(HttpHandler* instance, kivo_core::Plugin& plugin) {
  if (!instance) return;
  instance->handle_routing(plugin.name, router_of(plugin));
}

std::shared_ptr<RedirectResponse> HttpHandler::redirect(const std::string& url,
                                                        int status_code) const {
  return std::make_shared<RedirectResponse>(url, status_code);
}

json::array HttpHandler::get_plugin_routes(const kivo_core::Plugin& plugin) const {
  return get_plugin_routes(plugin.name, router_of(plugin));
}

json::array HttpHandler::get_plugin_routes(const std::string& name,
                                           const std::shared_ptr<Router>& router) const {
  json::array result;
  if (!router) return result;
  const SchemaExtractor& extractor = get_schema_extractor();
  for (const RouteEntry& route : router->get_routes()) {
    json::object info;
    std::string_view method = method_name(route.method);
    info["method"] = method;
    info["plugin_path"] = route.path;
    info["path"] = base_api_prefix + name + route.path;
    info["docstring"] =
        route.handler->doc().empty() ? "No description available" : route.handler->doc();
    info["parameters"] = extractor.get_route_parameters(route.handler);
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      auto body = extractor.get_request_body(route.handler);
      if (body && !body->empty()) info["request_body"] = std::move(*body);
    }
    info["response"] = extractor.get_response_schema(route.handler);
    result.push_back(std::move(info));
  }
  return result;
}

}  // namespace kivo::handler
