/*
 * Checks how declared C++ types, and the route handlers that use them, are turned into JSON
 * schemas. A type is first described as a TypeRef, through type_of or a TypeTraits specialization,
 * and the extractor maps that description to JSON. Typed records give their own exported schema,
 * plain records are expanded field by field, and the other types in the table that have no mapping
 * become "any". On top of this the extractor builds a handler's parameter list, request body and
 * response schema. One const extractor serves the whole suite, so a failed extraction must leave
 * nothing behind that affects the next.
 */
#include "kivo_server_plugins/handler/schema.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kivo_server_plugins/handler/header.h"
#include "kivo_server_plugins/handler/response.h"
#include "models.h"

namespace json = boost::json;
using namespace kivo::handler;
using handler_test::Issue;
using handler_test::ListRequest;

namespace {

json::value J(std::string_view t) { return json::parse(t); }

const BaseSchemaExtractor extractor;

json::value schema_of(const TypeRef& t) { return extractor.get_type_schema(t); }

// A record that contains itself through a list. Expanding its fields in place would never end,
// which is the case the extractor has to detect.
struct Node {
  std::vector<Node> children;
};
// Not recursive itself, but its field leads to Node, so the cycle has to be found below the top
// level too.
struct Wrapper {
  std::optional<Node> node;
};
struct Outer {
  response::PaginationMeta page;
  std::string label;
};

}  // namespace

// The specialization has to appear before the first use of type_of<Node>, since C++ does not allow
// specializing a template after it has been implicitly instantiated for that type.
template <>
struct kivo::handler::TypeTraits<Node> {
  static TypeRef get() {
    // The fields are supplied by a callable because listing them asks for the type of
    // std::vector<Node>, which leads back to this function. Building the list directly as an
    // argument would recurse before any type existed.
    return plain_record_type("Node", [] {
      return std::vector<PlainField>{{"children", type_of<std::vector<Node>>()}};
    });
  }
};
template <>
struct kivo::handler::TypeTraits<Wrapper> {
  static TypeRef get() {
    return plain_record_type("Wrapper", [] {
      return std::vector<PlainField>{{"node", type_of<std::optional<Node>>()}};
    });
  }
};
template <>
struct kivo::handler::TypeTraits<Outer> {
  static TypeRef get() {
    // The description alone drives the schema. The "kind" field has no matching member in the
    // struct and still appears in the result, where its enum type becomes "any".
    return plain_record_type("Outer", [] {
      return std::vector<PlainField>{{"page", type_of<response::PaginationMeta>()},
                                     {"label", type_of<std::string>()},
                                     {"kind", make_type(TypeKind::Enum, "Kind")}};
    });
  }
};

TEST(SchemaExtractorTest, TypeTable) {
  struct Case {
    TypeRef type;
    const char* schema;
  };
  // Unions are the subtle rows. One with None second unwraps to the other type, so int-or-None
  // gives integer, but None-or-int gives "any", as does a union of three. Optionals unwrap inside
  // lists as well as around them. Maps, pairs and sets have no mapping here and give "any".
  const Case cases[] = {
      {type_of<std::string>(), R"({"type":"string"})"},
      {type_of<std::int64_t>(), R"({"type":"integer"})"},
      {type_of<double>(), R"({"type":"number"})"},
      {type_of<bool>(), R"({"type":"boolean"})"},
      {type_of<json::array>(), R"({"type":"array","items":{"type":"any"}})"},
      {type_of<json::object>(), R"({"type":"object"})"},
      {type_of<json::value>(), R"({"type":"any"})"},
      {nullptr, R"({"type":"any"})"},
      {none_type(), R"({"type":"any"})"},
      {make_type(TypeKind::Enum, "Color"), R"({"type":"any"})"},
      {make_type(TypeKind::DateTime, "datetime"), R"({"type":"any"})"},
      {opaque_type("InputFile"), R"({"type":"any"})"},
      {type_of<std::map<std::string, int>>(), R"({"type":"any"})"},
      {type_of<std::pair<int, int>>(), R"({"type":"any"})"},
      {type_of<std::set<int>>(), R"({"type":"any"})"},
      {union_of({type_of<int>(), type_of<std::string>(), none_type()}), R"({"type":"any"})"},
      {type_of<std::vector<std::int64_t>>(), R"({"type":"array","items":{"type":"integer"}})"},
      {type_of<std::vector<std::optional<std::int64_t>>>(),
       R"({"type":"array","items":{"type":"integer"}})"},
      {type_of<std::optional<std::vector<std::string>>>(),
       R"({"type":"array","items":{"type":"string"}})"},
      {union_of({none_type(), type_of<int>()}), R"({"type":"any"})"},
      {union_of({type_of<int>(), none_type()}), R"({"type":"integer"})"},
      {type_of<response::PaginationMeta>(),
       R"({"type":"object","properties":{"page":{"type":"integer"},"limit":{"type":"integer"},"total":{"type":"integer"}}})"},
      {type_of<Outer>(),
       R"({"type":"object","properties":{"page":{"type":"object","properties":{"page":{"type":"integer"},"limit":{"type":"integer"},"total":{"type":"integer"}}},"label":{"type":"string"},"kind":{"type":"any"}}})"},
  };
  for (const auto& c : cases) {
    // One row passes a null type, so the label is chosen without dereferencing it.
    SCOPED_TRACE(c.type ? c.type->printed_name() : "undeclared");
    EXPECT_EQ(schema_of(c.type), J(c.schema));
  }
  // Answers are new values: changing one does not reach the next.
  json::object s = extractor.get_type_schema(type_of<std::string>());
  s["type"] = "changed";
  EXPECT_EQ(schema_of(type_of<std::string>()), J(R"({"type":"string"})"));
}

