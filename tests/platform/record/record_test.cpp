#include "tests/platform/record/models.h"

#include <gtest/gtest.h>

#include <memory>

using namespace testmodels;

namespace {

json::value J(std::string_view text) { return json::parse(text); }

// Runs `fn`, expects a ValidationError, returns its errors.
template <class Fn>
json::array errors_of(Fn fn) {
  try {
    fn();
  } catch (const rec::ValidationError& e) {
    return e.errors();
  }
  ADD_FAILURE() << "no ValidationError";
  return {};
}

std::string codes(const json::array& errors) {
  std::string s;
  for (const auto& e : errors) {
    if (!s.empty()) s += ",";
    s += std::string(e.at("type").as_string()) + "@" + json::serialize(e.at("loc"));
  }
  return s;
}

TEST(RecordHeaders, DefaultsUnknownNamesAndNull) {
  auto h =
      rec::validate<ExposedDefaultHeaders>(J(R"({"x_request_id": "r1", "authorization": ""})"));
  EXPECT_EQ(h.x_api_key, "");
  ASSERT_TRUE(h.authorization.has_value());
  EXPECT_EQ(*h.authorization, "");  // empty value is not absent
  EXPECT_FALSE(h.accept.has_value());
  EXPECT_TRUE(h.model_fields_set.contains("authorization"));
  EXPECT_FALSE(h.model_fields_set.contains("x_api_key"));
  EXPECT_EQ(rec::dump(h).as_object().size(), 8u);

  auto errs = errors_of([] { rec::validate<ExposedDefaultHeaders>(J(R"({"x_api_key": null})")); });
  EXPECT_EQ(codes(errs), R"(string_type@["x_api_key"])");
  EXPECT_EQ(errs[0].at("msg"), "Input should be a valid string");
  EXPECT_TRUE(errs[0].at("input").is_null());
}

TEST(RecordHeaders, Schema) {
  json::object s = rec::json_schema<ExposedDefaultHeaders>();
  EXPECT_EQ(s.at("title"), "ExposedDefaultHeaders");
  EXPECT_EQ(s.at("description"), "Exposed default headers.");
  EXPECT_EQ(s.at("type"), "object");
  EXPECT_FALSE(s.contains("required"));
  const auto& props = s.at("properties").as_object();
  std::vector<std::string> order;
  for (const auto& kv : props) order.emplace_back(kv.key());
  EXPECT_EQ(order, (std::vector<std::string>{"x_api_key", "authorization", "x_kivo_integration",
                                             "content_type", "accept", "user_agent",
                                             "x_forwarded_for", "x_forwarded_proto"}));
  EXPECT_EQ(
      props.at("x_api_key"),
      J(R"({"default": "", "description": "The API key for authentication. Required in most cases for authentication as the API Key identifies the client.", "title": "X Api Key", "type": "string"})"));
  EXPECT_EQ(
      props.at("x_forwarded_for"),
      J(R"({"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "The x-forwarded-for header", "title": "X Forwarded For"})"));
}

TEST(RecordFilters, TaggedUnionValidation) {
  auto m = rec::validate<BaseRequestModel>(J(R"({"response_filters": [
      {"type": "date_range", "field_name": "d", "value": 3},
      {"type": "number", "field_name": "n", "value": 5},
      {"type": "string_list", "field_name": "s"}]})"));
  ASSERT_TRUE(m.response_filters);
  ASSERT_EQ(m.response_filters->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<DateRangeFilter>((*m.response_filters)[0].root));
  const auto& num = std::get<NumberFilter>((*m.response_filters)[1].root);
  EXPECT_EQ(num.value, 5.0);
  EXPECT_EQ(num.type, FilterType::NUMBER);
  const auto& sl = std::get<StringListFilter>((*m.response_filters)[2].root);
  EXPECT_TRUE(sl.values.empty());
  EXPECT_EQ(sl.ignore_case, true);
  EXPECT_FALSE(m.response_fields.has_value());

