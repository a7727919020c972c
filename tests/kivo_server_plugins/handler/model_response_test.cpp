/*
 * Feeds small JSON bodies through the record layer and checks what comes back: the validated
 * object, its dumped JSON, its published schema or the error raised. The request half works on
 * ListRequest, whose two response-shaping fields come from BaseRequestModel, and covers their
 * optional form, their size bounds and their documentation. The response half covers the data/meta
 * envelope, both as a template and as a type built at run time, then the paging and error records.
 * Expected JSON is often compared as serialized text, so member order counts there, while
 * comparisons through parsed values ignore the order of object members. The tests share no mutable
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kivo_server_plugins/handler/model.h"
#include "kivo_server_plugins/handler/response.h"
#include "models.h"

namespace json = boost::json;
namespace rec = kivo::record;
using namespace kivo::handler;
using namespace kivo::handler::response;
using handler_test::Issue;
using handler_test::ListRequest;

namespace {
// Throws on malformed text, so a typing slip in a literal ends the test with a parse error and
// does not pass as a validation failure.
json::value J(std::string_view t) { return json::parse(t); }
}  // namespace

TEST(RequestModelTest, ResponseShapingFields) {
  // The two flags say whether each optional holds a value after validation. An absent member and
  // an explicit null must both leave it empty, which is why the first two rows expect the same
  // result.
  struct Case {
    const char* body;
    bool fields;
    bool filters;
  };
  const Case cases[] = {
      {R"({"repo":"r"})", false, false},
      {R"({"repo":"r","response_fields":null,"response_filters":null})", false, false},
      {R"({"repo":"r","response_fields":["id","user.login"],
           "response_filters":[{"type":"string","field_name":"state","value":"open"}]})",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ListRequest r = rec::validate<ListRequest>(J(c.body));
    EXPECT_EQ(r.repo, "r");
    EXPECT_EQ(r.limit, 10);
    EXPECT_EQ(r.response_fields.has_value(), c.fields);
    EXPECT_EQ(r.response_filters.has_value(), c.filters);
  }
  // Reuses the third row, the one row with both members set, to look at the contents. Inserting a
  // case before it means changing this index, because the optionals are dereferenced without a
  // check.
  ListRequest r = rec::validate<ListRequest>(J(cases[2].body));
  EXPECT_EQ(*r.response_fields, (std::vector<std::string>{"id", "user.login"}));
  EXPECT_EQ((*r.response_filters)[0].field_name(), "state");

  // Four ways to be malformed: a bare string where a list is needed, a number as a list item, a
  // filter with an unknown type tag, and a filter with no tag at all.
  for (const char* bad :
       {R"({"repo":"r","response_fields":"id"})", R"({"repo":"r","response_fields":[1]})",
        R"({"repo":"r","response_filters":[{"type":"nope","field_name":"x"}]})",
        R"({"repo":"r","response_filters":[{"field_name":"x"}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(rec::validate<ListRequest>(J(bad)), rec::ValidationError);
  }
}

TEST(RequestModelTest, ResponseFieldsAreBoundedBeforeTheirItemsAreRead) {
  // Builds a path with the given number of dot-separated parts: 3 gives "a.a.a". The loop starts
  // at 1 because the first part is already there, so an argument of 0 would still give one part.
  const auto path_of = [](std::size_t segments) {
    std::string path = "a";
    for (std::size_t i = 1; i < segments; ++i) path += ".a";
    return json::value(path);
  };
  // Each inner pair starts with a string, so Boost.JSON reads the outer list as an object with two
  // members and not as an array of arrays.
  const auto body = [](json::array fields) {
    return json::value{{"repo", "r"}, {"response_fields", std::move(fields)}};
  };
  // The parentheses matter: this is the count-and-value constructor, giving MAX_RESPONSE_FIELDS
  // copies of "id". The expected messages below spell the bounds out as 1000 and 64, so a change
  // to either constant also needs new text here.
  json::array at_count(MAX_RESPONSE_FIELDS, json::value("id"));
  json::array past_count = at_count;
  past_count.emplace_back(1);  // refused on the count alone: the item is not looked at
  struct Case {
    std::string name;
    json::value input;
    std::string error;  // empty: accepted
  };
  // Each bound is tried at its exact value, which is accepted, and one past it, which is refused.
  // The path number in the message counts from zero: with "id" in front, the 65-part path is
  // reported as path 1, while the 50000-part path stands alone and is path 0.
  const Case cases[] = {
      {"a path at the bound", body({path_of(MAX_FIELD_PATH_SEGMENTS)}), ""},
      {"a path past it", body({"id", path_of(MAX_FIELD_PATH_SEGMENTS + 1)}),
       "Value error, a field path has at most 64 dot-separated parts; path 1 has 65"},
      {"a path far past it", body({path_of(50'000)}),
       "Value error, a field path has at most 64 dot-separated parts; path 0 has 50000"},
      {"paths at the bound", body(at_count), ""},
      {"paths past it", body(past_count),
       "Value error, at most 1000 field paths are accepted, got 1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(rec::validate<ListRequest>(c.input));
      continue;
    }
    try {
      rec::validate<ListRequest>(c.input);
      // Reached when validation returns normally. Without it, a body that should be refused would
      // pass the case silently, since the checks sit in the catch block.
      ADD_FAILURE() << "accepted";
    } catch (const rec::ValidationError& e) {
      // ASSERT and not EXPECT, because the next lines index the first error. The location names
      // the whole field with no item index, so an error raised by reading the integer item of the
      // oversized list would not match.
      ASSERT_EQ(e.errors().size(), 1u);
      EXPECT_EQ(e.errors()[0].at("msg"), json::value(c.error));
      EXPECT_EQ(e.errors()[0].at("loc"), J(R"(["response_fields"])"));
    }
  }
}

TEST(RequestModelTest, SchemaCarriesDescriptionsAndExamples) {
  json::object schema = rec::json_schema<ListRequest>();
  const json::value& props = schema.at("properties");
  std::vector<std::string> names;
  for (const auto& kv : props.as_object()) names.emplace_back(kv.key());
  // Inherited fields come before the record's own, in declaration order. The schema keeps that
  // order, so the names are collected into a vector and not a set.
  EXPECT_EQ(names,
            (std::vector<std::string>{"response_fields", "response_filters", "repo", "limit"}));
  EXPECT_EQ(
      props.at("response_fields").at("description"),
      "List of dot-notation field paths to include in the response. This is a post-processing "
      "filter that "
      "does not alter the data request nor the 3rd party response data.\n"
      "\n"
      "**How to use:**\n"
      "Specify field paths using dot notation to include only those fields in the response. "
      "Supports nested "
      "fields (e.g., 'user.name', 'payload.headers'). When filtering lists, each item is filtered "
      "recursively. If a top-level field is specified without sub-fields, the entire value is "
      "included. If "
      "nested fields are specified, only those nested fields are included.\n"
      "\n"
      "It trims the answer: members not listed are dropped, also those that the answer's "
      "documented schema marks as required.");
  EXPECT_EQ(
      props.at("response_filters").at("description"),
      "Filters to apply to response items. This is a post-processing filter that does not alter "
      "the data "
      "request nor the 3rd party response data.\n"
      "\n"
      "**How to use:**\n"
      "- `field_name`: The field to filter on. Supports dot notation for nested fields (e.g., "
      "'creator.age'). When filtering list items, this filters the items themselves. When using "
      "`root`, "
      "this filters elements within the array at the `root` path.\n"
      "- `root`: Optional path to an array of dictionaries. When set, filters the array elements "
      "at this "
      "path instead of filtering the items themselves. Use dot notation (e.g., 'payload.headers'). "
      "**Important**: The `root` path must target an array of dictionaries (the last array before "
      "filtering by `field_name` value), and `field_name` should be a field within those "
      "dictionary "
      "elements. In nested array structures, `root` should point to the final array of "
      "dictionaries that "
      "contain the `field_name` field. Otherwise no filtering will occur.");
  EXPECT_EQ(
      props.at("response_fields").at("examples"),
      J(R"([["id","name","status"],["id","user.name","user.email"],["payload.headers","payload.body"],
                  ["items.id","items.name"]])"));
  // Members in the order written, so the published examples read as they stand.
  EXPECT_EQ(json::serialize(props.at("response_filters").at("examples")), json::serialize(J(R"([
      [{"type":"string_list","field_name":"status","values":["open","in_progress"]}],
      [{"type":"string_list","root":"payload.headers","field_name":"name","values":["Content-Type","Authorization"]}],
      [{"type":"date_range","field_name":"created_at","from_date":"2024-01-01T00:00:00Z","to_date":"2024-12-31T23:59:59Z"}],
      [{"type":"string_list","root":"payload.parts.headers","field_name":"name","values":["Content-Type"]}]])")));
  // Each filter is described by the tagged union.
  EXPECT_NE(json::serialize(props.at("response_filters")).find("CustomFieldFilter"),
            std::string::npos);
  EXPECT_EQ(rec::record_type<BaseRequestModel>()->description,
            "Base model for all requests that enables response field filtering.");
  // Ancestry is looked up by the record's registered name, so renaming the base in its description
  // would break this check.
  EXPECT_TRUE(rec::record_type<ListRequest>()->derives_from("BaseRequestModel"));
}

TEST(ResponseRecordsTest, ApiResponse) {
  // The meta member was not supplied, yet it is dumped as null: the envelope has the same two
  // members whatever the input held.
  EXPECT_EQ(json::serialize(rec::dump(rec::validate<ApiResponse<>>(J(R"({"data":[1]})")))),
            R"({"data":[1],"meta":null})");
  EXPECT_EQ(json::serialize(rec::dump(rec::validate<ApiResponse<>>(J(R"({"data":null})")))),
            R"({"data":null,"meta":null})");
  // An explicit null is accepted for data just above, but leaving data out is an error. Presence
  // is what is required here, not a non-null value.
  EXPECT_THROW(rec::validate<ApiResponse<>>(J(R"({"meta":1})")), rec::ValidationError);

  using Typed = ApiResponse<Issue, std::int64_t>;
  EXPECT_EQ(rec::record_type<Typed>()->description, "API Response Entity.");
  // With a concrete data type the payload is validated too: the id is text where an integer is
  // declared, and title and user are absent.
  EXPECT_THROW(rec::validate<Typed>(J(R"({"data":{"id":"x"}})")), rec::ValidationError);
  json::object schema = rec::json_schema<Typed>();
  EXPECT_EQ(schema.at("required"), J(R"(["data"])"));
  EXPECT_TRUE(schema.at("properties").at("meta").as_object().contains("default"));

  // A run-time envelope type for any declared data and meta.
  auto envelope = make_api_response_type(type_of<std::vector<Issue>>(), type_of<PaginationMeta>());
  // ASSERT guards the indexing below. The run-time type has to follow the same rule as the
  // template: data is required and meta is not.
  ASSERT_EQ(envelope->fields.size(), 2u);
  EXPECT_EQ(envelope->fields[0].name, "data");
  EXPECT_TRUE(envelope->fields[0].required());
  EXPECT_FALSE(envelope->fields[1].required());

  EXPECT_EQ(json::serialize(make_envelope(1, nullptr)), R"({"data":1,"meta":null})");
}

TEST(ResponseRecordsTest, PaginationMetaAndErrorResponse) {
  // Positional and designated initialization must agree, which pins the member order page, limit,
  // total. Swapping two of these integers would still compile, so this check is what would notice.
  PaginationMeta a{1, 20, 3}, b{.page = 1, .limit = 20, .total = 3};
  EXPECT_EQ(a, b);
  EXPECT_EQ(json::serialize(to_plain(a)), R"({"page":1,"limit":20,"total":3})");
  ErrorResponse e =
      rec::validate<ErrorResponse>(J(R"({"reference_id":"r","message":"m","source":"s"})"));
  // The input lists reference_id first, but the dump follows the declared order, with reference_id
  // last.
  EXPECT_EQ(json::serialize(rec::dump(e)), R"({"message":"m","source":"s","reference_id":"r"})");
  EXPECT_EQ(rec::record_type<ErrorResponse>()->description, "Error response entity.");
  EXPECT_THROW(rec::validate<ErrorResponse>(J(R"({"message":"m","source":"s"})")),
               rec::ValidationError);
  // A number is not converted to text for a string field; it is refused just like the missing
  // member above.
  EXPECT_THROW(rec::validate<ErrorResponse>(J(R"({"message":1,"source":"s","reference_id":"r"})")),
               rec::ValidationError);
}
