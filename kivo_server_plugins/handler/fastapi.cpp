#include "kivo_server_plugins/handler/fastapi.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/remote/plugin.h"
#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/response/response.h"
#include "platform/http_client/client.h"
#include "platform/json_text/numbers.h"
#include "platform/kivo_core/error_mapping.h"
#include "platform/log/logger.h"
#include "platform/record/errors.h"

namespace kivo::handler {

namespace json = boost::json;
namespace rec = kivo::record;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = kivo::log::named("kivo_server_plugins.handler.fastapi");
  return l;
}

// Validation failures of a request answer 422 with the error list; transport failures of
// outside calls 502 or 504.
void register_validation_mapper() {
  static std::once_flag once;
  std::call_once(once, [] {
    kivo_core::register_exception_mapper(
        [](std::exception_ptr error) -> std::optional<kivo_core::ErrorAnswer> {
          try {
            std::rethrow_exception(error);
          } catch (const rec::ValidationError& e) {
            return kivo_core::ErrorAnswer{422, json::object{{"detail", e.errors()}}, {}};
          } catch (const kivo::http::HttpError& e) {
            // An outside call failed where its plugin caught nothing: 502, or 504 for a
            // time-out, naming the service the call named.
            const kivo::http::UpstreamFailure failure = kivo::http::upstream_failure(e);
            return kivo_core::ErrorAnswer{
                failure.status, json::object{{"detail", failure.message}}, {}};
          } catch (...) {
            return std::nullopt;
          }
        });
  });
}

// The same errors with `where` in front of each location.
rec::ValidationError located(const rec::ValidationError& e, std::string_view where) {
  json::array errors = e.errors();
  for (json::value& entry : errors) {
    json::object* obj = entry.if_object();
    if (!obj) continue;
    json::array loc{json::string(where)};
    if (const json::value* old = obj->if_contains("loc"); old && old->is_array())
      for (const json::value& part : old->get_array()) loc.push_back(part);
    (*obj)["loc"] = std::move(loc);
  }
  return rec::ValidationError(e.title(), std::move(errors));
}

rec::ValidationError missing(std::string_view where, std::string_view name) {
  json::array loc{json::string(where)};
  if (!name.empty()) loc.push_back(json::string(name));
  return rec::ValidationError(std::string(name.empty() ? where : name),
                              json::array{json::object{{"type", "missing"},
                                                       {"loc", std::move(loc)},
                                                       {"msg", "Field required"},
                                                       {"input", nullptr}}});
}

// The record of a request-model parameter, or null.
rec::RecordTypePtr model_record(const ParamInfo& p) {
  if (!p.type) return nullptr;
  const TypeDesc* t = p.type.get();
  if (t->is_optional() && t->args[0]) t = t->args[0].get();
  return t->kind == TypeKind::TypedRecord ? t->record : nullptr;
}

// A request model whose own fields hold an uploaded file is received as a multipart form.
bool is_form_model(const ParamInfo& p) {
  if (p.kind != ParamKind::RequestModel || (p.type && p.type->is_optional())) return false;
  rec::RecordTypePtr record = model_record(p);
  if (!record) return false;
  for (const rec::FieldDesc& f : record->fields)
    if (_is_contain_input_file(f.type)) return true;
  return false;
}

// A form value of this type is JSON text: a record, a mapping, a list or a union of such.
bool is_structured(const rec::TypeDesc& t) {
  switch (t.kind()) {
    case rec::Kind::record:
    case rec::Kind::mapping:
    case rec::Kind::list:
      return true;
    case rec::Kind::optional:
      return is_structured(*t.members()[0]);
    case rec::Kind::union_:
      return std::all_of(t.members().begin(), t.members().end(), [](const rec::Type& m) {
        return m->kind() == rec::Kind::null || is_structured(*m);
      });
    default:
      return false;
  }
}

// The item type of a list field (an optional one included), or null.
const rec::TypeDesc* list_item(const rec::Type& type) {
  const rec::TypeDesc* t = type.get();
  if (t->kind() == rec::Kind::optional) t = t->members()[0].get();
  return t->kind() == rec::Kind::list ? t->members()[0].get() : nullptr;
}

// JSON text as its value; text that is no JSON stays text, so validation names the field.
json::value json_part(const std::string& text) {
  json::error_code ec;
  json::value parsed = json::parse(text, ec);
  return ec ? json::value(json::string(text)) : parsed;
}

