/*
 * Checks the field filters from their JSON form up to the filtering of whole payloads. A filter is
 * validated from tagged JSON, reads a field of an item by a dotted path, and passes the item,
 * drops it or raises an error. A list of filters is then applied to a value: those with a root
 * path first prune inner arrays, and the others afterwards drop elements of the outer array. Most
 * tests are tables whose rows are JSON texts turned into values and filters by the small helpers
 * at the top. The dates rest on Moment, a count of microseconds in UTC.
 */
#include "kivo_server_plugins/common/filter/filter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace kivo::common::filter;

namespace {

// A text that is no valid filter throws ValidationError here, which ends a test that did not
// expect it; the refusal test relies on that same throw.
CustomFieldFilter F(std::string_view text) {
  return CustomFieldFilter::validate(json::parse(text));
}

json::value J(std::string_view text) { return json::parse(text); }

// Keeps the order of the texts. That matters to the callers, since filters run one after another
// and the first to fail decides which error is seen.
std::vector<CustomFieldFilter> Fs(std::initializer_list<std::string_view> texts) {
  std::vector<CustomFieldFilter> out;
  for (auto t : texts) out.push_back(F(t));
  return out;
}

// The fallback is nullopt and the result is dereferenced unchecked, so the text must be a date
// that _parse_date can read.
Moment at(std::string_view text) { return *_parse_date(text, std::nullopt); }

}  // namespace

// ---- Validation -------------------------------------------------------------

