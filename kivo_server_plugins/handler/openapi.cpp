#include "kivo_server_plugins/handler/openapi.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "platform/record/schema.h"

namespace kivo::handler {

namespace json = boost::json;

namespace {

constexpr std::string_view DEFS_PREFIX = "#/$defs/";
constexpr std::string_view COMPONENTS_PREFIX = "#/components/schemas/";

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Component names may hold letters, digits, ".", "-" and "_".
std::string component_name(std::string_view name) {
  std::string out;
  for (char c : name)
    out +=
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_';
  return out.empty() ? "Model" : out;
}

std::string pointer_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~' && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '1')) {
      out += s[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

json::object ref_to(const std::string& component) {
  return json::object{{"$ref", std::string(COMPONENTS_PREFIX) + component}};
}

// References into the export's own "$defs" become references to the components they went to.
void rewrite_refs(json::value& v, const std::map<std::string, std::string>& names,
                  std::string_view parent = {}) {
  auto target = [&](json::value& s) {
    if (!s.is_string()) return;
    std::string_view text = s.get_string();
    if (text.substr(0, DEFS_PREFIX.size()) != DEFS_PREFIX) return;
    auto it = names.find(pointer_unescape(text.substr(DEFS_PREFIX.size())));
    if (it != names.end()) s = std::string(COMPONENTS_PREFIX) + it->second;
  };
  if (v.is_array()) {
    for (json::value& e : v.get_array()) rewrite_refs(e, names);
    return;
  }
  if (!v.is_object()) return;
  for (auto& member : v.get_object()) {
    std::string_view key = member.key();
    if (key == "default" || key == "examples" || key == "enum" || key == "const") continue;
    if (key == "$ref") {
      target(member.value());
    } else if (key == "mapping" && parent == "discriminator" && member.value().is_object()) {
      for (auto& m : member.value().get_object()) target(m.value());
    } else {
      rewrite_refs(member.value(), names, key);
    }
  }
}

json::object typed(const char* type) { return json::object{{"type", type}}; }

// The OpenAPI path template: "{name:path}" parameters written "{name}".
std::string template_path(const std::string& path, std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '{') {
      out += path[i];
      continue;
    }
    std::size_t close = path.find('}', i);
    if (close == std::string::npos) {
      out += path.substr(i);
      break;
    }
    std::string name = path.substr(i + 1, close - i - 1);
    if (std::size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    names.push_back(name);
    out += "{" + name + "}";
    i = close;
  }
  return out;
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

json::object error_answer(const char* description, const char* schema) {
  return json::object{
      {"description", description},
      {"content", json::object{{"application/json", json::object{{"schema", ref_to(schema)}}}}}};
}

// The answers of the host's error mapping.
json::object error_schemas() {
  json::object http_error{
      {"title", "HTTPError"},
      {"type", "object"},
      {"properties",
       json::object{{"detail", json::object{{"title", "Detail"}, {"type", "string"}}}}},
      {"required", json::array{"detail"}}};
  json::object item{
      {"title", "ValidationError"},
      {"type", "object"},
      {"properties",
       json::object{
           {"loc", json::object{{"title", "Location"},
                                {"type", "array"},
                                {"items", json::object{{"anyOf", json::array{typed("string"),
                                                                             typed("integer")}}}}}},
           {"msg", json::object{{"title", "Message"}, {"type", "string"}}},
           {"type", json::object{{"title", "Error Type"}, {"type", "string"}}},
           {"input", json::object{{"title", "Input"}}},
           {"ctx",
            json::object{
                {"title", "Context"}, {"type", "object"}, {"additionalProperties", true}}}}},
      {"required", json::array{"loc", "msg", "type"}}};
  json::object validation{
      {"title", "HTTPValidationError"},
      {"type", "object"},
      {"properties", json::object{{"detail", json::object{{"title", "Detail"},
                                                          {"type", "array"},
                                                          {"items", ref_to("ValidationError")}}}}},
      {"required", json::array{"detail"}}};
  return json::object{{"HTTPError", std::move(http_error)},
                      {"HTTPValidationError", std::move(validation)},
                      {"ValidationError", std::move(item)}};
}

// A 422 answer: the validation error list, or one text from a check the handler makes itself.
json::object unprocessable_answer() {
  return json::object{
      {"description", "Validation Error: the list of validation errors, or one text"},
      {"content",
       json::object{{"application/json",
                     json::object{{"schema",
                                   json::object{{"oneOf", json::array{ref_to("HTTPValidationError"),
                                                                      ref_to("HTTPError")}}}}}}}}};
}

bool ends_sentence(std::string_view text, std::size_t i) {
  return (text[i] == '.' || text[i] == '!' || text[i] == '?') &&
         (i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])));
}

