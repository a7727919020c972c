// Request dates (the wider ISO 8601 reader against Python's datetime.fromisoformat), the cursor
// list record and the Projects V2 request records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kivo_server_plugins/github/requests/common.h"
#include "kivo_server_plugins/github/requests/projects.h"
#include "platform/datetime/iso8601.h"
#include "platform/record/record.h"
#include "tests/support/common/ajv.h"

namespace kivo::github {
namespace {

namespace json = boost::json;
namespace rec = kivo::record;
using kivo::datetime::parse_iso8601;
using kivo::datetime::parse_iso8601_any;

constexpr long long NONE = std::numeric_limits<long long>::min();

// Python 3.11's datetime.fromisoformat: the wall time it reads and its offset in microseconds
// (NONE: no offset); a null wall time: refused.
struct Golden {
  const char* text;
  const char* wall;
  long long offset_micros = NONE;
};

const Golden GOLDEN[] = {
    {"2024-01-31", "2024-01-31T00:00:00"},
    {"20240131", "2024-01-31T00:00:00"},
    {"2024-W05", "2024-01-29T00:00:00"},
    {"2024-W05-3", "2024-01-31T00:00:00"},
    {"2024W05", "2024-01-29T00:00:00"},
    {"2024W053", "2024-01-31T00:00:00"},
    {"2024-W01-1", "2024-01-01T00:00:00"},
    {"2020-W53-7", "2021-01-03T00:00:00"},
    {"2021-W53", nullptr},
    {"2024-01-31T10:00:00Z", "2024-01-31T10:00:00", 0},
    {"2024-01-31T10:00:00.5+07:00", "2024-01-31T10:00:00.500000", 25200000000},
    {"2024-01-31 10:00", "2024-01-31T10:00:00"},
    {"20240131T1000", "2024-01-31T10:00:00"},
    {"2024-01-31T10", "2024-01-31T10:00:00"},
    {"2024-01-31T1000", "2024-01-31T10:00:00"},
    {"2024-01-31T100005", "2024-01-31T10:00:05"},
    {"2024-01-31T10:00:05,123", "2024-01-31T10:00:05.123000"},
    {"2024-01-31T10:00:05.1234567", "2024-01-31T10:00:05.123456"},
    {"2024-01-31X10:00", "2024-01-31T10:00:00"},
    {"2024-01-31T10:00+0530", "2024-01-31T10:00:00", 19800000000},
    {"2024-01-31T10:00-05:30", "2024-01-31T10:00:00", -19800000000},
    {"2024-01-31T10:00+05:30:15", "2024-01-31T10:00:00", 19815000000},
    {"2024-01-31T10:00+05:30:15.5", "2024-01-31T10:00:00", 19815500000},
    {"2024-01-31T10:00+05", "2024-01-31T10:00:00", 18000000000},
    {"2024-01-31T23:59:59.999999-23:59", "2024-01-31T23:59:59.999999", -86340000000},
    {"2024-01-31T00:00+24:00", nullptr},
    {"2024-01-31T10:00:00Zjunk", nullptr},
    {"2024-01-31T10:00Z", "2024-01-31T10:00:00", 0},
    {"2024", nullptr},
    {"2024-01", nullptr},
    {"2024-031", nullptr},
    {"2024-0131", nullptr},
    {"202401-31", nullptr},
    {"31/01/2024", nullptr},
    {"01-31-2024", nullptr},
    {"2024-01-31T", nullptr},
    {"2024-01-31 ", nullptr},
    {" 2024-01-31", nullptr},
    {"2024-01-31Z", nullptr},
    {"2024-01-31T10:00:00+07:00x", nullptr},
    {"2024-02-30", nullptr},
    {"2024-13-01", nullptr},
    {"2024-01-31T25:00", nullptr},
    {"2024-01-31T10:60", nullptr},
    {"2024-01-31T10:00:60", nullptr},
    {"2024-02-29", "2024-02-29T00:00:00"},
    {"2023-02-29", nullptr},
    {"0000-01-01", nullptr},
    {"9999-12-31T23:59:59", "9999-12-31T23:59:59"},
    {"2024-W54", nullptr},
    {"2021-W53-1", nullptr},
    {"2024-W00", nullptr},
    {"2024-W05-8", nullptr},
    {"2024-W05-0", nullptr},
    {"2024-01-31T10:0005", nullptr},
    {"2024-01-31T1000:05", nullptr},
    {"2024-01-31T10:00:00.", nullptr},
    {"yesterday", nullptr},
    {"2024-01-31T10:00:00+7", nullptr},
};

TEST(GithubRequestDates, ReadLikePythonFromisoformat) {
  for (const Golden& g : GOLDEN) {
    if (!g.wall) {
      EXPECT_THROW(parse_iso8601_any(g.text), std::invalid_argument) << g.text;
      continue;
    }
    kivo::datetime::DateTime got;
    try {
      got = parse_iso8601_any(g.text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << g.text << ": " << e.what();
      continue;
    }
    const auto wall = parse_iso8601(g.wall).instant;
    if (g.offset_micros == NONE) {
      EXPECT_FALSE(got.offset_minutes) << g.text;
      EXPECT_EQ(got.instant, wall) << g.text;
    } else {
      EXPECT_EQ(got.instant, wall - std::chrono::microseconds(g.offset_micros)) << g.text;
      EXPECT_EQ(got.offset_minutes, g.offset_micros / 60'000'000) << g.text;
    }
  }
}

TEST(GithubRequestDates, ValidatorsNameTheFirstBadMember) {
  EXPECT_FALSE(validate_date_format(std::nullopt));
  EXPECT_FALSE(validate_date_format(std::string()));
  EXPECT_EQ(validate_date_format("2024-W05-3")->to_iso(), "2024-01-31T00:00:00");
  try {
    validate_date_format("2024-02-30");
    ADD_FAILURE();
  } catch (const rec::ValueError& e) {
    EXPECT_STREQ(e.what(), "Date must be in ISO 8601 format");
    EXPECT_THROW(std::rethrow_if_nested(e), std::invalid_argument);  // the reader's error
  }
  struct Case {
    const char* record;
    const char* message;  // nullptr: passes
  } cases[] = {
      {R"({"since": "2024-01-31", "until": "yesterday"})",
       "Invalid date format for until: Date must be in ISO 8601 format"},
      {R"({"since": "bad", "until": "worse"})",
       "Invalid date format for since: Date must be in ISO 8601 format"},
      {R"({"since": "", "until": null})", nullptr},
      {R"({"since": "2024-01-31T10:00:00Z", "until": "2024-01-01"})", nullptr},
  };
  for (const Case& c : cases) {
    const json::object record = json::parse(c.record).as_object();
    if (!c.message) {
      EXPECT_NO_THROW(validate_fields_datetime_iso_8601(record, {"since", "until"})) << c.record;
      continue;
    }
    try {
      validate_fields_datetime_iso_8601(record, {"since", "until"});
      ADD_FAILURE() << c.record;
    } catch (const rec::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Members the record does not have and values that are not text are not date errors.
  EXPECT_THROW(validate_fields_datetime_iso_8601(json::object{}, {"since"}), std::out_of_range);
  EXPECT_THROW(validate_fields_datetime_iso_8601(json::object{{"since", 3}}, {"since"}),
               std::exception);
}

template <class T>
std::optional<std::string> refusal(const char* body) {
  try {
    rec::validate<T>(json::parse(body));
    return std::nullopt;
  } catch (const rec::ValidationError& e) {
    return json::serialize(e.errors());
  }
}

// One table per record: each body accepted or refused, with the member named in the refusal.
TEST(GithubRequestRecords, BoundsDefaultsAndEnumerations) {
  struct Case {
    const char* body;
    const char* refused_member;  // nullptr: accepted
  };
  const auto run = [](auto tag, std::initializer_list<Case> cases) {
    using T = typename decltype(tag)::type;
    for (const Case& c : cases) {
      const std::optional<std::string> errors = refusal<T>(c.body);
      if (!c.refused_member) {
        EXPECT_FALSE(errors) << c.body << " " << errors.value_or("");
      } else {
        ASSERT_TRUE(errors) << c.body;
        EXPECT_NE(errors->find(c.refused_member), std::string::npos) << c.body << " " << *errors;
      }
    }
  };
  run(std::type_identity<GithubCursorListRequest>{}, {{R"({"per_page": 1})", nullptr},
                                                      {R"({"per_page": 100})", nullptr},
                                                      {R"({"per_page": null})", nullptr},
                                                      {R"({"per_page": 0})", "per_page"},
                                                      {R"({"per_page": 101})", "per_page"},
                                                      {R"({"from_last": "x"})", "from_last"}});
  run(std::type_identity<GithubListProjectsRequest>{},
      {{R"({"organization": "o"})", nullptr},
       {R"({"organization": "o", "order_by": "number", "direction": "asc"})", nullptr},
       {R"({"organization": "o", "order_by": "NUMBER"})", "order_by"},
       {R"({"organization": "o", "page": 0})", "page"},
       {R"({"organization": "o", "page": 1000000})", nullptr},
       {R"({"per_page": 5})", "organization"}});
  run(std::type_identity<GithubAddProjectItemRequest>{},
      {{R"({"organization": "o", "project_number": 0, "repository": "r", "content_type": "Issue", "content_number": 1})",
        nullptr},
       {R"({"organization": "o", "project_number": 1, "repository": "r", "content_type": "PullRequest", "content_number": 1})",
        nullptr},
       {R"({"organization": "o", "project_number": 1, "repository": "r", "content_type": "issue", "content_number": 1})",
        "content_type"},
       {R"({"organization": "o", "project_number": 1, "repository": "r", "content_type": "ISSUE", "content_number": 1})",
        "content_type"},
       {R"({"organization": "o", "project_number": 1, "content_type": "Issue", "content_number": 1})",
        "repository"}});
  run(std::type_identity<GithubGetProjectItemRequest>{},
      {{R"({"organization": "o", "project_number": 0, "item_id": 1})", nullptr},
       {R"({"organization": "o", "project_number": 1})", "item_id"}});
  run(std::type_identity<GithubUpdateProjectItemRequest>{},
      {{R"({"organization": "o", "project_number": 0, "item_id": 1, "fields": [{"id": 1, "value": null}]})",
        nullptr},
       {R"({"organization": "o", "project_number": 1, "item_id": 1, "fields": []})", "fields"},
       {R"({"organization": "o", "project_number": 1, "item_id": 1, "fields": [{"id": 1}]})",
        "value"},
       {R"({"organization": "o", "project_number": 1, "item_id": 1, "fields": [{"value": 1}]})",
        "id"},
       {R"({"organization": "o", "project_number": 1, "item_id": 1, "fields": [{"id": 1, "value": [1]}]})",
        "value"}});
  run(std::type_identity<GithubListProjectFieldsRequest>{},
      {{R"({"organization": "o", "project_number": 1, "before": "a", "after": "b"})", nullptr},
       {R"({"organization": "o", "project_number": 0})", "project_number"},
       {R"({"organization": "o", "project_number": 1, "per_page": 101})", "per_page"}});
  run(std::type_identity<GithubListProjectCardsRequest>{},
      {{R"({"organization": "o", "number": 1, "created_at_from": ""})", nullptr},
       {R"({"organization": "o", "number": 1, "created_at_from": "2024-01-31", "created_at_to": "2024-01-31T10:00:00Z"})",
        nullptr},
       {R"({"organization": "o", "number": 1, "created_at_from": "2024-02-01", "created_at_to": "2024-01-01"})",
        nullptr},
       {R"({"organization": "o", "number": 1, "created_at_from": "31/01/2024"})",
        "Invalid date format for created_at_from: Date must be in ISO 8601 format"},
       {R"({"organization": "o", "number": 1, "created_at_to": "x", "updated_at_from": "y"})",
        "Invalid date format for created_at_to"},
       {R"({"organization": "o", "number": 1, "per_page": 0, "created_at_from": "x"})", "per_page"},
       {R"({"organization": "o", "number": 1, "callback_urls": ["http://a"], "waiting": true})",
        nullptr},
       {R"({"organization": "o", "number": 1, "callback_urls": ["//a/cb"]})",
        "callback URL must be an absolute http or https URL"}});
  // Only the date message for created_at_to, and per_page alone when both are bad.
  EXPECT_EQ(
      refusal<GithubListProjectCardsRequest>(
          R"({"organization": "o", "number": 1, "created_at_to": "x", "updated_at_from": "y"})")
          ->find("Invalid date format for updated_at_from"),
      std::string::npos);
  EXPECT_EQ(refusal<GithubListProjectCardsRequest>(
                R"({"organization": "o", "number": 1, "per_page": 0, "created_at_from": "x"})")
                ->find("Invalid date format"),
            std::string::npos);
}

TEST(GithubRequestRecords, KeepsSentValuesAndFillsDefaults) {
  const auto cursor = rec::validate<GithubCursorListRequest>(json::parse("{}"));
  EXPECT_EQ(cursor.per_page, 30);
  EXPECT_FALSE(cursor.cursor);
  EXPECT_EQ(cursor.from_last, false);
  EXPECT_FALSE(
      rec::validate<GithubCursorListRequest>(json::parse(R"({"per_page": null})")).per_page);

  const auto cards = rec::validate<GithubListProjectCardsRequest>(json::parse(
      R"({"organization": "o", "number": 2, "type": "ISSUE", "created_at_from": "2024-01-31T10:00:00+07:00"})"));
  EXPECT_EQ(cards.type_, "ISSUE");
  EXPECT_EQ(cards.created_at_from, "2024-01-31T10:00:00+07:00");  // as sent
  EXPECT_EQ(cards.per_page, 30);
  EXPECT_EQ(cards.page, 1);
  EXPECT_EQ(cards.summarize, false);
  EXPECT_EQ(cards.force_new, false);

  const auto update = rec::validate<GithubUpdateProjectItemRequest>(json::parse(
      R"({"organization": "o", "project_number": 1, "item_id": 9, "fields": [{"id": 1, "value": "3"}, {"id": 2, "value": 3}, {"id": 3, "value": 3.0}, {"id": 4, "value": null}]})"));
  ASSERT_EQ(update.fields.size(), 4u);
  EXPECT_TRUE(update.fields[0].value.is_string());
  EXPECT_TRUE(update.fields[1].value.is_int64());
  EXPECT_TRUE(update.fields[2].value.is_double());
  EXPECT_TRUE(update.fields[3].value.is_null());

  const auto projects =
      rec::validate<GithubListProjectsRequest>(json::parse(R"({"organization": "o"})"));
  EXPECT_FALSE(projects.order_by);
  EXPECT_FALSE(projects.direction);
  EXPECT_EQ(projects.per_page, 30);
}

TEST(GithubRequestRecords, SchemasCarryTheDescriptionsAndPassStrictAjv) {
  const json::object schema = rec::json_schema<GithubListProjectsRequest>();
  const std::string text = json::serialize(schema);
  for (
      const char* expected :
      {"Github List Projects Request Body.", "The organization that owns the project.",
       "The number of results per page (max 100).",
       R"(Sorts the results by the given field. Available fields: created_at, number, title, updated_at.\n        If not provided, default to \"number\".)",
       R"(The direction in which to order the results by. Available directions: asc, desc.\n        If not provided, default to \"desc\".)",
       "Order by field."})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  EXPECT_NE(json::serialize(rec::json_schema<GithubCursorListRequest>())
                .find("The number of results per page (max 100)."),
            std::string::npos);

  const std::vector<kivo::test_support::AjvVerdict> verdicts = kivo::test_support::ajv_check({
      {"list projects", schema,
       json::array{json::parse(R"({"organization": "o", "order_by": "title"})"),
                   json::parse(R"({"organization": "o", "order_by": "NUMBER"})")}},
      {"update item", rec::json_schema<GithubUpdateProjectItemRequest>(),
       json::array{
           json::parse(
               R"({"organization": "o", "project_number": 1, "item_id": 1, "fields": [{"id": 1, "value": 2.5}]})"),
           json::parse(
               R"({"organization": "o", "project_number": 1, "item_id": 1, "fields": []})")}},
      {"list fields", rec::json_schema<GithubListProjectFieldsRequest>(),
       json::array{json::parse(R"({"organization": "o", "project_number": 1})"),
                   json::parse(R"({"organization": "o", "project_number": 0})")}},
      {"cards", rec::json_schema<GithubListProjectCardsRequest>(),
       json::array{
           json::parse(
               R"({"organization": "o", "number": 1, "callback_urls": ["https://hooks.example.com/done"]})"),
           json::parse(R"({"organization": "o", "number": 1, "per_page": 101})")}},
  });
  for (const auto& v : verdicts) {
    ASSERT_TRUE(v.compiled) << v.error;
    EXPECT_EQ(v.accepted, (std::vector<bool>{true, false}));
  }
}

}  // namespace
}  // namespace kivo::github