// JSON parts sent with a file name (browsers send a Blob so), after the plain parts.
json::array json_file_parts(const kivo::web::MultipartForm& form, const std::string& name) {
  json::array values;
  for (const auto* file : form.files_named(name)) {
    const std::string type = file->content_type.value_or("");
    if (type.rfind("application/json", 0) == 0) values.push_back(json_part(file->read_all()));
  }
  return values;
}

// The form as the record's input: plain fields as text, structured ones as JSON, files
// attached to the context.
json::object form_input(const kivo::web::Request& request, const rec::RecordType& record,
                        rec::Context& ctx) {
  kivo::web::MultipartForm form = request.multipart();
  json::object input;
  for (const rec::FieldDesc& f : record.fields) {
    const std::string& name = f.wire_name();
    if (_is_contain_input_file(f.type)) {
      std::vector<const kivo::web::UploadedFile*> files = form.files_named(name);
      if (files.empty()) continue;
      const bool many =
          f.type->kind() == rec::Kind::list || (f.type->kind() == rec::Kind::optional &&
                                                f.type->members()[0]->kind() == rec::Kind::list);
      if (many) {
        json::array list;
        for (const auto* file : files) list.push_back(ctx.attach(*file));
        input[name] = std::move(list);
      } else {
        input[name] = ctx.attach(*files.back());
      }
    } else if (const rec::TypeDesc* item = list_item(f.type)) {
      // A list arrives as repeated fields, one value per element, in order; structured
      // elements as JSON parts, or the whole list as one JSON array part.
      const bool json_items = is_structured(*item);
      json::array values;
      for (const auto& [key, value] : form.fields)
        if (key == name)
          values.push_back(json_items ? json_part(value) : json::value(json::string(value)));
      if (json_items)
        for (const json::value& v : json_file_parts(form, name)) values.push_back(v);
      if (json_items && values.size() == 1 && values[0].is_array()) {
        json::value whole = std::move(values[0]);
        values = std::move(whole.get_array());
      }
      if (!values.empty()) input[name] = std::move(values);
    } else if (auto value = form.field(name)) {
      input[name] = is_structured(*f.type) ? json_part(*value) : json::value(json::string(*value));
    } else if (is_structured(*f.type)) {
      if (json::array parts = json_file_parts(form, name); !parts.empty())
        input[name] = std::move(parts.back());
    }
  }
  return input;
}

// A path or query value as JSON: text for a text parameter, else the value it spells (7, true).
json::value path_value_input(const ParamInfo& p, const std::string& value) {
  const TypeDesc* t = p.type.get();
  if (t && t->is_optional() && t->args[0]) t = t->args[0].get();
  if (!t || t->kind == TypeKind::String) return json::string(value);
  json::error_code ec;
  json::value parsed = json::parse(value, ec);
  return ec ? json::value(json::string(value)) : parsed;
}

struct BoundCall {
  CallArgs args;
  std::optional<BackgroundTasks> tasks;
};

// Fills every declared parameter of `handler` from the request.
BoundCall bind_arguments(const RouteHandler& handler, kivo::web::Request& request,
                         const ExposedDefaultHeaders& headers) {
  BoundCall call;
  std::optional<json::value> body;
  for (const ParamInfo& p : handler->params()) {
    switch (p.kind) {
      case ParamKind::Headers:
        call.args.add(p.name, Arg::ref(headers));
        break;
      case ParamKind::RequestModel: {
        if (!p.from_json) break;
        rec::Context ctx;
        json::value form;
        const json::value* input = &form;  // the parsed body is read where it is
        if (is_form_model(p)) {
          ctx.options().coerce_text = true;
          form = form_input(request, *model_record(p), ctx);
        } else {
          if (!body) body = request.body.empty() ? json::value() : parse_json_body(request.body);
          if (body->is_null() && request.body.empty()) {
            if (p.has_default) break;
            throw missing("body", "");
          }
          input = &*body;
        }
        try {
          call.args.add(p.name, p.from_json(*input, ctx));
        } catch (const rec::ValidationError& e) {
          throw located(e, "body");
        }
        break;
      }
      case ParamKind::PathValue: {
        std::optional<std::string> value;
        std::string_view where = "path";
        if (auto it = request.path_params.find(p.name); it != request.path_params.end()) {
          value = it->second;
        } else {
          value = request.query_param(p.name);
          where = "query";
        }
        if (!value) {
          if (p.has_default) break;
          throw missing(where, p.name);
        }
        if (!p.from_json) break;
        rec::Context ctx;
        ctx.options().coerce_text = true;
        try {
          call.args.add(p.name, p.from_json(path_value_input(p, *value), ctx));
        } catch (const rec::ValidationError& e) {
          throw located(e, where);
        } catch (const std::exception& e) {
          throw rec::ValidationError(
              p.name, json::array{json::object{
                          {"type", "value_error"},
                          {"loc", json::array{json::string(where), json::string(p.name)}},
                          {"msg", e.what()},
                          {"input", json::string(*value)}}});
        }
        break;
      }
      case ParamKind::RawRequest:
        call.args.add(p.name, Arg::ref(static_cast<const kivo::web::Request&>(request)));
        break;
      case ParamKind::BackgroundTasks:
        call.tasks.emplace();
        call.args.add(p.name, Arg::of(*call.tasks));
        break;
      case ParamKind::McpContext:
        break;
    }
  }
  return call;
}