const ParamInfo* named_param(const RouteHandler& handler, const std::string& name) {
  for (const ParamInfo& p : handler->params())
    if (p.kind == ParamKind::PathValue && p.name == name) return &p;
  return nullptr;
}

}  // namespace

std::string api_tag(std::string_view prefix) {
  std::size_t first = prefix.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  std::size_t last = prefix.find_last_not_of('/');
  std::string tag(prefix.substr(first, last - first + 1));
  bool after_letter = false;
  for (char& c : tag) {
    const bool letter = is_letter(c);
    if (letter)
      c = static_cast<char>(after_letter ? std::tolower(static_cast<unsigned char>(c))
                                         : std::toupper(static_cast<unsigned char>(c)));
    after_letter = letter;
  }
  return tag;
}

std::string operation_summary(std::string_view doc, std::string_view name) {
  // The first paragraph: up to a line holding only white space.
  std::size_t paragraph_end = doc.size();
  for (std::size_t nl = doc.find('\n'); nl != std::string_view::npos; nl = doc.find('\n', nl + 1)) {
    const std::size_t next = doc.find_first_not_of(" \t\r", nl + 1);
    if (next != std::string_view::npos && doc[next] == '\n' &&
        doc.substr(0, nl).find_first_not_of(" \t\r\n") != std::string_view::npos) {
      paragraph_end = nl;
      break;
    }
  }
  const std::string_view paragraph = doc.substr(0, paragraph_end);
  std::string out;
  int depth = 0;  // a stop inside brackets ends no sentence
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    const char c = paragraph[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += c;
    if (c == '(' || c == '[') ++depth;
    if ((c == ')' || c == ']') && depth > 0) --depth;
    const bool abbreviation = out.ends_with("e.g.") || out.ends_with("i.e.");
    if (depth == 0 && !abbreviation && ends_sentence(paragraph, i)) break;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty()) return out;
  std::string words;
  for (char c : name) words += c == '_' ? ' ' : c;
  const std::size_t first = words.find_first_not_of(' ');
  return first == std::string::npos ? std::string(name) : words.substr(first);
}

std::optional<ResponseModel> response_model_for(const TypeRef& declared) {
  if (!declared) return std::nullopt;
  auto response_kind = [](const TypeRef& t) -> std::optional<ResponseModel::Kind> {
    if (!t || t->kind != TypeKind::Opaque) return std::nullopt;
    if (t->name == "RedirectResponse") return ResponseModel::Kind::Redirect;
    if (t->name == "StreamingResponse") return ResponseModel::Kind::Streamed;
    return std::nullopt;
  };
  const bool pair = declared->kind == TypeKind::Tuple && declared->args.size() == 2;
  if (auto kind = response_kind(pair ? declared->args[0] : declared))
    return ResponseModel{*kind, nullptr, nullptr};
  if (pair)
    return ResponseModel{ResponseModel::Kind::Envelope, declared->args[0], declared->args[1]};
  return ResponseModel{ResponseModel::Kind::Envelope, declared, nullptr};
}

ApiDescription::ApiDescription() : components_(error_schemas()) {}

void ApiDescription::set_info(std::string title, std::string version) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
  version_ = std::move(version);
  cached_.reset();
}

void ApiDescription::set_server(std::string url) {
  std::lock_guard lock(mutex_);
  while (!url.empty() && url.back() == '/') url.pop_back();  // paths begin with "/"
  server_ = std::move(url);
  cached_.reset();
}