TEST(SchemaExtractorTest, SelfReferencingPlainRecordIsAnError) {
  EXPECT_THROW(schema_of(type_of<Node>()), std::invalid_argument);
  EXPECT_THROW(schema_of(type_of<Wrapper>()), std::invalid_argument);
  // The guard is released: an ordinary record still works afterwards.
  EXPECT_EQ(schema_of(type_of<bool>()), J(R"({"type":"boolean"})"));
}

TEST(SchemaExtractorTest, TypedRecordsGiveTheirExportWithTypedReferences) {
  json::value issue = schema_of(type_of<Issue>());
  EXPECT_EQ(issue.at("title"), "Issue");
  const json::value& user = issue.at("properties").at("user");
  // The export may place a nested record inline or behind a reference. Both are accepted, but a
  // reference must carry a type of its own beside it.
  if (user.as_object().contains("$ref")) {
    EXPECT_EQ(user.at("type"), "object");
  }
  const json::value& items = issue.at("properties").at("assignees").at("items");
  if (items.as_object().contains("$ref")) {
    EXPECT_EQ(items.at("type"), "object");
  }
  // Optional adds no trace of its own: the schema equals that of the bare record. A list wraps the
  // same schema as its items.
  EXPECT_EQ(schema_of(type_of<std::optional<Issue>>()), issue);
  EXPECT_EQ(schema_of(type_of<std::vector<Issue>>()),
            (json::object{{"type", "array"}, {"items", issue}}));
}

TEST(SchemaExtractorTest, AddTypesToRefs) {
  // Each property is one way a reference can turn out. Color has an enum and no type, so
  // references to it become "string"; Item has properties and gives "object". Targets that are
  // absent, remote or reached through an array index fall back to "object", so "#/list/0" does not
  // become a string although an enum sits there.
  json::value schema = J(R"({
    "$defs": {"Color": {"enum": ["red"]}, "Item": {"properties": {"c": {"$ref": "#/$defs/Color"}}}},
    "properties": {
      "color": {"$ref": "#/$defs/Color"},
      "item": {"$ref": "#/$defs/Item"},
      "typed": {"$ref": "#/$defs/Color", "type": "weird"},
      "missing": {"$ref": "#/$defs/Nope"},
      "remote": {"$ref": "http://x/y"},
      "through_array": {"$ref": "#/list/0"},
      "alternatives": {"anyOf": [{"$ref": "#/$defs/Color"}, {"type": "null"}]},
      "nested_arrays": {"x": [[{"$ref": "#/$defs/Color"}]]}
    },
    "list": [{"enum": [1]}]
  })");
  // Works on the value in place, which is why the idempotence check further down makes a copy
  // first.
  extractor._add_types_to_refs(schema);
  const json::value& p = schema.at("properties");
  EXPECT_EQ(p.at("color").at("type"), "string");
  EXPECT_EQ(p.at("item").at("type"), "object");
  // A type that is already present wins over the one the target would give.
  EXPECT_EQ(p.at("typed").at("type"), "weird");
  EXPECT_EQ(p.at("missing").at("type"), "object");
  EXPECT_EQ(p.at("remote").at("type"), "object");
  EXPECT_EQ(p.at("through_array").at("type"), "object");
  // Objects placed directly in an array are visited, but an array inside another array is not
  // entered, so the doubly nested reference on the next line stays untyped.
  EXPECT_EQ(p.at("alternatives").at("anyOf").at(0).at("type"), "string");
  EXPECT_FALSE(p.at("nested_arrays").at("x").at(0).at(0).as_object().contains("type"));
  EXPECT_EQ(schema.at("$defs").at("Item").at("properties").at("c").at("type"), "string");
  // Types are added to references, not to the definitions they point to. The reference inside Item
  // is typed because the walk covers "$defs" as well.
  EXPECT_FALSE(schema.at("$defs").at("Color").as_object().contains("type"));
  // The member is added last, and a second pass changes nothing.
  EXPECT_EQ(json::serialize(p.at("color")), R"({"$ref":"#/$defs/Color","type":"string"})");
  // References gained a type on the first pass, so the second one finds them typed and leaves them
  // alone.
  json::value again = schema;
  extractor._add_types_to_refs(again);
  EXPECT_EQ(again, schema);
}