  // Written form: every field, defaults included, tag as text; reads back the same.
  json::value out = rec::dump(m);
  EXPECT_EQ(out.at("response_filters").at(1),
            J(R"({"field_name": "n", "root": null, "type": "number", "value": 5.0})"));
  auto again = rec::validate<BaseRequestModel>(out);
  EXPECT_EQ(rec::dump(again), out);
}

TEST(RecordFilters, Refusals) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"response_filters": [{"field_name": "a"}]})",
       R"(union_tag_not_found@["response_filters",0])"},
      {R"({"response_filters": [{"type": "regex", "field_name": "a"}]})",
       R"(union_tag_invalid@["response_filters",0])"},
      {R"({"response_filters": [{"type": "string", "field_name": "a"}]})",
       R"(missing@["response_filters",0,"string","value"])"},
      {R"({"response_filters": [{"type": "number", "value": "x"}]})",
       R"(missing@["response_filters",0,"number","field_name"],float_type@["response_filters",0,"number","value"])"},
      {R"({"response_filters": [5]})", R"(model_attributes_type@["response_filters",0])"},
      {R"({"response_filters": {}})", R"(list_type@["response_filters"])"},
      {R"({"response_fields": "id"})", R"(list_type@["response_fields"])"},
      {R"({"response_fields": ["id", 3]})", R"(string_type@["response_fields",1])"},
      {R"([1])", R"(model_type@[])"},
  };
  for (const auto& c : cases) {
    auto errs = errors_of([&] { rec::validate<BaseRequestModel>(J(c.body)); });
    EXPECT_EQ(codes(errs), c.expected) << c.body;
  }
  auto errs = errors_of([] {
    rec::validate<BaseRequestModel>(
        J(R"({"response_filters": [{"type": "regex", "field_name": "a"}]})"));
  });
  EXPECT_EQ(errs[0].at("msg"),
            "Input tag 'regex' found using 'type' does not match any of the expected tags: "
            "'date_range', 'string', "
            "'string_list', 'number', 'number_list', 'number_range'");
}

TEST(RecordFilters, NullAndAbsentReadAlike) {
  auto a = rec::validate<BaseRequestModel>(J(R"({})"));
  auto b =
      rec::validate<BaseRequestModel>(J(R"({"response_fields": null, "response_filters": null})"));
  EXPECT_FALSE(a.response_fields || a.response_filters || b.response_fields || b.response_filters);
  EXPECT_TRUE(a.model_fields_set.empty());
  EXPECT_TRUE(b.model_fields_set.contains("response_fields"));  // given, as null
}

TEST(RecordDerived, InheritedFieldsFirstAndBounds) {
  auto r =
      rec::validate<SearchFileRequest>(J(R"({"corpora": "allDrives", "response_fields": ["id"]})"));
  EXPECT_EQ(r.page_size, 100);
  EXPECT_EQ(r.corpora, CorporaEnum::ALL_DRIVES);
  EXPECT_TRUE(rec::record_type<SearchFileRequest>()->derives_from("BaseRequestModel"));
  EXPECT_EQ(rec::record_type<SearchFileRequest>()->fields[0].name, "response_fields");

  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"page_size": 0})", R"(greater_than_equal@["page_size"])"},
      {R"({"page_size": 1001})", R"(less_than_equal@["page_size"])"},
      {R"({"page_size": 2.5})", R"(int_from_float@["page_size"])"},
      {R"({"page_size": "12"})", R"(int_type@["page_size"])"},
      {R"({"page_size": true})", R"(int_type@["page_size"])"},
      {R"({"page_size": 18446744073709551615})", R"(int_parsing_size@["page_size"])"},
      {R"({"page_size": 1e300})", R"(int_parsing_size@["page_size"])"},
      {R"({"corpora": "ALLDRIVES"})", R"(enum@["corpora"])"},
      {R"({"include_items_from_all_drives": "yes"})",
       R"(bool_type@["include_items_from_all_drives"])"},
      {R"({"page_size": 0, "query": 1, "corpora": 2})",
       R"(greater_than_equal@["page_size"],string_type@["query"],enum@["corpora"])"},
  };
  for (const auto& c : cases) {
    auto errs = errors_of([&] { rec::validate<SearchFileRequest>(J(c.body)); });
    EXPECT_EQ(codes(errs), c.expected) << c.body;
  }
  auto errs = errors_of([] { rec::validate<SearchFileRequest>(J(R"({"page_size": 0})")); });
  EXPECT_EQ(errs[0].at("msg"), "Input should be greater than or equal to 1");
  EXPECT_EQ(errs[0].at("ctx"), J(R"({"ge": 1})"));
  EXPECT_EQ(rec::validate<SearchFileRequest>(J(R"({"page_size": 7.0})")).page_size, 7);
}