void ApiDescription::set_tag_description(const std::string& tag, const std::string& description) {
  if (tag.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(tags_.begin(), tags_.end(), [&](const auto& t) { return t.first == tag; });
  if (it == tags_.end())
    tags_.emplace_back(tag, description);
  else
    it->second = description;
  cached_.reset();
}

std::string ApiDescription::add_component(const std::string& name, const json::object& schema) {
  const std::string base = component_name(name);
  std::string candidate = base;
  for (int i = 2;; ++i) {
    auto it = components_.find(candidate);
    if (it == components_.end()) {
      components_[candidate] = schema;
      return candidate;
    }
    if (it->value() == json::value(schema)) return candidate;
    candidate = base + "_" + std::to_string(i);
  }
}

json::object ApiDescription::lift(json::object exported) {
  json::object defs;
  if (auto it = exported.find("$defs"); it != exported.end()) {
    if (it->value().is_object()) defs = std::move(it->value().get_object());
    exported.erase(it);
  }
  // Each definition keeps its name unless another schema holds it; then the first free or equal
  // numbered name. Renaming one changes the references in the others, so repeat until stable.
  std::map<std::string, std::string> names;
  std::map<std::string, int> next;
  std::set<std::string> taken;
  for (const auto& d : defs) {
    std::string key(d.key());
    std::string n = component_name(key);
    for (int i = 2; taken.count(n); ++i) n = component_name(key) + "_" + std::to_string(i);
    names[key] = n;
    next[key] = 2;
    taken.insert(n);
  }
  std::map<std::string, json::value> rewritten;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& d : defs) {
      std::string key(d.key());
      json::value body = d.value();
      rewrite_refs(body, names);
      auto existing = components_.find(names[key]);
      if (existing != components_.end() && existing->value() != body) {
        std::string n;
        do {
          n = component_name(key) + "_" + std::to_string(next[key]++);
        } while (taken.count(n));
        taken.insert(n);
        names[key] = n;
        changed = true;
      }
      rewritten[key] = std::move(body);
    }
  }
  for (auto& [key, body] : rewritten)
    if (!components_.contains(names[key])) components_[names[key]] = std::move(body);
  json::value root(std::move(exported));
  rewrite_refs(root, names);
  return std::move(root.get_object());
}

json::object ApiDescription::record_schema(const kivo::record::RecordTypePtr& record) {
  json::object exported = kivo::record::json_schema(*record);
  if (!exported.contains("$ref")) {
    // The record itself becomes a definition, so that it is referenced by name.
    json::object defs;
    if (auto it = exported.find("$defs"); it != exported.end()) {
      if (it->value().is_object()) defs = std::move(it->value().get_object());
      exported.erase(it);
    }
    std::string key = record->name.empty() ? "Model" : record->name;
    while (defs.contains(key)) key += "_";
    std::string escaped;
    for (char c : key) escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    defs[key] = std::move(exported);
    exported =
        json::object{{"$ref", std::string(DEFS_PREFIX) + escaped}, {"$defs", std::move(defs)}};
  }
  return lift(std::move(exported));
}

