#include "platform/record/schema.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace kivo::record {

namespace {

// "x_api_key" -> "X Api Key": each cased character upper-cased after an
// uncased one, lower-cased otherwise; "_" becomes a space.
std::string field_title(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool prev_cased = false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool cased = std::isalpha(c) != 0;
    if (cased)
      out += static_cast<char>(prev_cased ? std::tolower(c) : std::toupper(c));
    else
      out += ch == '_' ? ' ' : ch;
    prev_cased = cased;
  }
  return out;
}

std::string pointer_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

const char* json_type_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::int64:
    case json::kind::uint64:
      return "integer";
    case json::kind::double_:
      return "number";
    case json::kind::bool_:
      return "boolean";
    case json::kind::null:
      return "null";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return nullptr;
}

// One JSON type shared by all values, or nullptr.
const char* common_type(const json::array& values) {
  const char* t = nullptr;
  for (const auto& v : values) {
    const char* k = json_type_of(v);
    if (t && std::string_view(t) != k) {
      if ((std::string_view(t) == "integer" && std::string_view(k) == "number") ||
          (std::string_view(t) == "number" && std::string_view(k) == "integer")) {
        t = "number";
        continue;
      }
      return nullptr;
    }
    t = k;
  }
  return t;
}

// Keys sorted at every level, except the member order of "properties" and of
// data values (defaults, examples, enum and const values).
json::value sorted(const json::value& v, std::string_view parent) {
  bool data = parent == "default" || parent == "examples" || parent == "enum" ||
              parent == "const" || parent == "mapping";
  if (data) return v;
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.get_array()) out.push_back(sorted(e, ""));
    return out;
  }
  if (!v.is_object()) return v;
  const auto& o = v.get_object();
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : o) members.push_back(&kv);
  if (parent != "properties") {
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key() < b->key(); });
  }
  json::object out;
  out.reserve(members.size());
  bool children_are_schemas = parent == "properties" || parent == "$defs";
  for (const auto* kv : members)
    out[kv->key()] = sorted(
        kv->value(), children_are_schemas ? std::string_view("") : std::string_view(kv->key()));
  return out;
}

class Exporter {
 public:
  json::object root(const RecordType& r) {
    root_ = &r;
    json::object body = record_body(r);
    if (root_referenced_) {
      // The root refers to itself: it lives in $defs like every other record.
      defs_[name_for(r)] = std::move(body);
      return json::object{{"$defs", defs_object()},
                          {"$ref", "#/$defs/" + pointer_escape(name_for(r))}};
    }
    if (!defs_.empty()) body["$defs"] = defs_object();
    return body;
  }

  json::object any_type(const Type& t) {
    json::object s = type_schema(*t);
    if (!defs_.empty()) s["$defs"] = defs_object();
    return s;
  }

 private:
  json::object defs_object() {
    json::object d;
    for (const auto& [k, v] : defs_) d[k] = v;
    return d;
  }

  // Distinct definition names for distinct types that share a name.
  std::string name_for(const void* key, const std::string& name) {
    if (auto it = names_.find(key); it != names_.end()) return it->second;
    std::string n = name.empty() ? "Model" : name;
    std::string candidate = n;
    for (int i = 2; used_.count(candidate); ++i) candidate = n + "__" + std::to_string(i);
    used_[candidate] = key;
    names_[key] = candidate;
    return candidate;
  }
  std::string name_for(const RecordType& r) { return name_for(&r, r.name); }

  json::object ref(const std::string& name) {
    return json::object{{"$ref", "#/$defs/" + pointer_escape(name)}};
  }

  json::object record_ref(const RecordTypePtr& r) {
    std::string name = name_for(*r);
    if (r.get() == root_) {
      root_referenced_ = true;
      return ref(name);
    }
    if (!started_.count(r.get())) {
      started_.insert(r.get());
      defs_[name] = json::object{};  // placeholder: a cycle back here ends in the $ref
      json::object body = record_body(*r);
      defs_[name] = std::move(body);
    }
    return ref(name);
  }

  json::object record_body(const RecordType& r) {
    json::object s;
    if (r.root) {
      s = type_schema(*r.root);
    } else {
      json::object props;
      json::array required;
      for (const auto& f : r.fields) {
        const std::string& key = f.wire_name();
        props[key] = field_schema(f);
        if (f.required()) required.push_back(json::string(key));
      }
      s["properties"] = std::move(props);
      if (!required.empty()) s["required"] = std::move(required);
      s["type"] = "object";
    }
    s["title"] = r.title.empty() ? r.name : r.title;
    if (!r.description.empty()) s["description"] = r.description;
    for (const auto& h : r.schema_hooks) h(s);
    return s;
  }

  json::object field_schema(const FieldDesc& f) {
    json::object s = type_schema(*f.type);
    bool is_ref = s.contains("$ref");
    if (!f.title.empty())
      s["title"] = f.title;
    else if (!is_ref)
      s["title"] = field_title(f.name);
    if (!f.description.empty()) s["description"] = f.description;
    if (f.default_value) s["default"] = *f.default_value;
    if (!f.examples.empty()) s["examples"] = f.examples;
    for (const auto& kv : f.schema_extra) s[kv.key()] = kv.value();
    return s;
  }

  void add_constraints(const TypeDesc& t, json::object& s) {
    const Constraints& c = t.constraints();
    bool is_list = t.kind() == Kind::list;
    bool is_map = t.kind() == Kind::mapping;
    if (c.gt) s["exclusiveMinimum"] = *c.gt;
    if (c.ge) s["minimum"] = *c.ge;
    if (c.lt) s["exclusiveMaximum"] = *c.lt;
    if (c.le) s["maximum"] = *c.le;
    if (c.multiple_of) s["multipleOf"] = *c.multiple_of;
    if (c.min_length)
      s[is_list ? "minItems" : is_map ? "minProperties" : "minLength"] = *c.min_length;
    if (c.max_length)
      s[is_list ? "maxItems" : is_map ? "maxProperties" : "maxLength"] = *c.max_length;
    if (c.pattern) s["pattern"] = *c.pattern;
    if (c.enum_values) s["enum"] = *c.enum_values;
    for (const auto& kv : c.annotations) s[kv.key()] = kv.value();
  }