TEST(RecordDerived, FormTextCoercion) {
  rec::ValidateOptions form{.coerce_text = true};
  auto r = rec::validate<SearchFileRequest>(
      J(R"({"page_size": " 12 ", "include_items_from_all_drives": "true"})"), form);
  EXPECT_EQ(r.page_size, 12);
  EXPECT_EQ(r.include_items_from_all_drives, true);
  auto errs =
      errors_of([&] { rec::validate<SearchFileRequest>(J(R"({"page_size": "12x"})"), form); });
  EXPECT_EQ(codes(errs), R"(int_parsing@["page_size"])");
}

TEST(RecordAuthorization, UnionTriedLeftToRight) {
  auto pick = [](const char* body) {
    auto r = rec::validate<IntegrationBody>(J(body));
    return std::holds_alternative<Oauth2AuthorizationRequest>(r.request) ? std::string("oauth2")
                                                                         : std::string("custom");
  };
  EXPECT_EQ(pick(R"({"auth_type": "oauth2", "callback_url": "u"})"), "oauth2");
  EXPECT_EQ(pick(R"({"callback_url": "u"})"), "oauth2");
  EXPECT_EQ(pick(R"({"callback_url": "u", "configuration": {}})"), "oauth2");
  EXPECT_EQ(pick(R"({"auth_type": "custom", "configuration": {"k": 1}})"), "custom");
  EXPECT_EQ(pick(R"({"configuration": {}})"), "custom");
  EXPECT_EQ(pick(R"({"auth_type": "custom", "callback_url": "u", "configuration": {}})"), "custom");
  for (const char* refused :
       {R"({"auth_type": "oauth2"})", R"({"auth_type": "custom"})",
        R"({"auth_type": null, "callback_url": "u"})",
        R"({"auth_type": "OAUTH2", "callback_url": "u"})", R"({"callback_url": 5})", R"({})"}) {
    EXPECT_THROW(rec::validate<IntegrationBody>(J(refused)), rec::ValidationError) << refused;
  }
  // An empty body: one failure per record, each under its record's name.
  auto errs = errors_of([] { rec::validate<IntegrationBody>(J("{}")); });
  EXPECT_EQ(
      codes(errs),
      R"(missing@["Oauth2AuthorizationRequest","callback_url"],missing@["CustomConfigurationRequest","configuration"])");
  // The before-validator works on a copy: the caller's input is unchanged.
  json::value body = J(R"({"callback_url": "u"})");
  auto r = rec::validate<Oauth2AuthorizationRequest>(body);
  EXPECT_EQ(r.auth_type, "oauth2");
  EXPECT_FALSE(body.as_object().contains("auth_type"));
  EXPECT_EQ(rec::dump(r), J(R"({"auth_type": "oauth2", "callback_url": "u"})"));
}

TEST(RecordErrors, ShapeAndText) {
  try {
    rec::validate<Oauth2AuthorizationRequest>(J(R"({"auth_type": "x"})"));
    FAIL();
  } catch (const rec::ValidationError& e) {
    EXPECT_EQ(json::value(e.errors()), J(R"([
      {"type": "literal_error", "loc": ["auth_type"], "msg": "Input should be 'oauth2'", "input": "x",
       "ctx": {"expected": "'oauth2'"}},
      {"type": "missing", "loc": ["callback_url"], "msg": "Field required", "input": {"auth_type": "x"}}])"));
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "2 validation errors for Oauth2AuthorizationRequest\nauth_type\n"))
        << e.what();
  }
  auto errs =
      errors_of([] { rec::validate_json<Oauth2AuthorizationRequest>("{\"callback_url\": "); });
  EXPECT_EQ(codes(errs), "json_invalid@[]");
}

