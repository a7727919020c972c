// Test-local record declarations shaped like the system's real models.
#pragma once

#include "platform/record/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rec = kivo::record;
namespace json = boost::json;

namespace testmodels {

struct ExposedDefaultHeaders : rec::Model {
  std::string x_api_key;
  std::optional<std::string> authorization, x_kivo_integration, content_type, accept, user_agent,
      x_forwarded_for, x_forwarded_proto;
  static void describe(rec::Binder<ExposedDefaultHeaders>& b) {
    b.name("ExposedDefaultHeaders").description("Exposed default headers.");
    b.field("x_api_key", &ExposedDefaultHeaders::x_api_key)
        .default_value("")
        .description(
            "The API key for authentication. Required in most cases for authentication as the API "
            "Key "
            "identifies the client.");
    b.field("authorization", &ExposedDefaultHeaders::authorization)
        .description(
            "The authorization header. If using master key, this header is not required. "
            "Otherwise, it is "
            "required to authenticate the user.");
    b.field("x_kivo_integration", &ExposedDefaultHeaders::x_kivo_integration)
        .description(
            "The x-kivo-integration header to select integration based on the user identifier. "
            "This "
            "header is optional, if not provided, the default integration will be used.");
    b.field("content_type", &ExposedDefaultHeaders::content_type)
        .description("The content type header.");
    b.field("accept", &ExposedDefaultHeaders::accept).description("The accept header.");
    b.field("user_agent", &ExposedDefaultHeaders::user_agent).description("The user agent header.");
    b.field("x_forwarded_for", &ExposedDefaultHeaders::x_forwarded_for)
        .description("The x-forwarded-for header");
    b.field("x_forwarded_proto", &ExposedDefaultHeaders::x_forwarded_proto)
        .description("The x-forwarded-proto header");
  }
};

enum class FilterType { DATE_RANGE, STRING, STRING_LIST, NUMBER, NUMBER_LIST, NUMBER_RANGE };

}  // namespace testmodels

template <>
struct kivo::record::Describe<testmodels::FilterType> {
  static void describe(rec::EnumBinder<testmodels::FilterType>& b) {
    using F = testmodels::FilterType;
    b.name("FilterType").description("Filter type enum for discriminated union.");
    b.value(F::DATE_RANGE, "DATE_RANGE", "date_range")
        .value(F::STRING, "STRING", "string")
        .value(F::STRING_LIST, "STRING_LIST", "string_list")
        .value(F::NUMBER, "NUMBER", "number")
        .value(F::NUMBER_LIST, "NUMBER_LIST", "number_list")
        .value(F::NUMBER_RANGE, "NUMBER_RANGE", "number_range");
  }
};