// As bind_arguments; a refused parameter is answered after `user_check`, when given, has
// accepted the caller.
BoundCall bind_for_caller(const RouteHandler& handler, kivo::web::Request& request,
                          const ExposedDefaultHeaders& headers,
                          const FastApiHttpHandler::UserCheck* user_check) {
  try {
    return bind_arguments(handler, request, headers);
  } catch (const rec::ValidationError&) {
    if (user_check != nullptr && *user_check) (*user_check)(headers);
    throw;
  }
}

}  // namespace

bool _is_contain_input_file(const rec::Type& params) {
  if (!params) return false;
  switch (params->kind()) {
    case rec::Kind::input_file:
      return true;
    case rec::Kind::list:
      return !params->members().empty() && params->members()[0]->kind() == rec::Kind::input_file;
    case rec::Kind::optional:
    case rec::Kind::union_:
      for (const rec::Type& m : params->members())
        if (_is_contain_input_file(m)) return true;
      return false;
    default:
      return false;
  }
}

json::value parse_json_body(std::string_view body) {
  json::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) {
    throw rec::ValidationError(
        "body", json::array{json::object{{"type", "json_invalid"},
                                         {"loc", json::array{"body"}},
                                         {"msg", "JSON decode error"},
                                         {"input", json::object()},
                                         {"ctx", json::object{{"error", ec.message()}}}}});
  }
  // A number the value would hold changed (a 100-digit integer as a double) is refused.
  if (const auto literal = kivo::json_text::out_of_range_number(body)) {
    throw rec::ValidationError(
        "body", json::array{json::object{
                    {"type", "number_out_of_range"},
                    {"loc", json::array{"body"}},
                    {"msg", "Number out of range: " + std::string(*literal) + " is " +
                                std::string(kivo::json_text::out_of_range_reason(*literal)) +
                                "; send it as text"},
                    {"input", json::string(*literal)}}});
  }
  return value;
}

kivo::web::Response to_web_response(WrappedResponse&& answer) {
  switch (answer.kind) {
    case WrappedResponse::Kind::Envelope:
      return kivo::web::raw_response(answer.status_code,
                                     response::envelope_text(answer.data, answer.meta),
                                     "application/json");
    case WrappedResponse::Kind::Redirect: {
      kivo::web::Response r;
      r.status = answer.status_code;
      for (const auto& [name, value] : answer.response->headers()) r.add_header(name, value);
      return r;
    }
    case WrappedResponse::Kind::Streamed: {
      auto streaming = std::dynamic_pointer_cast<StreamingResponse>(answer.response);
      kivo::web::Response r = kivo::web::streamed(
          streaming->media_type(),
          [streaming](kivo::web::ChunkSink& sink) {
            while (auto chunk = streaming->next_chunk()()) {
              if (!sink.write(*chunk)) return;
            }
          },
          answer.status_code);
      for (const auto& [name, value] : answer.response->headers()) r.add_header(name, value);
      // A declared length is sent as Content-Length, without chunks.
      if (const auto declared = answer.response->header("content-length")) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(declared->c_str(), &end, 10);
        if (!declared->empty() && end != nullptr && *end == '\0' &&
            std::isdigit(static_cast<unsigned char>((*declared)[0])))
          r.stream_length = n;
      }
      return r;
    }
  }
  return kivo::web::error_response(500, "Internal Server Error");
}

FastApiHttpHandler::FastApiHttpHandler(
    std::shared_ptr<kivo::web::App> app, std::string base_api_prefix,
    std::shared_ptr<const auth::AuthenticationSchema> authentication_schema)
    : HttpHandler(std::move(base_api_prefix), std::move(authentication_schema)),
      _app(std::move(app)) {
  if (!_app) throw std::invalid_argument("FastApiHttpHandler needs a web application");
  register_validation_mapper();
}