TEST(FilterValidation, PicksTheRecordByTagAndFillsDefaults) {
  struct Case {
    const char* input;
    FilterType type;
    // The complete written form: the shared members field_name, root and type come first, then the
    // record's own, with defaults filled in. Numbers are held as floating point, so a value of 5
    // is written as 5.0.
    const char* json_form;
  };
  const Case cases[] = {
      {R"({"type":"date_range","field_name":"d"})", FilterType::DATE_RANGE,
       R"({"field_name":"d","root":null,"type":"date_range","from_date":null,"to_date":null})"},
      {R"({"type":"string","field_name":"s","value":"x"})", FilterType::STRING,
       R"({"field_name":"s","root":null,"type":"string","value":"x","ignore_case":true})"},
      {R"({"type":"string_list","field_name":"s","root":"a.b"})", FilterType::STRING_LIST,
       R"({"field_name":"s","root":"a.b","type":"string_list","values":[],"ignore_case":true})"},
      {R"({"type":"number","field_name":"n","value":5})", FilterType::NUMBER,
       R"({"field_name":"n","root":null,"type":"number","value":5.0})"},
      {R"({"type":"number_list","field_name":"n","values":[1,2.5]})", FilterType::NUMBER_LIST,
       R"({"field_name":"n","root":null,"type":"number_list","values":[1.0,2.5]})"},
      {R"({"type":"number_range","field_name":"n","to_value":0})", FilterType::NUMBER_RANGE,
       R"({"field_name":"n","root":null,"type":"number_range","from_value":null,"to_value":0.0})"},
      // Members the selected record does not declare are ignored.
      {R"({"type":"date_range","field_name":"d","value":"x"})", FilterType::DATE_RANGE,
       R"({"field_name":"d","root":null,"type":"date_range","from_date":null,"to_date":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    CustomFieldFilter f = F(c.input);
    EXPECT_EQ(f.type(), c.type);
    json::value written = f.to_json();
    // Serialised texts are compared because object equality ignores member order. The expected
    // text goes through the same parser and serialiser, so only real differences count. An integer
    // 5 and a double 5.0 are written differently, so the conversion to floating point is checked
    // too.
    EXPECT_EQ(json::serialize(written), json::serialize(J(c.json_form)));
    // Reading the written form again gives the same filter.
    EXPECT_EQ(json::serialize(CustomFieldFilter::validate(written).to_json()),
              json::serialize(written));
  }
}

TEST(FilterValidation, RefusesWhatIsNotAFilter) {
  // Nothing is converted to make an input fit: the text "5" is no number, and a single text is no
  // list of one. The last row is valid JSON but not an object, so it has no tag to read.
  const char* cases[] = {
      R"({"field_name":"s","value":"x"})",                  // no type
      R"({"type":"regex","field_name":"s","value":"x"})",   // unknown tag
      R"({"type":"String","field_name":"s","value":"x"})",  // tags are case-sensitive
      R"({"type":"string","value":"x"})",                   // no field_name
      R"({"type":"string","field_name":"s"})",              // no value
      R"({"type":"number","field_name":"n"})",              // no value
      R"({"type":"number","field_name":"n","value":"5"})",  // wrong member type
      R"({"type":"string_list","field_name":"s","values":"open"})",
      R"("string")",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THROW(F(c), kivo::record::ValidationError);
  }
}

TEST(FilterValidation, SchemaIsATaggedUnionWithTheDescriptions) {
  json::object schema = kivo::record::json_schema<CustomFieldFilter>();
  // The description is compared in full, line breaks and example included, so any change to the
  // wording has to be made here as well.
  EXPECT_EQ(schema.at("description"),
            "Root model for all filter types that uses discriminated union.\n"
            "\n"
            "This class uses the 'type' field to determine which filter to instantiate.\n"
            "Example usage in a request:\n"
            "\n"
            "```json\n"
            "{\n"
            "  \"filters\": [\n"
            "    {\n"
            "      \"type\": \"date_range\",\n"
            "      \"field_name\": \"due_date\",\n"
            "      \"from_date\": \"2023-01-01T00:00:00Z\",\n"
            "      \"to_date\": \"2023-12-31T23:59:59Z\"\n"
            "    },\n"
            "    {\n"
            "      \"type\": \"string_list\",\n"
            "      \"field_name\": \"status\",\n"
            "      \"values\": [\"open\", \"in progress\"]\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "```");
  // One alternative per record, picked by "type".
  const json::value& discriminator = schema.at("discriminator");
  EXPECT_EQ(discriminator.at("propertyName"), "type");
  const json::object& mapping = discriminator.at("mapping").as_object();
  // One alternative for each row of the table below. A new filter type needs this count raised and
  // a row of its own.
  EXPECT_EQ(schema.at("oneOf").as_array().size(), 6u);

  struct Record {
    const char* name;
    const char* tag;
    const char* description;
    // Only the members the record adds, in the order the schema lists them; field_name, root and
    // type are shared and are checked once for each record in the loop.
    std::vector<std::pair<const char*, const char*>> own_fields;  // name, description
  };
  const Record records[] = {
      {"DateRangeFilter",
       "date_range",
       "Filter items by a date range.\n\nArgs:\n    from_date: Start date of the range\n    "
       "to_date: End date of the range",
       {{"from_date", "Start date of the range"}, {"to_date", "End date of the range"}}},
      {"StringFilter",
       "string",
       "Filter items by string value.",
       {{"value", "Value to filter by"}, {"ignore_case", "Ignore case when filtering"}}},
      {"StringListFilter",
       "string_list",
       "Filter items by a list of string values.",
       {{"values", "List of values to filter by"}, {"ignore_case", "Ignore case when filtering"}}},
      {"NumberFilter",
       "number",
       "Filter items by a number.\n\nArgs:\n    value: Value to filter by",
       {{"value", "Value to filter by"}}},
      {"NumberListFilter",
       "number_list",
       "Filter items by a list of numbers.\n\nArgs:\n    values: List of values to filter by",
       {{"values", "List of values to filter by"}}},
      {"NumberRangeFilter",
       "number_range",
       "Filter items by a number range. If none of the value is provided, will always return "
       "True.\n\nArgs:\n"
       "    from_value: Start value of the range. If not provided, will ignore the lower bound.\n"
       "    to_value: End value of the range. If not provided, will ignore the upper bound.",
       {{"from_value", "Start value of the range. If not provided, will ignore the lower bound."},
        {"to_value", "End value of the range. If not provided, will ignore the upper bound."}}},
  };
  const json::object& defs = schema.at("$defs").as_object();
  for (const auto& r : records) {
    // Names the record in every failure of this round, as the checks below are the same for all of
    // them.
    SCOPED_TRACE(r.name);
    // Stops the test with the whole schema printed, where the lookup on the next line would only
    // throw.
    ASSERT_TRUE(defs.contains(r.name)) << json::serialize(schema);
    const json::object& def = defs.at(r.name).as_object();
    EXPECT_EQ(def.at("description"), r.description);
    // The tag has to lead to this record's definition, for example string_list to
    // #/$defs/StringListFilter. A mapping that swaps two records would still have the right size,
    // but fails here.
    EXPECT_EQ(mapping.at(r.tag), json::value(std::string("#/$defs/") + r.name));
    const json::object& props = def.at("properties").as_object();
    std::vector<std::string> names;
    for (const auto& kv : props) names.emplace_back(kv.key());
    // The shared members come first and the record's own are appended, so comparing the two lists
    // checks the order as well as the set: a missing, extra or moved member fails.
    std::vector<std::string> expected = {"field_name", "root", "type"};
    for (const auto& [field, text] : r.own_fields) expected.emplace_back(field);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(props.at("field_name").at("description"),
              "Name of the field (case-sensitive). Supports dot notation for nested fields (e.g., "
              "'creator.age')");
    EXPECT_EQ(props.at("root").at("description"),
              "Optional root path to array. If set, array elements are filtered before applying "
              "filter to item.");
    // The tag is the one member without a description. Its default is the tag itself, which in the
    // schema marks the value that belongs to the record.
    EXPECT_FALSE(props.at("type").as_object().contains("description"));
    EXPECT_EQ(props.at("type").at("default"), r.tag);
    for (const auto& [field, text] : r.own_fields)
      EXPECT_EQ(props.at(field).at("description"), text) << field;
  }
  // Looks up one member's schema and returns a copy. A wrong record or member name throws from at,
  // so a missing default below also shows up as a failure and is not mistaken for null.
  auto field = [&](const char* record, const char* name) {
    return defs.at(record).at("properties").at(name);
  };
  EXPECT_EQ(field("StringFilter", "ignore_case").at("default"), true);
  EXPECT_EQ(field("StringListFilter", "values").at("default"), json::array());
  // The default must be present and null: an open bound is part of the schema, not merely left
  // out.
  EXPECT_TRUE(field("DateRangeFilter", "from_date").at("default").is_null());
  EXPECT_TRUE(field("NumberRangeFilter", "to_value").at("default").is_null());
}

// ---- apply ------------------------------------------------------------------

TEST(FilterApply, TableOfItems) {
  // A row is one filter on one item. Text is compared as a whole, ignoring case unless told
  // otherwise, and an ignore_case of null means false, not the default. Folding goes beyond ASCII,
  // so émile matches ÉMILE, but it does not expand letters, so straße does not match STRASSE.
  struct Case {
    const char* filter;
    const char* item;
    // For a missing or null field the outcome depends on the filter: a list without values or a
    // range without bounds asks for nothing and passes, while a filter that asks for a value drops
    // the item. So number_range with no bounds passes {}, but with from_value 0 it does not.
    bool passes;
  };
  // Numbers must be compared exactly: 9007199254740993 would round to 9007199254740992 as a double
  // and wrongly match. Dates are compared as moments in UTC: 10:00 at +02:00 is 08:00, and 07:30
  // at -05:00 is 12:30, which lies after the bound of 12:00. A bound given as a day means its
  // midnight, so 10:00 on that same day is already past to_date. With the bounds reversed no
  // moment fits.
  const Case cases[] = {
      // Text equality, case folding by default, whole-text only.
      {R"({"type":"string","field_name":"creator","value":"johndoe"})", R"({"creator":"JohnDoe"})",
       true},
      {R"({"type":"string","field_name":"creator","value":"johndoe","ignore_case":false})",
       R"({"creator":"JohnDoe"})", false},
      {R"({"type":"string","field_name":"creator","value":"johndoe","ignore_case":null})",
       R"({"creator":"JohnDoe"})", false},
      {R"({"type":"string","field_name":"creator","value":"johndoe"})", R"({"creator":"johndoe2"})",
       false},
      {R"({"type":"string","field_name":"Creator","value":"johndoe"})", R"({"creator":"johndoe"})",
       false},
      {R"({"type":"string","field_name":"name","value":"straße"})", R"({"name":"STRASSE"})", false},
      {R"({"type":"string","field_name":"name","value":"émile"})", R"({"name":"ÉMILE"})", true},
      {R"({"type":"string","field_name":"creator.login","value":"x"})",
       R"({"creator":{"login":"X"}})", true},
      // Absent values (missing or null).
      {R"({"type":"date_range","field_name":"d"})", R"({})", true},
      {R"({"type":"date_range","field_name":"d","from_date":""})", R"({"d":null})", false},
      {R"({"type":"string","field_name":"s","value":"x"})", R"({})", false},
      {R"({"type":"number","field_name":"n","value":1})", R"({"n":null})", false},
      {R"({"type":"string_list","field_name":"s"})", R"({})", true},
      {R"({"type":"string_list","field_name":"s","values":[""]})", R"({})", true},
      {R"({"type":"string_list","field_name":"s","values":["a"]})", R"({})", false},
      {R"({"type":"number_list","field_name":"n"})", R"({})", true},
      {R"({"type":"number_list","field_name":"n","values":[1]})", R"({})", false},
      {R"({"type":"number_range","field_name":"n"})", R"({})", true},
      {R"({"type":"number_range","field_name":"n","from_value":0})", R"({})", false},
      // Lists.
      {R"({"type":"string_list","field_name":"s"})", R"({"s":"anything"})", true},
      {R"({"type":"string_list","field_name":"status","values":["open","in progress"]})",
       R"({"status":"Open"})", true},
      {R"({"type":"string_list","field_name":"status","values":["open","in progress"],"ignore_case":false})",
       R"({"status":"Open"})", false},
      {R"({"type":"number_list","field_name":"n"})", R"({"n":3})", true},
      {R"({"type":"number_list","field_name":"n","values":[1,5]})", R"({"n":5})", true},
      {R"({"type":"number_list","field_name":"n","values":[1,5]})", R"({"n":5.5})", false},
      // Numbers: integers equal floats, booleans count as 1 and 0, bounds inclusive.
      {R"({"type":"number","field_name":"n","value":5.0})", R"({"n":5})", true},
      {R"({"type":"number","field_name":"n","value":1})", R"({"n":true})", true},
      {R"({"type":"number","field_name":"n","value":0})", R"({"n":false})", true},
      {R"({"type":"number","field_name":"n","value":9007199254740992})",
       R"({"n":9007199254740993})", false},
      {R"({"type":"number_range","field_name":"n","from_value":5,"to_value":10})", R"({"n":5})",
       true},
      {R"({"type":"number_range","field_name":"n","from_value":5,"to_value":10})", R"({"n":7.5})",
       true},
      {R"({"type":"number_range","field_name":"n","from_value":5,"to_value":10})", R"({"n":10})",
       true},
      {R"({"type":"number_range","field_name":"n","from_value":5,"to_value":10})", R"({"n":4.99})",
       false},
      {R"({"type":"number_range","field_name":"n","from_value":5,"to_value":10})", R"({"n":10.01})",
       false},
      {R"({"type":"number_range","field_name":"n","to_value":0})", R"({"n":0.5})", false},
      {R"({"type":"number_range","field_name":"n","to_value":0})", R"({"n":-3})", true},
      {R"({"type":"number_range","field_name":"n"})", R"({"n":-3})", true},
      // Dates: a date-only bound is midnight; every accepted layout gives the same moment.
      {R"({"type":"date_range","field_name":"d","from_date":"2024-11-04","to_date":"2024-11-04"})",
       R"({"d":"2024-11-04T00:00:00Z"})", true},
      {R"({"type":"date_range","field_name":"d","from_date":"2024-11-04","to_date":"2024-11-04"})",
       R"({"d":"2024-11-04T00:00:00"})", true},
      {R"({"type":"date_range","field_name":"d","from_date":"2024-11-04","to_date":"2024-11-04"})",
       R"({"d":"2024-11-04 00:00:00"})", true},
      {R"({"type":"date_range","field_name":"d","from_date":"2024-11-04","to_date":"2024-11-04"})",
       R"({"d":"2024-11-04T10:00:00"})", false},
      // Fractions and offsets are read and normalised to UTC.
      {R"({"type":"date_range","field_name":"d","from_date":"2024-11-04T08:00:00Z","to_date":"2024-11-04T08:00:00Z"})",
       R"({"d":"2024-11-04T10:00:00+02:00"})", true},
      {R"({"type":"date_range","field_name":"d","from_date":"2020-01-01","to_date":"2021-01-01"})",
       R"({"d":"2020-06-01T10:00:00.500Z"})", true},
      {R"({"type":"date_range","field_name":"d","to_date":"2024-11-04T10:00:00.499Z"})",
       R"({"d":"2024-11-04T10:00:00.500Z"})", false},
      {R"({"type":"date_range","field_name":"d","from_date":"2024-11-04T12:00:00+00:00"})",
       R"({"d":"2024-11-04T07:30:00-05:00"})", true},
      // Text that is not a date counts as now; an unreadable bound is no bound.
      {R"({"type":"date_range","field_name":"d","from_date":"2020-01-01"})", R"({"d":"yesterday"})",
       true},
      {R"({"type":"date_range","field_name":"d","to_date":"2020-01-01"})", R"({"d":"yesterday"})",
       false},
      {R"({"type":"date_range","field_name":"d","from_date":"yesterday"})", R"({"d":"1999-01-01"})",
       true},
      {R"({"type":"date_range","field_name":"d","to_date":"tomorrow"})", R"({"d":"9999-12-31"})",
       true},
      {R"({"type":"date_range","field_name":"d","from_date":""})", R"({"d":"1999-01-01"})", true},
      {R"({"type":"date_range","field_name":"d","from_date":"2024-02-01","to_date":"2024-01-01"})",
       R"({"d":"2024-01-15"})", false},
      {R"({"type":"date_range","field_name":"d","from_date":"2024-02-01","to_date":"2024-01-01"})",
       R"({})", false},
  };
  for (const auto& c : cases) {
    // Many rows share a filter or an item, so a failure needs both to be traced to its row.
    SCOPED_TRACE(std::string(c.filter) + " on " + c.item);
    EXPECT_EQ(F(c.filter).apply(J(c.item)), c.passes);
    // The list application (which prepares filters once per call) agrees.
    json::array one{J(c.item)};
    // The item is an object in every row, which the list form depends on: an element of another
    // kind would switch the regular filters off. Passing a temporary also uses the form that may
    // consume its input.
    json::value kept = filter_items_by_custom_fields(json::value(one),
                                                     std::vector<CustomFieldFilter>{F(c.filter)});
    // The array stays an array when its only element is dropped, so a failing row gives an empty
    // one and not null.
    EXPECT_EQ(kept.as_array().size(), c.passes ? 1u : 0u);
  }
}

TEST(FilterApply, ValuesOfTheWrongKindRaiseWithTheirText) {
  struct Case {
    const char* filter;
    const char* item;
    const char* message;
  };
  // A wrong kind is an error, not a mismatch. It is raised even by a filter that asks for nothing,
  // such as a string_list without values. The message shows a text without its quotes, so "42" and
  // 42 read alike, a boolean as True, and an array as compact JSON. A whole floating-point number
  // keeps its .0, and the exponent form starts at 1e+16 for large numbers and at 1e-05 for small
  // ones, with 0.0001 still written out.
  const Case cases[] = {
      {R"({"type":"string","field_name":"f","value":"x"})", R"({"f":42})",
       "Field value 42 is not a string"},
      {R"({"type":"string_list","field_name":"f"})", R"({"f":42})",
       "Field value 42 is not a string"},
      {R"({"type":"date_range","field_name":"f"})", R"({"f":42})", "Field value 42 is not a date"},
      {R"({"type":"number","field_name":"f","value":1})", R"({"f":"42"})",
       "Field value 42 is not a number"},
      {R"({"type":"number_list","field_name":"f"})", R"({"f":"42"})",
       "Field value 42 is not a number"},
      {R"({"type":"number_range","field_name":"f"})", R"({"f":"42"})",
       "Field value 42 is not a number"},
      {R"({"type":"string","field_name":"f","value":"x"})", R"({"f":true})",
       "Field value True is not a string"},
      {R"({"type":"string","field_name":"f","value":"x"})", R"({"f":5.0})",
       "Field value 5.0 is not a string"},
      {R"({"type":"string","field_name":"f","value":"x"})", R"({"f":1e16})",
       "Field value 1e+16 is not a string"},
      {R"({"type":"string","field_name":"f","value":"x"})", R"({"f":0.0001})",
       "Field value 0.0001 is not a string"},
      {R"({"type":"string","field_name":"f","value":"x"})", R"({"f":0.00001})",
       "Field value 1e-05 is not a string"},
      {R"({"type":"string","field_name":"f","value":"x"})", R"({"f":[1,"a"]})",
       R"(Field value [1,"a"] is not a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    try {
      F(c.filter).apply(J(c.item));
      // Reached only if apply returned, so a silent true or false fails the row.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      // Only invalid_argument is caught; an exception of another type escapes and fails the test.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FilterDates, ParseDateTable) {
  // The reference for the table: most accepted layouts are other ways to write this same moment.
  const Moment midnight = at("2024-11-04");
  struct Case {
    const char* text;
    std::optional<Moment> expected;
  };
  // The steps of 1 for .000001 and 500000 for .5 show the unit, microseconds. An offset may be
  // written with or without its colon: 19:00 on the 3rd at -0500 is midnight of the 4th. Month and
  // day may have one digit, but the year needs four. The calendar is checked, so the 29th of
  // February exists in 2024 and not in 2023. A time needs its seconds, hour 24 and an offset of 25
  // hours are refused, and so is anything after the zone.
  const Case cases[] = {
      {"2024-11-04T00:00:00Z", midnight},
      {"2024-11-04T00:00:00", midnight},
      {"2024-11-04 00:00:00", midnight},
      {"2024-1-4", at("2024-01-04")},
      {"2024-11-04T01:00:00+01:00", midnight},
      {"2024-11-03T19:00:00-0500", midnight},
      {"2024-11-04T00:00:00.000001Z", midnight + 1},
      {"2024-11-04T00:00:00.5", midnight + 500000},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-02-29", at("2024-02-29")},
      {"2024-11-04T24:00:00", std::nullopt},
      {"2024-11-04T00:00", std::nullopt},
      {"2024-11-04T00:00:00Zx", std::nullopt},
      {"2024-11-04T00:00:00.", std::nullopt},
      {"2024-11-04T00:00:00+25:00", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"24-11-04", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fallback here is nullopt, so an unreadable text can be told from any real moment.
    EXPECT_EQ(_parse_date(std::string_view(c.text), std::nullopt), c.expected);
  }
  // The two limits are the first and last moments that can be written with a four-digit year from
  // 1 and six decimals, so every date that parses lies between them.
  EXPECT_EQ(at("0001-01-01"), EARLIEST_MOMENT);
  EXPECT_EQ(at("9999-12-31T23:59:59.999999"), LATEST_MOMENT);
  // The fallback is returned both when there is no text at all and when the text cannot be read.
  EXPECT_EQ(_parse_date(std::optional<std::string>(), Moment{7}), Moment{7});
  EXPECT_EQ(_parse_date(std::string_view("nope"), Moment{7}), Moment{7});
  // Now is taken in UTC, so it lies between two UTC moments read around it.
  Moment before = at("2020-01-01T00:00:00Z");
  // Only a loose check: the clock has to lie between a fixed past date and the upper limit.
  EXPECT_GT(now_utc(), before);
  EXPECT_LT(now_utc(), LATEST_MOMENT);
}

// ---- Paths ------------------------------------------------------------------

TEST(FilterPaths, GetAndSetFieldValue) {
  json::value item =
      J(R"({"creator":{"age":12},"tags":["a"],"none":null,"text":"x","arr":[{"a":1}]})");
  // Guards the dereference on the next line, which must not happen when the path was not found.
  ASSERT_NE(_get_field_value(item, "creator.age"), nullptr);
  EXPECT_EQ(*_get_field_value(item, "creator.age"), 12);
  EXPECT_EQ(*_get_field_value(item, "tags"), J(R"(["a"])"));
  // Null is how the lookup reports an absent value. A member that is present but null counts as
  // absent too, names are case-sensitive, and a path cannot go through a text, a number or an
  // array, neither by member name (arr.a) nor by index (arr.0).
  for (const char* absent :
       {"Creator.age", "none", "none.x", "text.x", "arr.a", "arr.0", "missing", "creator.age.x"})
    EXPECT_EQ(_get_field_value(item, absent), nullptr) << absent;

  json::object obj = J(R"({"a":{"b":1},"t":"x"})").as_object();
  // Adds a member to an object that is already there and keeps its other members, so b survives
  // beside c.
  _set_field_value(obj, "a.c", 2);
  // Here n does not exist, so the object on the way is created and the result holds {"m":3} under
  // it.
  _set_field_value(obj, "n.m", 3);
  _set_field_value(obj, "t.z", 4);  // stops at a text
  _set_field_value(obj, "top", 5);
  // All four writes are checked together: t is still the text x, so the write through it neither
  // replaced the text nor put z anywhere else.
  EXPECT_EQ(json::value(obj), J(R"({"a":{"b":1,"c":2},"t":"x","n":{"m":3},"top":5})"));
}

// ---- Application ------------------------------------------------------------

TEST(FilterApplication, TableOfResults) {
  // A filter with a root: the path leads to an array, and field_name is then read in each element
  // of that array, not in the outer item.
  const char* received =
      R"({"type":"string_list","root":"payload.headers","field_name":"name","values":["Received"]})";
  struct Case {
    const char* name;
    const char* items;
    std::vector<CustomFieldFilter> filters;
    // Root filters never drop the outer element. In "root then regular" the h lists are pruned to
    // n equal to a, and then s decides which elements stay; the third remains although its h is
    // empty.
    const char* expected;
  };
  // Unlike field_name, a root path does go through arrays: payload.parts.headers prunes the
  // headers of each part and leaves alone a part that is a text or has no headers. A non-object is
  // treated differently at each level: inside a pruned array it is dropped, but in the outer array
  // it stays and switches regular filtering off for all elements, while pruning still takes place.
  // A value that is not an array gets no regular filtering at all.
  const std::vector<Case> cases = {
      {"no filters, scalar", R"(5)", {}, R"(5)"},
      {"scalar with filters", R"("text")",
       Fs({R"({"type":"string","field_name":"a","value":"x"})"}), R"("text")"},
      {"single object, regular filters only", R"({"a":"y"})",
       Fs({R"({"type":"string","field_name":"a","value":"x"})"}), R"({"a":"y"})"},
      {"empty array", R"([])", Fs({R"({"type":"string","field_name":"a","value":"x"})"}), R"([])"},
      {"regular filter keeps passing elements in order",
       R"([{"a":"x","i":1},{"a":"y","i":2},{"a":"X","i":3}])",
       Fs({R"({"type":"string","field_name":"a","value":"x"})"}),
       R"([{"a":"x","i":1},{"a":"X","i":3}])"},
      {"two regular filters: both must accept",
       R"([{"a":"x","n":1},{"a":"x","n":2},{"a":"y","n":1}])",
       Fs({R"({"type":"string","field_name":"a","value":"x"})",
           R"({"type":"number","field_name":"n","value":1})"}),
       R"([{"a":"x","n":1}])"},
      {"a non-object element turns regular filtering off", R"([{"a":"x"},{"a":"y"},5])",
       Fs({R"({"type":"string","field_name":"a","value":"x"})"}), R"([{"a":"x"},{"a":"y"},5])"},
      {"root filter on a single object",
       R"({"payload":{"headers":[{"name":"Received"},{"name":"Other"}]}})", Fs({received}),
       R"({"payload":{"headers":[{"name":"Received"}]}})"},
      {"root filter drops non-object elements of the inner array",
       R"({"payload":{"headers":[{"name":"Received"},"text",{"name":"Other"}]}})", Fs({received}),
       R"({"payload":{"headers":[{"name":"Received"}]}})"},
      {"root path through an inner array",
       R"({"payload":{"parts":[{"headers":[{"name":"Received"},{"name":"X"}]},"text",{"other":1}]}})",
       Fs({R"({"type":"string_list","root":"payload.parts.headers","field_name":"name","values":["Received"]})"}),
       R"({"payload":{"parts":[{"headers":[{"name":"Received"}]},"text",{"other":1}]}})"},
      {"root path ending on an object prunes nothing",
       R"({"payload":{"headers":{"name":"Other"}}})", Fs({received}),
       R"({"payload":{"headers":{"name":"Other"}}})"},
      {"root path through null prunes nothing", R"({"payload":null})", Fs({received}),
       R"({"payload":null})"},
      {"root path through a missing member prunes nothing", R"({"x":1})", Fs({received}),
       R"({"x":1})"},
      {"two root filters on one path: both must accept",
       R"({"p":[{"a":"x","n":1},{"a":"x","n":2},{"a":"y","n":1}]})",
       Fs({R"({"type":"string","root":"p","field_name":"a","value":"x"})",
           R"({"type":"number","root":"p","field_name":"n","value":1})"}),
       R"({"p":[{"a":"x","n":1}]})"},
      {"two root paths prune independently", R"({"p":[{"a":"x"},{"a":"y"}],"q":[{"b":1},{"b":2}]})",
       Fs({R"({"type":"string","root":"p","field_name":"a","value":"x"})",
           R"({"type":"number","root":"q","field_name":"b","value":2})"}),
       R"({"p":[{"a":"x"}],"q":[{"b":2}]})"},
      {"empty root acts as a regular filter", R"([{"a":"x"},{"a":"y"}])",
       Fs({R"({"type":"string","root":"","field_name":"a","value":"x"})"}), R"([{"a":"x"}])"},
      {"root then regular on an array",
       R"([{"s":"open","h":[{"n":"a"},{"n":"b"}]},{"s":"closed","h":[{"n":"a"}]},{"s":"open","h":[]}])",
       Fs({R"({"type":"string","root":"h","field_name":"n","value":"a"})",
           R"({"type":"string","field_name":"s","value":"open"})"}),
       R"([{"s":"open","h":[{"n":"a"}]},{"s":"open","h":[]}])"},
      {"root only on an array with a non-object element", R"([{"h":[{"n":"a"},{"n":"b"}]},7])",
       Fs({R"({"type":"string","root":"h","field_name":"n","value":"a"})"}),
       R"([{"h":[{"n":"a"}]},7])"},
      {"root and regular with a non-object element: pruned, not filtered",
       R"([{"s":"x","h":[{"n":"a"},{"n":"b"}]},{"s":"y","h":[]},7])",
       Fs({R"({"type":"string","root":"h","field_name":"n","value":"a"})",
           R"({"type":"string","field_name":"s","value":"x"})"}),
       R"([{"s":"x","h":[{"n":"a"}]},{"s":"y","h":[]},7])"},
      {"regular filter that leaves nothing stops early", R"([{"a":"y"},{"a":"z"}])",
       Fs({R"({"type":"string","field_name":"a","value":"x"})",
           R"({"type":"string","field_name":"b","value":"x"})"}),
       R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row is run through both forms of the call, which have to agree.
    json::value input = J(c.items);
    // Kept to show that the form given a named value works on a copy, even where root filters
    // prune deep inside it.
    json::value original = input;
    std::optional<std::vector<CustomFieldFilter>> filters = c.filters;
    EXPECT_EQ(filter_items_by_custom_fields(input, filters), J(c.expected));
    EXPECT_EQ(input, original) << "the caller's value changed";
    // A copy is passed as a temporary, so the function is free to reuse it; input itself is left
    // for comparison.
    EXPECT_EQ(filter_items_by_custom_fields(json::value(input), filters), J(c.expected))
        << "consuming form";
  }
  // No filter list at all behaves like an empty one and returns the value as it came.
  EXPECT_EQ(filter_items_by_custom_fields(J("[1]"), std::nullopt), J("[1]"));
}

TEST(FilterApplication, ErrorsAreThoseOfFilterByFilterApplication) {
  // Returns the error text of a call, or the word none if it did not throw. Each expectation thus
  // fixes which of several possible errors is reported, and that depends on the order of work: one
  // filter goes over all the elements before the next begins.
  auto message = [](const char* items, std::vector<CustomFieldFilter> filters) -> std::string {
    try {
      // The parsed value is a temporary, so these cases run through the consuming form; the
      // caller's value is looked at in the next test.
      filter_items_by_custom_fields(json::parse(items), filters);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "none";
  };
  auto text = R"({"type":"string","field_name":"a","value":"x"})";
  // Paired with the text filter in the cases below, always second. An n of "one" would raise here,
  // but only if the first filter has finished without an error and kept that element.
  auto number = R"({"type":"number","field_name":"n","value":1})";
  // The first filter's error on a later element wins over the second filter's on an earlier one.
  EXPECT_EQ(message(R"([{"a":"x","n":"one"},{"a":2,"n":1}])", Fs({text, number})),
            "Field value 2 is not a string");
  // With a non-object element only the first filter runs, on the objects before it.
  EXPECT_EQ(message(R"([{"a":"x","n":"one"},7])", Fs({text, number})), "none");
  // The object stands before the 7, so the first filter has already read its a, and the error is
  // raised before the non-object is met.
  EXPECT_EQ(message(R"([{"a":3},7])", Fs({text, number})), "Field value 3 is not a string");
  // The same elements the other way round: the 7 ends the filtering at once, and the object behind
  // it is never read.
  EXPECT_EQ(message(R"([7,{"a":3}])", Fs({text})), "none");
  // A root filter's error comes before any regular one.
  EXPECT_EQ(message(R"([{"a":1,"h":[]},{"a":"x","h":[{"a":2}]}])",
                    Fs({text, R"({"type":"string","root":"h","field_name":"a","value":"x"})"})),
            "Field value 2 is not a string");
  // An element dropped by the first filter is not asked by the second.
  EXPECT_EQ(message(R"([{"a":"y","n":"one"},{"a":"x","n":1}])", Fs({text, number})), "none");
}

TEST(FilterApplication, AFilterErrorEndsTheCallAndLeavesTheInput) {
  // The first element passes and the second raises, so the error comes when part of the work is
  // already done.
  json::value input = J(R"([{"a":"x"},{"a":3}])");
  json::value original = input;
  std::optional<std::vector<CustomFieldFilter>> filters =
      Fs({R"({"type":"string","field_name":"a","value":"x"})"});
  // The value is passed by name, so it must be left whole: neither the throw nor the element
  // handled before it may show in input.
  EXPECT_THROW(filter_items_by_custom_fields(input, filters), std::invalid_argument);
  EXPECT_EQ(input, original);
  // A later filter is never asked about an element an earlier one dropped.
  json::value mixed = J(R"([{"a":"y","n":"text"},{"a":"x","n":1}])");
  // The list is replaced by two filters. The first drops the element whose n is a text, which the
  // second would have answered with an error.
  filters = Fs({R"({"type":"string","field_name":"a","value":"x"})",
                R"({"type":"number","field_name":"n","value":1})"});
  // A normal result shows that each filter sees only what the one before it kept.
  EXPECT_EQ(filter_items_by_custom_fields(mixed, filters), J(R"([{"a":"x","n":1}])"));
}