// The texts of length and membership refusals, for each kind of value they apply to.
TEST(RecordErrors, LengthAndMembershipTexts) {
  namespace t = rec::type;
  auto levels = std::make_shared<rec::EnumType>();
  levels->name = "Level";
  levels->values = json::array{1, 2, 3};
  const struct {
    rec::Type type;
    const char* input;
    const char* error;  // the one error without its loc and input
  } cases[] = {
      {t::constrained(t::text(), {.min_length = 2}), R"("a")",
       R"({"type": "string_too_short", "msg": "String should have at least 2 characters",
           "ctx": {"min_length": 2}})"},
      {t::constrained(t::text(), {.max_length = 1}), R"("ab")",
       R"({"type": "string_too_long", "msg": "String should have at most 1 character",
           "ctx": {"max_length": 1}})"},
      {t::constrained(t::bytes(), {.min_length = 3}), R"("ab")",
       R"({"type": "bytes_too_short", "msg": "Data should have at least 3 bytes",
           "ctx": {"min_length": 3}})"},
      {t::constrained(t::list(t::integer()), {.min_length = 2}), "[1]",
       R"({"type": "too_short", "msg": "List should have at least 2 items after validation, not 1",
           "ctx": {"min_length": 2, "actual_length": 1}})"},
      {t::constrained(t::mapping(), {.max_length = 1}), R"({"a": 1, "b": 2})",
       R"({"type": "too_long",
           "msg": "Dictionary should have at most 1 item after validation, not 2",
           "ctx": {"max_length": 1, "actual_length": 2}})"},
      {t::literals(json::array{"a", "b"}), R"("c")",
       R"({"type": "literal_error", "msg": "Input should be 'a' or 'b'",
           "ctx": {"expected": "'a' or 'b'"}})"},
      {t::enumeration(levels), "4",
       R"({"type": "enum", "msg": "Input should be 1, 2 or 3", "ctx": {"expected": "1, 2 or 3"}})"},
      {t::constrained(t::text(), {.enum_values = json::array{"x"}}), R"("y")",
       R"({"type": "enum", "msg": "Input should be 'x'", "ctx": {"expected": "'x'"}})"},
  };
  for (const auto& c : cases) {
    rec::Context ctx;
    json::array errors;
    rec::validate_value_collect(c.type, J(c.input), ctx, errors);
    ASSERT_EQ(errors.size(), 1u) << c.input;
    json::object got = errors[0].as_object();
    got.erase("loc");
    got.erase("input");
    EXPECT_EQ(json::value(got), J(c.error)) << c.input;
  }
}

TEST(RecordValidators, FieldAndRecordLevel) {
  auto r = std::make_shared<rec::RecordType>();
  r->name = "Range";
  rec::FieldDesc lo{.name = "lo", .type = rec::type::integer()};
  rec::FieldDesc hi{.name = "hi", .type = rec::type::integer()};
  lo.before.push_back([](json::value& v) {  // accept "n" as n
    if (v.is_string() && v.as_string() == "n") v = 0;
  });
  hi.after.push_back([](json::value& v) {
    if (v.as_int64() > 100) throw rec::ValueError("hi too large");
  });
  r->fields = {lo, hi};
  r->after.push_back([](json::object& o) {
    if (o.at("lo").as_int64() > o.at("hi").as_int64()) throw rec::ValueError("lo above hi");
  });
  EXPECT_EQ(rec::DynamicRecord::validate(r, J(R"({"lo": "n", "hi": 5})")).values(),
            J(R"({"lo": 0, "hi": 5})"));
  auto errs = errors_of([&] { rec::DynamicRecord::validate(r, J(R"({"lo": 1, "hi": 500})")); });
  EXPECT_EQ(codes(errs), R"(value_error@["hi"])");
  EXPECT_EQ(errs[0].at("msg"), "Value error, hi too large");
  errs = errors_of([&] { rec::DynamicRecord::validate(r, J(R"({"lo": 9, "hi": 5})")); });
  EXPECT_EQ(codes(errs), R"(value_error@[])");
}