  json::object type_schema(const TypeDesc& t) {
    json::object s;
    switch (t.kind()) {
      case Kind::any:
        break;
      case Kind::null:
        s["type"] = "null";
        break;
      case Kind::text:
        s["type"] = "string";
        break;
      case Kind::integer:
        s["type"] = "integer";
        break;
      case Kind::number:
        s["type"] = "number";
        break;
      case Kind::boolean:
        s["type"] = "boolean";
        break;
      case Kind::bytes:
        s["type"] = "string";
        s["format"] = "binary";
        break;
      case Kind::list:
        s["type"] = "array";
        s["items"] = type_schema(*t.members()[0]);
        break;
      case Kind::mapping: {
        s["type"] = "object";
        const TypeDesc& v = *t.members()[0];
        // A free-form object says so: generators read a bare "object" as one without members.
        if (v.kind() != Kind::any || !v.constraints().empty())
          s["additionalProperties"] = type_schema(v);
        else
          s["additionalProperties"] = true;
        break;
      }
      case Kind::optional: {
        json::object inner = type_schema(*t.members()[0]);
        if (inner.empty()) break;  // Optional[Any] is any
        s["anyOf"] = json::array{std::move(inner), json::object{{"type", "null"}}};
        break;
      }
      case Kind::union_: {
        json::array alts;
        bool has_any = false;
        for (const auto& m : t.members()) {
          json::object a = type_schema(*m);
          has_any = has_any || a.empty();
          alts.push_back(std::move(a));
        }
        if (has_any && t.discriminator().empty()) break;
        if (t.discriminator().empty()) {
          s["anyOf"] = std::move(alts);
        } else {
          json::object mapping;
          const auto& tags = t.tags();
          for (std::size_t i = 0; i < tags.size(); ++i)
            for (const auto& tag : tags[i])
              if (alts[i].as_object().contains("$ref")) mapping[tag] = alts[i].as_object()["$ref"];
          s["oneOf"] = std::move(alts);
          s["discriminator"] =
              json::object{{"propertyName", t.discriminator()}, {"mapping", std::move(mapping)}};
          // The tag is required for the union even where an alternative gives
          // it a default; saying so here lets strict validators use the tag.
          json::array all_tags;
          for (const auto& group : tags)
            for (const auto& tag : group) all_tags.push_back(json::string(tag));
          s["properties"] =
              json::object{{t.discriminator(), json::object{{"enum", std::move(all_tags)}}}};
          s["required"] = json::array{json::string(t.discriminator())};
          s["type"] = "object";
        }
        break;
      }
      case Kind::literal: {
        const auto& values = t.literals();
        const char* jt = common_type(values);
        if (values.size() == 1)
          s["const"] = values[0];
        else
          s["enum"] = values;
        if (jt) s["type"] = jt;
        break;
      }
      case Kind::enumeration: {
        const EnumTypePtr& e = t.enumeration();
        std::string name = name_for(e.get(), e->name);
        if (!defs_.count(name)) {
          json::object d{{"enum", e->values}, {"title", e->name}};
          if (!e->description.empty()) d["description"] = e->description;
          if (const char* jt = common_type(e->values)) d["type"] = jt;
          defs_[name] = std::move(d);
        }
        s = ref(name);
        break;
      }
      case Kind::record: {
        RecordTypePtr r = t.record();
        if (r) s = record_ref(r);
        break;
      }
      case Kind::input_file:
      case Kind::opaque:
        if (t.opaque() && t.opaque()->json_schema)
          s = t.opaque()->json_schema();
        else if (t.kind() == Kind::input_file)
          s = json::object{{"type", "string"}, {"format", "binary"}};
        break;
    }
    if (!s.contains("$ref")) add_constraints(t, s);
    for (const auto& h : t.schema_hooks()) h(s);
    return s;
  }

  const RecordType* root_ = nullptr;
  bool root_referenced_ = false;
  std::map<std::string, json::object> defs_;
  std::unordered_map<const void*, std::string> names_;
  std::unordered_map<std::string, const void*> used_;
  std::unordered_set<const RecordType*> started_;
};

}  // namespace

json::object json_schema(const RecordType& r) {
  Exporter e;
  return sorted(e.root(r), "").as_object();
}

json::object json_schema(const Type& t) {
  if (t->kind() == Kind::record) {
    if (RecordTypePtr r = t->record()) return json_schema(*r);
  }
  Exporter e;
  return sorted(e.any_type(t), "").as_object();
}

json::value given_member_schema(const json::object& object_schema, std::string_view name) {
  const json::value not_null = json::object{{"not", json::object{{"type", "null"}}}};
  const json::value* properties = object_schema.if_contains("properties");
  const json::value* member =
      properties && properties->is_object() ? properties->as_object().if_contains(name) : nullptr;
  if (!member || !member->is_object()) return not_null;
  const json::value* any_of = member->as_object().if_contains("anyOf");
  if (!any_of || !any_of->is_array()) return *member;
  const json::value null_type = json::object{{"type", "null"}};
  json::array given;
  for (const json::value& alternative : any_of->as_array())
    if (alternative != null_type) given.push_back(alternative);
  if (given.empty()) return not_null;
  if (given.size() == 1) return given.front();
  return json::object{{"anyOf", std::move(given)}};
}

}  // namespace kivo::record