namespace testmodels {

struct BaseCustomFieldFilter {
  std::string field_name;
  std::optional<std::string> root;
  static void describe(rec::Binder<BaseCustomFieldFilter>& b) {
    b.name("BaseCustomFieldFilter");
    b.field("field_name", &BaseCustomFieldFilter::field_name)
        .description(
            "Name of the field (case-sensitive). Supports dot notation for nested fields (e.g., "
            "'creator.age')");
    b.field("root", &BaseCustomFieldFilter::root)
        .description(
            "Optional root path to array. If set, array elements are filtered before applying "
            "filter to "
            "item.");
  }
};

// `type` admits only the record's own tag and defaults to it.
#define TEST_FILTER_TAG(T, TAG)                \
  b.inherit<BaseCustomFieldFilter>().name(#T); \
  b.field("type", &T::type).literal(TAG).default_value(TAG)

struct DateRangeFilter : BaseCustomFieldFilter {
  FilterType type = FilterType::DATE_RANGE;
  std::optional<std::string> from_date, to_date;
  static void describe(rec::Binder<DateRangeFilter>& b) {
    TEST_FILTER_TAG(DateRangeFilter, "date_range");
    b.description(
        "Filter items by a date range.\n\nArgs:\n    from_date: Start date of the range\n    "
        "to_date: End "
        "date of the range");
    b.field("from_date", &DateRangeFilter::from_date).description("Start date of the range");
    b.field("to_date", &DateRangeFilter::to_date).description("End date of the range");
  }
};

struct StringFilter : BaseCustomFieldFilter {
  FilterType type = FilterType::STRING;
  std::string value;
  std::optional<bool> ignore_case = true;
  static void describe(rec::Binder<StringFilter>& b) {
    TEST_FILTER_TAG(StringFilter, "string");
    b.description("Filter items by string value.");
    b.field("value", &StringFilter::value).description("Value to filter by");
    b.field("ignore_case", &StringFilter::ignore_case)
        .default_value(true)
        .description("Ignore case when filtering");
  }
};

struct StringListFilter : BaseCustomFieldFilter {
  FilterType type = FilterType::STRING_LIST;
  std::vector<std::string> values;
  std::optional<bool> ignore_case = true;
  static void describe(rec::Binder<StringListFilter>& b) {
    TEST_FILTER_TAG(StringListFilter, "string_list");
    b.description("Filter items by a list of string values.");
    b.field("values", &StringListFilter::values)
        .default_factory([] { return json::array(); })
        .description("List of values to filter by");
    b.field("ignore_case", &StringListFilter::ignore_case)
        .default_value(true)
        .description("Ignore case when filtering");
  }
};

struct NumberFilter : BaseCustomFieldFilter {
  FilterType type = FilterType::NUMBER;
  double value = 0;
  static void describe(rec::Binder<NumberFilter>& b) {
    TEST_FILTER_TAG(NumberFilter, "number");
    b.description("Filter items by a number.\n\nArgs:\n    value: Value to filter by");
    b.field("value", &NumberFilter::value).description("Value to filter by");
  }
};

struct NumberListFilter : BaseCustomFieldFilter {
  FilterType type = FilterType::NUMBER_LIST;
  std::vector<double> values;
  static void describe(rec::Binder<NumberListFilter>& b) {
    TEST_FILTER_TAG(NumberListFilter, "number_list");
    b.description(
        "Filter items by a list of numbers.\n\nArgs:\n    values: List of values to filter by");
    b.field("values", &NumberListFilter::values)
        .default_factory([] { return json::array(); })
        .description("List of values to filter by");
  }
};

struct NumberRangeFilter : BaseCustomFieldFilter {
  FilterType type = FilterType::NUMBER_RANGE;
  std::optional<double> from_value, to_value;
  static void describe(rec::Binder<NumberRangeFilter>& b) {
    TEST_FILTER_TAG(NumberRangeFilter, "number_range");
    b.description(
        "Filter items by a number range. If none of the value is provided, will always return "
        "True.");
    b.field("from_value", &NumberRangeFilter::from_value)
        .description("Start value of the range. If not provided, will ignore the lower bound.");
    b.field("to_value", &NumberRangeFilter::to_value)
        .description("End value of the range. If not provided, will ignore the upper bound.");
  }
};
#undef TEST_FILTER_TAG

using FilterUnion = std::variant<DateRangeFilter, StringFilter, StringListFilter, NumberFilter,
                                 NumberListFilter, NumberRangeFilter>;

struct CustomFieldFilter {
  FilterUnion root;
  static void describe(rec::Binder<CustomFieldFilter>& b) {
    b.name("CustomFieldFilter")
        .description("Root model for all filter types that uses discriminated union.");
    b.root(&CustomFieldFilter::root).discriminator("type");
  }
};

struct BaseRequestModel : rec::Model {
  std::optional<std::vector<std::string>> response_fields;
  std::optional<std::vector<CustomFieldFilter>> response_filters;
  static void describe(rec::Binder<BaseRequestModel>& b) {
    b.name("BaseRequestModel")
        .description("Base model for all requests that enables response field filtering.");
    b.field("response_fields", &BaseRequestModel::response_fields)
        .description("List of dot-notation field paths to include in the response.")
        .examples(json::array{json::array{"id", "name", "status"},
                              json::array{"items.id", "items.name"}});
    b.field("response_filters", &BaseRequestModel::response_filters)
        .description("Filters to apply to response items.")
        .examples(
            json::array{json::array{json::object{{"type", "string_list"},
                                                 {"field_name", "status"},
                                                 {"values", json::array{"open", "in_progress"}}}}});
  }
};

enum class CorporaEnum { USER, DOMAIN, DRIVE, ALL_DRIVES };

}  // namespace testmodels

template <>
struct kivo::record::Describe<testmodels::CorporaEnum> {
  static void describe(rec::EnumBinder<testmodels::CorporaEnum>& b) {
    using C = testmodels::CorporaEnum;
    b.name("CorporaEnum").description("Enum for corpora.");
    b.value(C::USER, "USER", "user")
        .value(C::DOMAIN, "DOMAIN", "domain")
        .value(C::DRIVE, "DRIVE", "drive")
        .value(C::ALL_DRIVES, "ALL_DRIVES", "allDrives");
  }
};

namespace testmodels {

// A typical request model: a page size with bounds, an enumeration, a nested list.
struct SearchFileRequest : BaseRequestModel {
  std::optional<std::int64_t> page_size;
  std::optional<std::string> page_token, query, order_by;
  std::optional<CorporaEnum> corpora;
  std::optional<std::string> drive_id;
  std::optional<bool> include_items_from_all_drives;
  std::optional<std::string> spaces;
  static void describe(rec::Binder<SearchFileRequest>& b) {
    b.inherit<BaseRequestModel>()
        .name("SearchFileRequest")
        .description("Search file request model.");
    b.field("page_size", &SearchFileRequest::page_size)
        .default_value(100)
        .ge(1)
        .le(1000)
        .description("The maximum number of files to return per page.");
    b.field("page_token", &SearchFileRequest::page_token);
    b.field("query", &SearchFileRequest::query);
    b.field("order_by", &SearchFileRequest::order_by);
    b.field("corpora", &SearchFileRequest::corpora);
    b.field("drive_id", &SearchFileRequest::drive_id)
        .description("ID of the shared drive to search.");
    b.field("include_items_from_all_drives", &SearchFileRequest::include_items_from_all_drives);
    b.field("spaces", &SearchFileRequest::spaces);
  }
};

struct Oauth2AuthorizationRequest {
  rec::Literal<"oauth2"> auth_type;
  std::string callback_url;
  static void describe(rec::Binder<Oauth2AuthorizationRequest>& b) {
    b.name("Oauth2AuthorizationRequest").description("Request model for authorization callback.");
    b.field("auth_type", &Oauth2AuthorizationRequest::auth_type).default_value("oauth2");
    b.field("callback_url", &Oauth2AuthorizationRequest::callback_url);
    // set_default_auth_type: older callers leave the kind out.
    b.before([](json::value& input) {
      if (input.is_object() && !input.as_object().contains("auth_type"))
        input.as_object()["auth_type"] = "oauth2";
    });
  }
};

struct CustomConfigurationRequest {
  rec::Literal<"custom"> auth_type;
  json::object configuration;
  static void describe(rec::Binder<CustomConfigurationRequest>& b) {
    b.name("CustomConfigurationRequest")
        .description("Request model for custom configuration callback.");
    b.field("auth_type", &CustomConfigurationRequest::auth_type).default_value("custom");
    b.field("configuration", &CustomConfigurationRequest::configuration);
  }
};

using AuthorizationRequest = std::variant<Oauth2AuthorizationRequest, CustomConfigurationRequest>;

struct IntegrationBody {
  AuthorizationRequest request;
  static void describe(rec::Binder<IntegrationBody>& b) {
    b.name("AuthorizationRequest");
    b.root(&IntegrationBody::request);
  }
};

// Self-referencing record.
struct TreeNode {
  std::string label;
  std::vector<TreeNode> children;
  static void describe(rec::Binder<TreeNode>& b) {
    b.name("TreeNode");
    b.field("label", &TreeNode::label).min_length(1).max_length(20);
    b.field("children", &TreeNode::children).default_factory([] { return json::array(); });
  }
};

}  // namespace testmodels