TEST(RecordDynamic, RunTimeRecordsDumpsAndFrozen) {
  auto nested = std::make_shared<rec::RecordType>();
  nested->name = "Create_OrderRequest_Geo";
  nested->fields.push_back({.name = "lat", .type = rec::type::number()});
  auto top = std::make_shared<rec::RecordType>();
  top->name = "Create_OrderRequest";
  top->bases = {"BaseRequestModel"};
  top->fields = rec::record_type<BaseRequestModel>()->fields;
  top->fields.push_back({.name = "order-id",
                         .type = rec::type::text(),
                         .description = "The id",
                         .after = {[](json::value& v) { v.as_string().append("!"); }}});
  top->fields.push_back({.name = "geo",
                         .type = rec::type::optional(rec::type::record(nested)),
                         .default_value = nullptr});
  top->fields.push_back(
      {.name = "qty", .type = rec::type::optional(rec::type::integer()), .default_value = 5});
  top->fields.push_back(
      {.name = "kind", .type = rec::type::text(), .default_value = "a", .frozen = true});

  auto d = rec::DynamicRecord::validate(
      top, J(R"({"order-id": "o1", "geo": {"lat": 1, "x": 2}, "extra": 1})"));
  EXPECT_EQ(*d.get("geo"), J(R"({"lat": 1.0})"));
  EXPECT_EQ(*d.get("qty"), 5);
  EXPECT_TRUE(d.type()->derives_from("BaseRequestModel"));
  EXPECT_EQ(d.dump({.exclude_none = true, .exclude = {"response_fields", "response_filters"}}),
            J(R"({"order-id": "o1!", "geo": {"lat": 1.0}, "qty": 5, "kind": "a"})"));
  EXPECT_EQ(d.dump({.exclude_unset = true}), J(R"({"order-id": "o1!", "geo": {"lat": 1.0}})"));
  EXPECT_EQ(d.dump({.exclude_defaults = true}), J(R"({"order-id": "o1!", "geo": {"lat": 1.0}})"));

  auto errs = errors_of([&] { d.set("kind", "b"); });
  EXPECT_EQ(codes(errs), R"(frozen_field@["kind"])");
  EXPECT_EQ(*d.get("kind"), "a");
  EXPECT_THROW(d.set("qty", "x"), rec::ValidationError);
  d.set("qty", 7);
  EXPECT_EQ(*d.get("qty"), 7);

  // The filtered copy keeps field settings, drops the named fields, the source's checks and bases.
  auto filtered = top->without("Create_OrderRequestMcpFiltered", {"geo"});
  EXPECT_EQ(filtered->fields.size(), top->fields.size() - 1);
  EXPECT_EQ(filtered->find("order-id")->description, "The id");
  EXPECT_EQ(filtered->find("geo"), nullptr);
  EXPECT_FALSE(filtered->derives_from("BaseRequestModel"));
  auto f = rec::DynamicRecord::validate(filtered, J(R"({"order-id": "o1"})"));
  EXPECT_EQ(*f.get("order-id"), "o1");
}

struct FakeUpload {
  std::string filename;
};
struct FileHolder {
  std::optional<FakeUpload> file;
  std::vector<FakeUpload> attachments;
  static void describe(rec::Binder<FileHolder>& b);
};

}  // namespace

template <>
struct kivo::record::OpaqueTraits<FakeUpload> {
  static rec::Type type() {
    static rec::Type t = rec::type::input_file(rec::make_opaque<FakeUpload>("InputFile"));
    return t;
  }
};

