#pragma once
// Custom field filter for items with field values.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/record/record.h"

namespace kivo::common::filter {

// Filter type enum for discriminated union.
enum class FilterType { DATE_RANGE, STRING, STRING_LIST, NUMBER, NUMBER_LIST, NUMBER_RANGE };

std::string_view to_string(FilterType t);

// A moment in microseconds since 0001-01-01T00:00:00 UTC (proleptic Gregorian).
using Moment = std::int64_t;
inline constexpr Moment EARLIEST_MOMENT = 0;
// 9999-12-31T23:59:59.999999
inline constexpr Moment LATEST_MOMENT = 315537897599999999;

// Reads a date text: "YYYY-MM-DD", optionally followed by "T" or " " and "HH:MM:SS", an
// optional fraction of a second and an optional zone ("Z", "+HH:MM", "+HHMM", "+HH"), applied so
// that every moment is in UTC. Month, day, hour, minute and second take one or two digits.
// Anything else, or an impossible date, gives `default_value`. Never throws.
std::optional<Moment> _parse_date(const std::optional<std::string>& date_value,
                                  std::optional<Moment> default_value = std::nullopt);
std::optional<Moment> _parse_date(std::string_view date_value, std::optional<Moment> default_value);
// The current moment in UTC.
Moment now_utc();

// Base of the six filter records.
struct BaseCustomFieldFilter {
  std::string field_name;
  std::optional<std::string> root;

  virtual ~BaseCustomFieldFilter() = default;
  // True when the item passes; std::invalid_argument for a field value of the wrong kind.
  virtual bool apply(const boost::json::value& item) const = 0;

  static void describe(kivo::record::Binder<BaseCustomFieldFilter>& b);
};

// Filter items by a date range.
struct DateRangeFilter : BaseCustomFieldFilter {
  // The tag, FilterType::DATE_RANGE as text.
  std::string type = std::string(to_string(FilterType::DATE_RANGE));
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;

  bool apply(const boost::json::value& item) const override;
  static void describe(kivo::record::Binder<DateRangeFilter>& b);
};

// Filter items by string value.
struct StringFilter : BaseCustomFieldFilter {
  // The tag, FilterType::STRING as text.
  std::string type = std::string(to_string(FilterType::STRING));
  std::string value;
  std::optional<bool> ignore_case = true;

  bool apply(const boost::json::value& item) const override;
  static void describe(kivo::record::Binder<StringFilter>& b);
};

// Filter items by a list of string values.
struct StringListFilter : BaseCustomFieldFilter {
  // The tag, FilterType::STRING_LIST as text.
  std::string type = std::string(to_string(FilterType::STRING_LIST));
  std::vector<std::string> values;
  std::optional<bool> ignore_case = true;

  bool apply(const boost::json::value& item) const override;
  static void describe(kivo::record::Binder<StringListFilter>& b);
};

// Filter items by a number.
struct NumberFilter : BaseCustomFieldFilter {
  // The tag, FilterType::NUMBER as text.
  std::string type = std::string(to_string(FilterType::NUMBER));
  double value = 0;

  bool apply(const boost::json::value& item) const override;
  static void describe(kivo::record::Binder<NumberFilter>& b);
};

// Filter items by a list of numbers.
struct NumberListFilter : BaseCustomFieldFilter {
  // The tag, FilterType::NUMBER_LIST as text.
  std::string type = std::string(to_string(FilterType::NUMBER_LIST));
  std::vector<double> values;

  bool apply(const boost::json::value& item) const override;
  static void describe(kivo::record::Binder<NumberListFilter>& b);
};

// Filter items by a number range. If none of the value is provided, will always return True.
struct NumberRangeFilter : BaseCustomFieldFilter {
  // The tag, FilterType::NUMBER_RANGE as text.
  std::string type = std::string(to_string(FilterType::NUMBER_RANGE));
  std::optional<double> from_value;
  std::optional<double> to_value;

  bool apply(const boost::json::value& item) const override;
  static void describe(kivo::record::Binder<NumberRangeFilter>& b);
};

using FilterUnion = std::variant<DateRangeFilter, StringFilter, StringListFilter, NumberFilter,
                                 NumberListFilter, NumberRangeFilter>;

// Root model for all filter types that uses discriminated union: its JSON form is the wrapped
// filter's own object, picked by its "type" member.
struct CustomFieldFilter {
  FilterUnion root;

  CustomFieldFilter() = default;
  template <class F, std::enable_if_t<std::is_base_of_v<BaseCustomFieldFilter, F>, int> = 0>
  CustomFieldFilter(F f) : root(std::move(f)) {}  // NOLINT: a filter is a CustomFieldFilter

  const BaseCustomFieldFilter& filter() const;
  bool apply(const boost::json::value& item) const { return filter().apply(item); }
  FilterType type() const;
  const std::string& field_name() const { return filter().field_name; }
  const std::optional<std::string>& root_path() const { return filter().root; }

  // Validates one filter object; kivo::record::ValidationError when it is not a filter.
  static CustomFieldFilter validate(const boost::json::value& input);
  // The filter's JSON form: all fields in order, defaults included.
  boost::json::value to_json() const;

  static void describe(kivo::record::Binder<CustomFieldFilter>& b);
};

// Member `key` of an object, or nullptr (also for JSON null and for values without members).
const boost::json::value* _get_value(const boost::json::value* obj, std::string_view key);
// The value at a dot path, or nullptr when a step is missing or null.
const boost::json::value* _get_field_value(const boost::json::value& item,
                                           std::string_view field_name);
// Sets the value at a dot path, adding empty objects on the way; stops at a non-object.
void _set_field_value(boost::json::object& item, std::string_view field_name,
                      boost::json::value value);

// Applies the filters to the data: root filters prune arrays inside the items, regular
// filters keep the elements of an array response that pass every one of them. The input is
// not changed.
boost::json::value filter_items_by_custom_fields(
    const boost::json::value& items,
    const std::optional<std::vector<CustomFieldFilter>>& custom_fields_filter = std::nullopt);
// The same, consuming `items` (no copy is made).
boost::json::value filter_items_by_custom_fields(
    boost::json::value&& items,
    const std::optional<std::vector<CustomFieldFilter>>& custom_fields_filter);
// `retained`, when given, receives what filtering discards (rejected elements), so that the
// caller can release it after the answer has been sent instead of on the answer's path.
boost::json::value filter_items_by_custom_fields(
    boost::json::value&& items, const std::vector<CustomFieldFilter>& custom_fields_filter,
    std::vector<boost::json::value>* retained = nullptr);

// Per-element hooks of filter_items_checked.
using ElementCheck = std::function<bool(const boost::json::value& element)>;
using KeptElement = std::function<void(const boost::json::value& element)>;
// The consuming form with `check` asked about each top-level element (the value itself for a
// single object) just before it is filtered. When `check` answers false, nothing is returned:
// the elements before that one may already be root-pruned, the others are untouched.
// `kept`, when given, is called with each top-level element that the result keeps, in order,
// once it is pruned and judged (while it is still in cache); when the call ends in an error or
// in nothing, some elements may have been passed to it already.
std::optional<boost::json::value> filter_items_checked(
    boost::json::value&& items, const std::vector<CustomFieldFilter>& custom_fields_filter,
    std::vector<boost::json::value>* retained, const ElementCheck& check,
    const KeptElement& kept = nullptr);

}  // namespace kivo::common::filter