json::object ApiDescription::plain_record_schema(const TypeDesc& t) {
  if (std::find(expanding_.begin(), expanding_.end(), &t) != expanding_.end())
    throw std::invalid_argument("Plain data record " + t.name + " contains itself");
  expanding_.push_back(&t);
  json::object properties;
  json::array required;
  try {
    if (t.plain_fields)
      for (const PlainField& f : t.plain_fields()) {
        properties[f.name] = describe(f.type);
        required.push_back(json::string(f.name));
      }
  } catch (...) {
    expanding_.pop_back();
    throw;
  }
  expanding_.pop_back();
  json::object schema{{"title", t.name}, {"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return ref_to(add_component(t.name, schema));
}

json::object ApiDescription::describe(const TypeRef& t) {
  if (!t) return {};
  const TypeDesc& d = *t;
  auto arg = [&](std::size_t i) { return i < d.args.size() ? d.args[i] : TypeRef(); };
  switch (d.kind) {
    case TypeKind::TypedRecord:
      if (d.record) return record_schema(d.record);
      break;
    case TypeKind::PlainRecord:
      return plain_record_schema(d);
    case TypeKind::Any:
    case TypeKind::Opaque:
      return {};
    case TypeKind::None:
      return typed("null");
    case TypeKind::String:
      return typed("string");
    case TypeKind::Integer:
      return typed("integer");
    case TypeKind::Number:
      return typed("number");
    case TypeKind::Boolean:
      return typed("boolean");
    case TypeKind::UntypedList:
      return json::object{{"type", "array"}, {"items", json::object()}};
    case TypeKind::UntypedMap:
      return json::object{{"type", "object"}, {"additionalProperties", true}};
    case TypeKind::DateTime:
      return json::object{{"type", "string"}, {"format", "date-time"}};
    case TypeKind::Bytes:
      return typed("string");
    case TypeKind::List:
    case TypeKind::Set: {
      json::object s{{"type", "array"}, {"items", describe(arg(0))}};
      if (d.kind == TypeKind::Set) s["uniqueItems"] = true;
      return s;
    }
    case TypeKind::Map: {
      json::object s{{"type", "object"}};
      json::object values = describe(arg(1));
      if (values.empty())
        s["additionalProperties"] = true;
      else
        s["additionalProperties"] = std::move(values);
      return s;
    }
    case TypeKind::Tuple: {
      json::array items;
      for (const TypeRef& a : d.args) items.push_back(describe(a));
      return json::object{{"type", "array"},
                          {"prefixItems", std::move(items)},
                          {"minItems", d.args.size()},
                          {"maxItems", d.args.size()}};
    }
    case TypeKind::Union: {
      json::array members;
      for (const TypeRef& a : d.args) {
        json::object m = describe(a);
        if (m.empty()) return {};  // one member takes any value
        members.push_back(std::move(m));
      }
      return json::object{{"anyOf", std::move(members)}};
    }
    case TypeKind::Literal:
    case TypeKind::Enum:
      break;
  }
  if (d.record_type) return lift(kivo::record::json_schema(d.record_type));
  return {};
}

json::object ApiDescription::success_response(const ResponseModel& model) {
  std::lock_guard lock(mutex_);
  return documented_answer(model);
}

json::object ApiDescription::documented_answer(const ResponseModel& model) {
  switch (model.kind) {
    case ResponseModel::Kind::Redirect:
      return json::object{
          {"302",
           json::object{{"description", "Redirect to the address in Location"},
                        {"headers",
                         json::object{{"Location", json::object{{"description", "Where to go next"},
                                                                {"schema", typed("string")}}}}}}}};
    case ResponseModel::Kind::Streamed:
      return json::object{
          {"200",
           json::object{
               {"description", "The content, sent with its own media type"},
               {"content",
                json::object{
                    {"*/*", json::object{{"schema", json::object{{"type", "string"},
                                                                 {"format", "binary"}}}}}}}}}};
    case ResponseModel::Kind::Envelope:
      break;
  }
  json::object data = describe(model.data);
  json::object meta = model.meta ? describe(model.meta) : json::object();
  std::string name = "ApiResponse_" + (model.data ? model.data->printed_name() : "Any");
  if (model.meta) name += "_" + model.meta->printed_name();
  json::object envelope{
      {"title", "ApiResponse"},
      {"type", "object"},
      {"properties", json::object{{"data", std::move(data)}, {"meta", std::move(meta)}}},
      {"required", json::array{"data", "meta"}}};
  json::object ok{
      {"description", "Successful Response"},
      {"content", json::object{{"application/json",
                                json::object{{"schema", ref_to(add_component(name, envelope))}}}}}};
  return json::object{{"200", std::move(ok)}};
}

void ApiDescription::add(const EndpointDoc& e) {
  std::lock_guard lock(mutex_);
  Operation op{e.method, {}, e.group, e.handler->name(), {}};
  std::vector<std::string> path_names;
  op.path = template_path(e.path, path_names);
  json::object& o = op.operation;
  if (!e.tag.empty()) {
    o["tags"] = json::array{json::string(e.tag)};
    if (std::none_of(tags_.begin(), tags_.end(), [&](const auto& t) { return t.first == e.tag; }))
      tags_.emplace_back(e.tag, std::string());
  }
  o["summary"] = operation_summary(e.handler->doc(), e.handler->name());
  if (!e.handler->doc().empty()) o["description"] = e.handler->doc();

  json::array parameters;
  bool reads_headers = false;
  for (const std::string& name : path_names) {
    const ParamInfo* p = named_param(e.handler, name);
    json::object schema = p ? describe(p->type) : typed("string");
    if (schema.empty()) schema = typed("string");
    parameters.push_back(json::object{
        {"name", name}, {"in", "path"}, {"required", true}, {"schema", std::move(schema)}});
  }
  for (const ParamInfo& p : e.handler->params()) {
    if (p.kind == ParamKind::Headers) reads_headers = true;
    if (p.kind != ParamKind::PathValue ||
        std::find(path_names.begin(), path_names.end(), p.name) != path_names.end())
      continue;
    json::object q{{"name", p.name},
                   {"in", "query"},
                   {"required", !p.has_default},
                   {"schema", describe(p.type)}};
    if (p.default_value) q["schema"].as_object()["default"] = *p.default_value;
    parameters.push_back(std::move(q));
  }
  if (reads_headers)
    parameters.push_back(
        json::object{{"name", "x-kivo-integration"},
                     {"in", "header"},
                     {"required", false},
                     {"description", "The integration to use, when the user has several"},
                     {"schema", typed("string")}});
  const bool has_input = !parameters.empty() || e.body;
  if (!parameters.empty()) o["parameters"] = std::move(parameters);

  if (e.body) {
    const TypeDesc* t = e.body->type.get();
    const bool optional = t && t->is_optional();
    if (optional && t->args[0]) t = t->args[0].get();
    json::object schema = t && t->record ? record_schema(t->record) : describe(e.body->type);
    json::object media{{"schema", std::move(schema)}};
    // Records and lists of them travel as JSON parts: one part per list item, or the whole
    // list as one JSON array part.
    json::object encoding;
    for (const std::string& field : e.json_form_fields)
      encoding[field] = json::object{{"contentType", "application/json"}};
    if (!encoding.empty()) media["encoding"] = std::move(encoding);
    o["requestBody"] = json::object{
        {"required", !(optional || e.body->has_default)},
        {"content", json::object{{e.body_is_form ? "multipart/form-data" : "application/json",
                                  std::move(media)}}}};
  }

  json::object responses;
  // A handler without a declared result still answers the envelope, its data any value.
  responses =
      e.ok ? *e.ok
           : documented_answer(ResponseModel{ResponseModel::Kind::Envelope, nullptr, nullptr});
  responses["400"] = error_answer("Bad request", "HTTPError");
  if (e.authenticated) responses["401"] = error_answer("Invalid API key", "HTTPError");
  responses["404"] = error_answer("Not found", "HTTPError");
  if (has_input) responses["422"] = unprocessable_answer();
  // Statuses of the outside service that the route passes on (403, 409, 429 ...).
  responses["4XX"] =
      error_answer("Refused by the outside service, its status passed on", "HTTPError");
  if (e.handler->may_be_unsupported())
    responses["501"] =
        error_answer("Not supported by this plugin (or the plugin is disabled)", "HTTPError");
  responses["503"] = error_answer(
      "Server busy, or a service it depends on is unavailable; retry later", "HTTPError");
  responses["5XX"] = error_answer("Server or outside service failure", "HTTPError");
  o["responses"] = std::move(responses);
  // A public route says so: an empty list of requirements.
  o["security"] = e.authenticated ? json::array{json::object{{"ApiKeyHeader", json::array()},
                                                             {"BearerToken", json::array()}},
                                                json::object{{"ApiKeyHeader", json::array()}}}
                                  : json::array();

  auto same = std::find_if(operations_.begin(), operations_.end(), [&](const Operation& x) {
    return x.method == op.method && x.path == op.path;
  });
  if (same != operations_.end())
    *same = std::move(op);
  else
    operations_.push_back(std::move(op));
  cached_.reset();
}

json::object ApiDescription::build() const {
  json::object paths;
  std::set<std::string> ids;
  for (const Operation& op : operations_) {
    std::string id = op.name.empty() ? lower_text(method_name(op.method)) + op.path : op.name;
    id = component_name(id);
    if (ids.count(id)) id = component_name(op.group + "_" + op.name);
    for (int i = 2; ids.count(id); ++i)
      id = component_name(op.group + "_" + op.name) + "_" + std::to_string(i);
    ids.insert(id);
    json::object operation = op.operation;
    operation["operationId"] = id;
    json::value& item = paths[op.path];
    if (!item.is_object()) item = json::object();
    item.get_object()[lower_text(method_name(op.method))] = std::move(operation);
  }
  json::array tags;
  for (const auto& [name, description] : tags_) {
    json::object t{{"name", name}};
    if (!description.empty()) t["description"] = description;
    tags.push_back(std::move(t));
  }
  json::object security{
      {"ApiKeyHeader", json::object{{"type", "apiKey"},
                                    {"in", "header"},
                                    {"name", "X-Api-Key"},
                                    {"description", "The client's API key"}}},
      {"BearerToken", json::object{{"type", "http"},
                                   {"scheme", "bearer"},
                                   {"description", "A host token of the calling user"}}}};
  json::object document{{"openapi", "3.1.0"},
                        {"info", json::object{{"title", title_}, {"version", version_}}}};
  if (!server_.empty()) document["servers"] = json::array{json::object{{"url", server_}}};
  document["paths"] = std::move(paths);
  document["components"] =
      json::object{{"schemas", components_}, {"securitySchemes", std::move(security)}};
  document["tags"] = std::move(tags);
  return document;
}

void ApiDescription::refresh() const {
  if (cached_) return;
  cached_ = std::make_shared<const json::object>(build());
  cached_text_ = std::make_shared<const std::string>(json::serialize(*cached_));
}

std::shared_ptr<const json::object> ApiDescription::document() const {
  std::lock_guard lock(mutex_);
  refresh();
  return cached_;
}

std::shared_ptr<const std::string> ApiDescription::document_text() const {
  std::lock_guard lock(mutex_);
  refresh();
  return cached_text_;
}

}  // namespace kivo::handler