namespace {
void FileHolder::describe(rec::Binder<FileHolder>& b) {
  b.name("FileHolder");
  b.field("file", &FileHolder::file);
  b.field("attachments", &FileHolder::attachments);
}

TEST(RecordOpaque, AttachedObjectsAndSchema) {
  rec::Context ctx;
  json::object form;
  form["file"] = ctx.attach(FakeUpload{"a.txt"});
  form["attachments"] = json::array{ctx.attach(FakeUpload{"b"}), ctx.attach(FakeUpload{"c"})};
  auto h = rec::validate<FileHolder>(form, ctx);
  ASSERT_TRUE(h.file);
  EXPECT_EQ(h.file->filename, "a.txt");
  ASSERT_EQ(h.attachments.size(), 2u);
  EXPECT_EQ(h.attachments[1].filename, "c");

  // Text where a file is expected, and a placeholder made by another context.
  rec::Context other;
  json::value foreign = other.attach(FakeUpload{"x"});
  rec::Context mine;
  mine.attach(FakeUpload{"y"});
  json::object bad;
  bad["file"] = "a.txt";
  bad["attachments"] = json::array{foreign};
  auto errs = errors_of([&] { rec::validate<FileHolder>(bad, mine); });
  EXPECT_EQ(codes(errs), R"(is_instance_of@["file"],is_instance_of@["attachments",0])");

  json::object s = rec::json_schema<FileHolder>();
  EXPECT_EQ(s.at("properties").at("file").at("anyOf"),
            J(R"([{"format": "binary", "type": "string"}, {"type": "null"}])"));
  EXPECT_EQ(s.at("properties").at("attachments").at("items"),
            J(R"({"format": "binary", "type": "string"})"));
  EXPECT_EQ(s.at("required"), J(R"(["attachments"])"));

  // Structural walk finds the file type through optional and list.
  auto has_file = [](const rec::Type& t) { return t->kind() == rec::Kind::input_file; };
  EXPECT_TRUE(rec::any_of(rec::type_of<FileHolder>(), has_file));
  EXPECT_EQ(rec::record_type<FileHolder>()->fields[0].type->printed_name(), "Optional[InputFile]");
  EXPECT_FALSE(rec::any_of(rec::type_of<BaseRequestModel>(), has_file));
}

TEST(RecordSchema, DefsRefsEnumsAndDiscriminator) {
  json::object s = rec::json_schema<SearchFileRequest>();
  const auto& defs = s.at("$defs").as_object();
  EXPECT_EQ(
      defs.at("CorporaEnum"),
      J(R"({"description": "Enum for corpora.", "enum": ["user", "domain", "drive", "allDrives"], "title": "CorporaEnum", "type": "string"})"));
  EXPECT_EQ(s.at("properties").at("corpora").at("anyOf").at(0),
            J(R"({"$ref": "#/$defs/CorporaEnum"})"));
  EXPECT_EQ(
      s.at("properties").at("page_size"),
      J(R"({"anyOf": [{"maximum": 1000, "minimum": 1, "type": "integer"}, {"type": "null"}], "default": 100, "description": "The maximum number of files to return per page.", "title": "Page Size"})"));
  const auto& cff = defs.at("CustomFieldFilter").as_object();
  EXPECT_EQ(cff.at("title"), "CustomFieldFilter");
  EXPECT_EQ(cff.at("discriminator").at("propertyName"), "type");
  EXPECT_EQ(cff.at("discriminator").at("mapping").at("number_range"), "#/$defs/NumberRangeFilter");
  EXPECT_EQ(cff.at("oneOf").as_array().size(), 6u);
  EXPECT_EQ(defs.at("StringFilter").at("required"), J(R"(["field_name", "value"])"));
  EXPECT_EQ(defs.at("StringFilter").at("properties").at("type"),
            J(R"({"const": "string", "default": "string", "title": "Type", "type": "string"})"));
  EXPECT_EQ(s.at("properties").at("response_filters").at("anyOf").at(0).at("items"),
            J(R"({"$ref": "#/$defs/CustomFieldFilter"})"));
  EXPECT_EQ(s.at("properties").at("response_fields").at("examples").at(0),
            J(R"(["id", "name", "status"])"));
}

TEST(RecordSchema, FreeFormObjectsSaySo) {
  // A bare "object" reads as one without members to type generators.
  EXPECT_EQ(rec::json_schema<CustomConfigurationRequest>().at("properties").at("configuration"),
            J(R"({"additionalProperties": true, "title": "Configuration", "type": "object"})"));
  EXPECT_EQ(rec::json_schema(rec::type_of<std::map<std::string, std::int64_t>>()),
            J(R"({"additionalProperties": {"type": "integer"}, "type": "object"})"));
}

TEST(RecordSchema, SelfReferenceEndsInRef) {
  json::object s = rec::json_schema<TreeNode>();
  EXPECT_EQ(s.at("$ref"), "#/$defs/TreeNode");
  EXPECT_EQ(s.at("$defs").at("TreeNode").at("properties").at("children").at("items"),
            J(R"({"$ref": "#/$defs/TreeNode"})"));
  auto t = rec::validate<TreeNode>(
      J(R"({"label": "a", "children": [{"label": "b", "children": [{"label": "c"}]}]})"));
  EXPECT_EQ(t.children[0].children[0].label, "c");
  EXPECT_EQ(rec::reachable_records(rec::type_of<TreeNode>()).size(), 1u);
}

TEST(RecordRobustness, DeepHugeAndBrokenInput) {
  // Deep nesting is refused, not a stack overflow.
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += R"({"label": "x", "children": [)";
  deep += R"({"label": "x"})";
  for (int i = 0; i < 150; ++i) deep += "]}";
  json::parse_options po;
  po.max_depth = 10000;
  json::value v = json::parse(deep, {}, po);
  auto errs = errors_of([&] { rec::validate<TreeNode>(v); });
  EXPECT_EQ(errs[0].at("type"), "recursion_loop");
  EXPECT_EQ(
      errors_of([&] { rec::validate_json<TreeNode>(std::string(100000, '[')); })[0].at("type"),
      "json_invalid");

  // Invalid UTF-8 in text built in process.
  json::object bad;
  bad["label"] = json::string("a\xff\xfe");
  EXPECT_EQ(codes(errors_of([&] { rec::validate<TreeNode>(bad); })), R"(string_unicode@["label"])");
  EXPECT_EQ(
      errors_of([] { rec::validate_json<TreeNode>("{\"label\": \"\xc3\x28\"}"); })[0].at("type"),
      "json_invalid");
  // Past the first eight ASCII bytes too: bad bytes are found and code points counted (max 20).
  for (const auto& [label, expected] : std::vector<std::pair<std::string, std::string>>{
           {"abcdefghijklmnop\xff", R"(string_unicode@["label"])"},
           {"abcdefgh\xc3", R"(string_unicode@["label"])"},
           {"abcdefghi\xe2\x82", R"(string_unicode@["label"])"},
           {"ab\xc0\xaf", R"(string_unicode@["label"])"},          // overlong
           {"ab\xed\xa0\x80", R"(string_unicode@["label"])"},      // surrogate
           {"ab\xf4\x90\x80\x80", R"(string_unicode@["label"])"},  // past U+10FFFF
           {"abcdefgh\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
            "abcdef",
            ""},
           {"abcdefghijklmnopqrs\xc3\xa9\xc3\xa9", R"(string_too_long@["label"])"}}) {
    json::object node;
    node["label"] = json::string(label);
    if (expected.empty())
      EXPECT_NO_THROW(rec::validate<TreeNode>(node)) << label;
    else
      EXPECT_EQ(codes(errors_of([&] { rec::validate<TreeNode>(node); })), expected) << label;
  }
  // Length counts code points.
  EXPECT_NO_THROW(rec::validate<TreeNode>(J(R"({"label": "ééééééééééééééééééé"})")));
  EXPECT_EQ(codes(errors_of([] { rec::validate<TreeNode>(J(R"({"label": ""})")); })),
            R"(string_too_short@["label"])");
  EXPECT_EQ(codes(errors_of(
                [] { rec::validate<NumberFilter>(J(R"({"field_name": "a", "value": 1e999})")); })),
            R"(finite_number@["value"])");
}

}  // namespace

namespace {
struct NullableRequired {
  std::optional<std::string> name;
  static void describe(rec::Binder<NullableRequired>& b) {
    b.name("NullableRequired");
    b.field("name", &NullableRequired::name).required();
  }
};

TEST(RecordTypes, RequiredNullableAndEquivalence) {
  EXPECT_FALSE(rec::validate<NullableRequired>(J(R"({"name": null})")).name.has_value());
  EXPECT_EQ(codes(errors_of([] { rec::validate<NullableRequired>(J("{}")); })),
            R"(missing@["name"])");
  EXPECT_EQ(rec::json_schema<NullableRequired>().at("required"), J(R"(["name"])"));

  using namespace rec::type;
  EXPECT_TRUE(rec::equivalent(list(text()), list(text())));
  EXPECT_FALSE(rec::equivalent(list(text()), list(integer())));
  EXPECT_TRUE(rec::equivalent(optional(optional(text())), optional(text())));
  auto r1 = rec::record_type<TreeNode>();
  EXPECT_TRUE(rec::equivalent(record(r1), rec::type_of<TreeNode>()));
  EXPECT_FALSE(rec::equivalent(record(r1), record(r1->without("TreeNode", {}))));
}
}  // namespace

namespace {

struct Hooks : rec::Model {
  std::optional<std::string> when;
  std::optional<std::vector<std::string>> urls;
  static void describe(rec::Binder<Hooks>& b) {
    b.name("Hooks");
    b.field("when", &Hooks::when).format("date-time");
    rec::Constraints url;
    url.pattern = "^https?://";
    url.annotations["format"] = "uri";
    b.field("urls", &Hooks::urls).annotate("maxItems", 2).items(url);
  }
};

}  // namespace

// Annotations document what a field's own check refuses: exported where the type's schema
// stands (inside the optional), not checked; item constraints reach every item.
TEST(RecordSchema, AnnotationsAndItemConstraints) {
  const json::object schema = rec::json_schema<Hooks>();
  EXPECT_EQ(schema.at("properties").at("when").at("anyOf"),
            J(R"([{"type": "string", "format": "date-time"}, {"type": "null"}])"));
  EXPECT_EQ(schema.at("properties").at("urls").at("anyOf").at(0),
            J(R"({"type": "array", "maxItems": 2,
                  "items": {"type": "string", "format": "uri", "pattern": "^https?://"}})"));
  const Hooks ok =
      rec::validate<Hooks>(J(R"({"when": "soon", "urls": ["http://a", "http://b", "https://c"]})"));
  EXPECT_EQ(ok.when, "soon");
  EXPECT_EQ(ok.urls->size(), 3u);
  EXPECT_EQ(
      codes(errors_of([] { rec::validate<Hooks>(J(R"({"urls": ["http://a", "ftp://b"]})")); })),
      "string_pattern_mismatch@[\"urls\",1]");
  EXPECT_THROW(rec::type::constrained_items(rec::type::text(), {}), std::invalid_argument);

  // A member's schema when given: its optional without the null; itself when not optional.
  const auto given = [](const char* object_schema, const char* name) {
    return rec::given_member_schema(J(object_schema).as_object(), name);
  };
  EXPECT_EQ(rec::given_member_schema(schema, "when"),
            J(R"({"type": "string", "format": "date-time"})"));
  EXPECT_EQ(given(R"({"properties": {"a": {"anyOf": [{"type": "string"}, {"$ref": "#/$defs/B"},
                  {"type": "null"}], "default": null}}})",
                  "a"),
            J(R"({"anyOf": [{"type": "string"}, {"$ref": "#/$defs/B"}]})"));
  EXPECT_EQ(given(R"({"properties": {"a": {"type": "integer"}}})", "a"),
            J(R"({"type": "integer"})"));
  EXPECT_EQ(given(R"({"properties": {}})", "a"), J(R"({"not": {"type": "null"}})"));
}