namespace {

// Stands in for an extractor that adds its own constraints. Returning an empty object leaves a
// parameter as the base class described it.
class RequiredOverride : public BaseSchemaExtractor {
 public:
  json::object get_param_constraints(const ParamInfo& p) const override {
    if (p.name == "limit") return json::object{{"required", true}, {"minimum", 1}};
    return {};
  }
};

}  // namespace

TEST(SchemaExtractorTest, RouteParametersBodyAndResponse) {
  // The names in the last argument pair up with the callable's parameters by position. Giving
  // limit a default of 10 is what makes it optional; the default itself does not appear in the
  // parameter's JSON.
  auto h = make_route_handler(
      "list", [](const ListRequest&, const ExposedDefaultHeaders&, std::int64_t) { return 1; },
      {"request", "headers", {"limit", 10}});
  json::object params = extractor.get_route_parameters(h);
  std::vector<std::string> names;
  for (const auto& kv : params) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"request", "headers", "limit"}));
  EXPECT_EQ(params.at("request").at("required"), true);
  EXPECT_EQ(params.at("request").at("schema").at("title"), "ListRequest");
  EXPECT_EQ(params.at("headers").at("schema").at("title"), "ExposedDefaultHeaders");
  EXPECT_EQ(json::serialize(params.at("limit")),
            R"({"name":"limit","required":false,"schema":{"type":"integer"}})");
  EXPECT_EQ(extractor.get_request_body(h), params.at("request").at("schema").as_object());

  RequiredOverride custom;
  // Constraints are merged over the base entry: "required" changes from false to true in its
  // existing place, and "minimum", being new, goes to the end.
  EXPECT_EQ(json::serialize(custom.get_route_parameters(h).at("limit")),
            R"({"name":"limit","required":true,"schema":{"type":"integer"},"minimum":1})");

  // "self" is passed over; only a typed record named "request" is a body.
  std::vector<ParamInfo> infos(3);
  // Built by hand to reach cases the lambda form above does not show, such as a parameter called
  // "self".
  infos[0].name = "self";
  infos[1].name = "request";
  // Named "request", but its type is an optional around the record and not the record itself, so
  // it does not count as a body. The default also makes it not required.
  infos[1].type = type_of<std::optional<ListRequest>>();
  infos[1].has_default = true;
  // The opposite near miss: the right type under another name. With both ruled out, the handler
  // has no request body.
  infos[2].name = "body";
  infos[2].type = type_of<ListRequest>();
  auto manual = std::make_shared<RouteHandlerObject>(
      "manual", "", infos, nullptr, [](std::span<const Arg>) { return HandlerResult(); });
  json::object manual_params = extractor.get_route_parameters(manual);
  EXPECT_FALSE(manual_params.contains("self"));
  EXPECT_EQ(manual_params.at("request").at("required"), false);
  EXPECT_FALSE(extractor.get_request_body(manual).has_value());
  // The handler was built with a null return type, which maps to "any" like the undeclared type in
  // the table.
  EXPECT_EQ(extractor.get_response_schema(manual), J(R"({"type":"any"})"));

  auto paged = make_route_handler("paged",
                                  [](const ListRequest&) {
                                    return std::pair{Issue{}, response::PaginationMeta{1, 2, 3}};
                                  },
                                  {"request"});
  // A returned pair is read as data plus meta, so its schema is an object with those two
  // properties. A lone record is described directly, with no envelope, and a tuple of three has no
  // such reading and gives "any".
  json::value response = extractor.get_response_schema(paged);
  EXPECT_EQ(response.at("type"), "object");
  EXPECT_EQ(response.at("properties").at("data"), schema_of(type_of<Issue>()));
  EXPECT_EQ(response.at("properties").at("meta"), schema_of(type_of<response::PaginationMeta>()));
  auto single =
      make_route_handler("single", [](const ListRequest&) { return Issue{}; }, {"request"});
  EXPECT_EQ(extractor.get_response_schema(single), schema_of(type_of<Issue>()));
  auto triple = make_route_handler("triple",
                                   [](const ListRequest&) {
                                     return std::tuple{1, 2, 3};
                                   },
                                   {"request"});
  EXPECT_EQ(extractor.get_response_schema(triple), J(R"({"type":"any"})"));
  auto none = make_route_handler("none", [] { return 1; }, {});
  // A handler without parameters gives an empty object, not an error.
  EXPECT_TRUE(extractor.get_route_parameters(none).empty());
}