void FastApiHttpHandler::initialize_plugin(FastApiHttpHandler* instance,
                                           kivo_core::Plugin& plugin) {
  auto* remote = dynamic_cast<kivo::common::remote::RemoteServerPlugin*>(&plugin);
  if (remote) {
    if (!instance) throw std::invalid_argument("A remote plugin needs a serving handler instance");
    instance->_create_tools_remote(plugin);
  }
  if (!instance) return;
  if (!plugin.description.empty())
    instance->api_description_->set_tag_description(api_tag(plugin.name), plugin.description);
  if (remote) {
    instance->register_routes(plugin.name, remote->get_routes());
  } else {
    instance->handle_routing(plugin.name, router_of(plugin));
  }
}

void FastApiHttpHandler::_create_tools_remote(kivo_core::Plugin& plugin) {
  auto* remote = dynamic_cast<kivo::common::remote::RemoteServerPlugin*>(&plugin);
  loaders_.start([this, remote] {
    try {
      if (!remote->ensure_tools_loaded()) {
        logger()->error("Failed to load tools for {}", remote->name);
        return;
      }
      register_routes(remote->name, remote->get_routes());
    } catch (const std::exception& e) {
      logger()->error("Failed to register the routes of {}: {}", remote->name, e.what());
    }
  });
}

void FastApiHttpHandler::handle_routing(const std::string& prefix,
                                        const std::shared_ptr<Router>& router) {
  if (!router) return;
  register_routes(prefix, router->get_routes());
}

void FastApiHttpHandler::register_routes(const std::string& prefix,
                                         const std::vector<RouteEntry>& routes) {
  for (const RouteEntry& route : routes) {
    const std::string path = base_api_prefix + prefix + route.path;
    logger()->info("Creating endpoint {} {}", to_string(route.method), path);
    add_endpoint(route.method, path, route.handler, prefix);
  }
}

std::optional<json::object> FastApiHttpHandler::_create_response_model(
    const TypeRef& return_type_hints) {
  std::optional<ResponseModel> model = response_model_for(return_type_hints);
  if (!model) return std::nullopt;
  try {
    return api_description_->success_response(*model);
  } catch (const std::exception& e) {
    logger()->warn("Error creating response model: {}. Disabling response model.", e.what());
    return std::nullopt;
  }
}

void FastApiHttpHandler::add_endpoint(HttpMethod method, const std::string& path,
                                      const RouteHandler& handler, std::string_view group) {
  auto wrapped = _wrap_response(handler);
  std::shared_ptr<const auth::AuthenticationSchema> check =
      handler->is_public() ? nullptr : authentication_schema;
  EndpointDoc doc{.method = method,
                  .path = path,
                  .group = std::string(group),
                  .tag = api_tag(group),
                  .handler = handler,
                  .authenticated = check != nullptr,
                  .ok = _create_response_model(handler->result_type())};
  for (const ParamInfo& p : handler->params())
    if (p.kind == ParamKind::RequestModel && model_record(p)) {
      doc.body = &p;
      doc.body_is_form = is_form_model(p);
      if (doc.body_is_form)
        for (const rec::FieldDesc& f : model_record(p)->fields) {
          const rec::TypeDesc* item = list_item(f.type);
          if (!_is_contain_input_file(f.type) && is_structured(item ? *item : *f.type))
            doc.json_form_fields.push_back(f.wire_name());
        }
      break;
    }
  AfterResponseTasks* tasks = &tasks_;
  const UserCheck* user_check = nullptr;
  for (const ParamInfo& p : handler->params())
    if (check && p.kind == ParamKind::Headers) user_check = &user_check_;
  // The checks that need only the head; the server also runs them before reading a body.
  auto check_head = [check](const kivo::web::Request& request) {
    if (check) check->verify_authenticated(HttpHeaders::view_of(request.headers));
  };
  _app->route(
      method_name(method), path,
      [handler, wrapped, check_head, tasks,
       user_check](kivo::web::Request& request) -> kivo::web::Response {
        ExposedDefaultHeaders headers = ExposedDefaultHeaders::from_headers(request.headers);
        check_head(request);
        BoundCall call = bind_for_caller(handler, request, headers, user_check);
        WrappedResponse answer = (*wrapped)(call.args);
        if (call.tasks) tasks->submit(*call.tasks);
        return to_web_response(std::move(answer));
      },
      [check_head](const kivo::web::Request& request) -> std::optional<kivo::web::Response> {
        check_head(request);
        return std::nullopt;
      });
  api_description_->add(doc);
}

}  // namespace kivo::handler
