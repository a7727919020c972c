/*
 * Decides which JSON items satisfy a set of typed filters and cuts the rest out of arrays in
 * place. The public filter functions at the end run through filter_pass, which splits the filters
 * in two: those with a root path prune arrays nested inside an item, the others judge the item
 * itself. Both kinds reach a field through _get_field_value, and a value of the wrong kind raises
 * std::invalid_argument through wrong_kind. Dates are compared as Moments, microseconds counted
 * from 0001-01-01 UTC. The describe methods declare the record layout that
 * CustomFieldFilter::validate and to_json work with.
 */
#include "kivo_server_plugins/common/filter/filter.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/json.hpp>

#include "kivo_server_plugins/common/text/text.h"

namespace json = boost::json;
namespace rec = kivo::record;

namespace kivo::common::filter {

// The names equal the "type" literals bound in the describe methods, so both places must change
// together. The return after the switch covers a value outside the enumerators.
std::string_view to_string(FilterType t) {
  switch (t) {
    case FilterType::DATE_RANGE:
      return "date_range";
    case FilterType::STRING:
      return "string";
    case FilterType::STRING_LIST:
      return "string_list";
    case FilterType::NUMBER:
      return "number";
    case FilterType::NUMBER_LIST:
      return "number_list";
    case FilterType::NUMBER_RANGE:
      return "number_range";
  }
  return "string";
}

// ---- Dates ------------------------------------------------------------------

namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years: -1 gives
  // era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here. (153 * m + 2) / 5 yields the days before a month: April is month 1 and
  // gets 155 / 5 = 31. The -3 wraps in unsigned arithmetic, and the sum wraps back to the right
  // month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// -719162, the distance from the Unix epoch to the origin of Moment. The assertion below ties
// LATEST_MOMENT to the last microsecond of year 9999, so changing the origin or the unit breaks
// the build.
constexpr std::int64_t DAYS_0001 = days_from_civil(1, 1, 1);
static_assert((days_from_civil(10000, 1, 1) - DAYS_0001) * MICROS_PER_DAY - 1 == LATEST_MOMENT);

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table. parse_moment tests the month first and relies
// on short-circuit evaluation to keep a bad one away from here.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between `min` and `max` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
  // `pos` moves forward even when too few digits are found, so a caller has to give up after a
  // false result; `out` is left untouched then. The callers ask for at most four digits, which
  // keeps `v` far from overflow.
  std::size_t start = pos;
  int v = 0;
  while (pos < s.size() && pos - start < max && is_digit(s[pos])) v = v * 10 + (s[pos++] - '0');
  if (pos - start < min) return false;
  out = v;
  return true;
}

// Consumes `c` only when it is next. A caller that ignores the result, or uses it as a condition,
// thereby treats the character as optional.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Reads a date, optionally followed by a time, a fraction and an offset, and gives the UTC moment.
// Text without an offset is taken as UTC. Month, day, hour, minute and second may have one digit,
// the year needs four. "2023-01-01T02:00:00+02:00" gives the same result as "2023-01-01".
std::optional<Moment> parse_moment(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0, offset_minutes = 0;
  if (!read_digits(s, pos, 4, 4, year) || !expect(s, pos, '-') ||
      !read_digits(s, pos, 1, 2, month) || !expect(s, pos, '-') || !read_digits(s, pos, 1, 2, day))
    return std::nullopt;
  // A date alone leaves the time fields at zero, which means midnight. Once a separator follows,
  // hour, minute and second are all required: "2023-01-01T10:00" is refused.
  if (pos < s.size()) {
    char sep = s[pos];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 1, 2, hour) || !expect(s, pos, ':') ||
        !read_digits(s, pos, 1, 2, minute) || !expect(s, pos, ':') ||
        !read_digits(s, pos, 1, 2, second))
      return std::nullopt;
    if (expect(s, pos, '.')) {
      std::size_t start = pos;
      while (pos < s.size() && is_digit(s[pos])) {
        // Digits past the sixth are consumed but dropped, so ".1234567" becomes 123456
        // microseconds, cut off and not rounded.
        if (pos - start < 6) micros = micros * 10 + (s[pos] - '0');
        ++pos;
      }
      std::size_t n = pos - start;
      // A point needs at least one digit after it, and more than nine are refused.
      if (n == 0 || n > 9) return std::nullopt;
      // Scales a short fraction up to microseconds: ".5" is read as 5 and multiplied five times to
      // 500000.
      for (std::size_t i = n; i < 6; ++i) micros *= 10;
    }
    if (pos < s.size()) {
      char z = s[pos];
      if (z == 'Z' || z == 'z') {
        ++pos;
      } else if (z == '+' || z == '-') {
        ++pos;
        int oh = 0, om = 0;
        if (!read_digits(s, pos, 2, 2, oh)) return std::nullopt;
        // Minutes are optional, and so is the colon before them: "+02", "+0200" and "+02:00" are
        // equal. A colon with nothing after it fails on the missing digits.
        if (pos < s.size()) {
          expect(s, pos, ':');
          if (!read_digits(s, pos, 2, 2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        // "+05:30" becomes 330 and "-05:30" becomes -330. The offset is subtracted below, because
        // a local time ahead of UTC denotes an earlier UTC moment.
        offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
      }
    }
  }
  // Leftover characters make the whole text unreadable instead of being ignored.
  if (pos != s.size()) return std::nullopt;
  // Ranges are tested only after the layout has matched. 29 February passes in leap years alone,
  // and a leap second written as 60 is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - DAYS_0001;
  std::int64_t seconds = hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return days * MICROS_PER_DAY + seconds * MICROS_PER_SECOND + micros;
}

}  // namespace

// Returns the default for text that does not parse, the empty text included. With std::nullopt as
// the default, the caller can tell a readable date from an unreadable one.
std::optional<Moment> _parse_date(std::string_view date_value,
                                  std::optional<Moment> default_value) {
  auto m = parse_moment(date_value);
  return m ? m : default_value;
}

std::optional<Moment> _parse_date(const std::optional<std::string>& date_value,
                                  std::optional<Moment> default_value) {
  if (!date_value) return default_value;
  // The explicit view selects the overload above; a plain std::string would convert to either
  // parameter type and make the call ambiguous.
  return _parse_date(std::string_view(*date_value), default_value);
}

Moment now_utc() {
  auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // DAYS_0001 is negative, so this adds 719162 days and moves the count from the Unix epoch to the
  // origin that parse_moment uses. Without it the two could not be compared.
  return since_epoch.count() - DAYS_0001 * MICROS_PER_DAY;
}

// ---- Value helpers ----------------------------------------------------------

namespace {

// Shortest text that reads back as `d`, written as the caller's language writes floats
// ("5.0", "1e+16", "1e-05").
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument to_chars writes the shortest digits that read back as the same
  // double, here always with an exponent: 15.25 gives "1.525e+01".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  auto epos = s.find('e');
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits += c;
  // The number of digits that belong before the decimal point. For 15.25 the digits are "1525" and
  // decpt is 2, so the text becomes "15.25"; for 5 it is 1 with a single digit, and ".0" is
  // appended.
  int decpt = exp + 1;
  int n = static_cast<int>(digits.size());
  std::string out;
  // Plain notation covers decpt from -3 to 16: 0.0001 has decpt -3 and stays plain, while 0.00001
  // has -4 and becomes "1e-05". 1e16 has 17 and becomes "1e+16".
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0)
      out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    else if (decpt >= n)
      out = digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
    else
      out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
            digits.substr(static_cast<std::size_t>(decpt));
  } else {
    // Exponent form keeps one digit before the point, leaves the point out for a single digit, and
    // pads the exponent to two digits.
    out = digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    int a = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (a < 10) out += "0";
    out += std::to_string(a);
  }
  return sign + out;
}

// The plain text form of a field value in error texts.
std::string value_text(const json::value& v) {
  // Booleans and null use the spelling "True", "False" and "None", in line with float_text. Arrays
  // and objects fall to the default branch and appear as JSON.
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return float_text(v.get_double());
    case json::kind::bool_:
      return v.get_bool() ? "True" : "False";
    case json::kind::null:
      return "None";
    default:
      return json::serialize(v);
  }
}

// Never returns. The apply methods depend on that: right after the kind check they read the value
// as a string or a number.
[[noreturn]] void wrong_kind(const json::value& v, const char* what) {
  throw std::invalid_argument("Field value " + value_text(v) + " is not a " + what);
}

// Booleans count as numbers; compare_number takes true as 1 and false as 0. It also relies on this
// check having been made, because its default branch reads a double.
bool is_number(const json::value& v) { return v.is_number() || v.is_bool(); }

// Exact comparison of a JSON number (or boolean) with a double: -1, 0 or 1.
int compare_number(const json::value& v, double d) {
  // Compares in integers, since turning the int64 into a double could round it: 9007199254740993
  // would become equal to 9007199254740992.0, whereas here it is found to be greater.
  auto cmp_int = [](std::int64_t i, double x) {
    // These two tests must come before the cast, as converting a double outside the int64 range is
    // undefined. -2^63 itself fits, hence the strict comparison on the lower side.
    if (x >= 9223372036854775808.0) return -1;
    if (x < -9223372036854775808.0) return 1;
    double t = std::trunc(x);
    auto ti = static_cast<std::int64_t>(t);
    if (i < ti) return -1;
    if (i > ti) return 1;
    // The whole parts are equal, so the fraction decides: 5 against 5.5 leaves 0.5 and gives -1,
    // while -5 against -5.5 leaves -0.5 and gives 1.
    double frac = x - t;
    return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
  };
  switch (v.kind()) {
    case json::kind::bool_:
      return cmp_int(v.get_bool() ? 1 : 0, d);
    case json::kind::int64:
      return cmp_int(v.get_int64(), d);
    case json::kind::uint64: {
      std::uint64_t u = v.get_uint64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return cmp_int(static_cast<std::int64_t>(u), d);
      // `u` is above the int64 maximum here. A double of 2^64 or more is greater than it and one
      // below 2^63 is smaller; between them doubles are whole numbers that fit uint64, so the cast
      // loses nothing.
      if (d >= 18446744073709551616.0) return -1;
      if (d < 9223372036854775808.0) return 1;
      auto du = static_cast<std::uint64_t>(d);
      return u < du ? -1 : (u > du ? 1 : 0);
    }
    default: {
      double x = v.get_double();
      return x < d ? -1 : (x > d ? 1 : 0);
    }
  }
}

bool is_ascii(std::string_view s) {
  // Reading as unsigned char matters: where char is signed, bytes from 0x80 up would be negative
  // and pass as ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) { return kivo::common::unicode_lower(s); }

// lower(a) == lower(b), without allocating when both are ASCII.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  // The length shortcut holds for ASCII only. Lower-casing other Unicode text can change its byte
  // length, so such strings are converted in full before they are compared.
  if (is_ascii(a) && is_ascii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
  }
  return lower(a) == lower(b);
}

// The view points into the JSON string and is valid as long as that string is neither changed nor
// destroyed.
std::string_view sv(const json::string& s) { return {s.data(), s.size()}; }

}  // namespace

// ---- Filters ----------------------------------------------------------------

namespace {

// The bounds of a date range: a non-empty text that no layout reads is the earliest or the
// latest moment; a missing or empty one is no bound.
std::optional<Moment> start_of(const DateRangeFilter& f) {
  if (!f.from_date || f.from_date->empty()) return std::nullopt;
  return _parse_date(std::string_view(*f.from_date), EARLIEST_MOMENT);
}
std::optional<Moment> end_of(const DateRangeFilter& f) {
  if (!f.to_date || f.to_date->empty()) return std::nullopt;
  return _parse_date(std::string_view(*f.to_date), LATEST_MOMENT);
}

// Takes the bounds ready-made so that Prepared can compute them once for many items. Both bounds
// are inclusive.
bool in_date_range(const DateRangeFilter& f, const json::value& item, std::optional<Moment> start,
                   std::optional<Moment> end) {
  const json::value* v = _get_field_value(item, f.field_name);
  // An item without the field passes only when neither bound was given. This looks at the filter's
  // own fields, not at `start` and `end`, so a bound given as an empty text still counts as given
  // here.
  if (!v) return !f.from_date && !f.to_date;
  if (!v->is_string()) wrong_kind(*v, "date");
  // Text that is not a date counts as the present moment.
  std::optional<Moment> parsed = _parse_date(sv(v->get_string()), std::nullopt);
  Moment moment = parsed ? *parsed : now_utc();
  if (start && moment < *start) return false;
  if (end && moment > *end) return false;
  return true;
}

}  // namespace

// Parses both bounds on each call; filter_pass avoids that cost by going through Prepared.
bool DateRangeFilter::apply(const json::value& item) const {
  return in_date_range(*this, item, start_of(*this), end_of(*this));
}

// A missing or null field does not match, even when `value` is empty. An unset ignore_case
// compares case-sensitively here, whereas the record declaration supplies true as the default.
bool StringFilter::apply(const json::value& item) const {
  const json::value* v = _get_field_value(item, field_name);
  if (!v) return false;
  if (!v->is_string()) wrong_kind(*v, "string");
  std::string_view s = sv(v->get_string());
  if (ignore_case.value_or(false)) return equals_ignore_case(s, value);
  return s == value;
}

bool StringListFilter::apply(const json::value& item) const {
  const json::value* v = _get_field_value(item, field_name);
  if (!v) {
    // A missing or null field passes when the list is empty or contains an empty string, which
    // thus stands for "no value".
    if (values.empty()) return true;
    for (const auto& x : values)
      if (x.empty()) return true;
    return false;
  }
  // The kind is checked before the empty list is accepted, so a number in this field raises an
  // error even when there is nothing to compare with.
  if (!v->is_string()) wrong_kind(*v, "string");
  if (values.empty()) return true;
  std::string_view s = sv(v->get_string());
  if (ignore_case.value_or(false)) {
    for (const auto& x : values)
      if (equals_ignore_case(s, x)) return true;
    return false;
  }
  for (const auto& x : values)
    if (s == x) return true;
  return false;
}

// Equality is exact across number kinds: 5 matches 5.0, true matches 1, and 5 does not match 5.5.
// A missing field never matches.
bool NumberFilter::apply(const json::value& item) const {
  const json::value* v = _get_field_value(item, field_name);
  if (!v) return false;
  if (!is_number(*v)) wrong_kind(*v, "number");
  return compare_number(*v, value) == 0;
}

bool NumberListFilter::apply(const json::value& item) const {
  const json::value* v = _get_field_value(item, field_name);
  // Unlike a string list, a number list has no entry that stands for a missing field; only an
  // empty list lets such an item through.
  if (!v) return values.empty();
  if (!is_number(*v)) wrong_kind(*v, "number");
  if (values.empty()) return true;
  for (double x : values)
    if (compare_number(*v, x) == 0) return true;
  return false;
}

// Both bounds are inclusive: with 1 to 5, the value 5 passes and 5.5 does not. A missing field
// passes only when no bound is set.
bool NumberRangeFilter::apply(const json::value& item) const {
  const json::value* v = _get_field_value(item, field_name);
  if (!v) return !from_value && !to_value;
  if (!is_number(*v)) wrong_kind(*v, "number");
  if (from_value && compare_number(*v, *from_value) < 0) return false;
  if (to_value && compare_number(*v, *to_value) > 0) return false;
  return true;
}

// Relies on the variant listing its alternatives in the order of the FilterType enumerators.
// Reordering one without the other would report wrong types without a compile error here.
FilterType CustomFieldFilter::type() const { return static_cast<FilterType>(root.index()); }

// Gives the common base of whichever alternative is active. The reference goes stale once `root`
// is assigned a filter of another type.
const BaseCustomFieldFilter& CustomFieldFilter::filter() const {
  return std::visit([](const auto& f) -> const BaseCustomFieldFilter& { return f; }, root);
}

CustomFieldFilter CustomFieldFilter::validate(const json::value& input) {
  return rec::validate<CustomFieldFilter>(input);
}

json::value CustomFieldFilter::to_json() const { return rec::dump(*this); }

// ---- Record declarations ----------------------------------------------------

namespace {
constexpr const char* FIELD_NAME_DESCRIPTION =
    "Name of the field (case-sensitive). Supports dot notation for nested fields (e.g., "
    "'creator.age')";
constexpr const char* ROOT_DESCRIPTION =
    "Optional root path to array. If set, array elements are filtered before applying filter to "
    "item.";
constexpr const char* IGNORE_CASE_DESCRIPTION = "Ignore case when filtering";
constexpr const char* VALUE_DESCRIPTION = "Value to filter by";
constexpr const char* VALUES_DESCRIPTION = "List of values to filter by";
}  // namespace

// Binds the two fields shared by the concrete filters, which take them over through inherit.
void BaseCustomFieldFilter::describe(rec::Binder<BaseCustomFieldFilter>& b) {
  b.name("BaseCustomFieldFilter");
  b.field("field_name", &BaseCustomFieldFilter::field_name).description(FIELD_NAME_DESCRIPTION);
  b.field("root", &BaseCustomFieldFilter::root).description(ROOT_DESCRIPTION);
}

void DateRangeFilter::describe(rec::Binder<DateRangeFilter>& b) {
  b.inherit<BaseCustomFieldFilter>()
      .name("DateRangeFilter")
      .description(
          "Filter items by a date range.\n\nArgs:\n    from_date: Start date of the range\n"
          "    to_date: End date of the range");
  // The literal is the tag by which the "type" discriminator of CustomFieldFilter picks this
  // alternative, so it has to differ from the tags of the other filters.
  b.field("type", &DateRangeFilter::type).literal("date_range").default_value("date_range");
  b.field("from_date", &DateRangeFilter::from_date).description("Start date of the range");
  b.field("to_date", &DateRangeFilter::to_date).description("End date of the range");
}

void StringFilter::describe(rec::Binder<StringFilter>& b) {
  b.inherit<BaseCustomFieldFilter>()
      .name("StringFilter")
      .description("Filter items by string value.");
  b.field("type", &StringFilter::type).literal("string").default_value("string");
  b.field("value", &StringFilter::value).description(VALUE_DESCRIPTION);
  b.field("ignore_case", &StringFilter::ignore_case)
      .default_value(true)
      .description(IGNORE_CASE_DESCRIPTION);
}

void StringListFilter::describe(rec::Binder<StringListFilter>& b) {
  b.inherit<BaseCustomFieldFilter>()
      .name("StringListFilter")
      .description("Filter items by a list of string values.");
  b.field("type", &StringListFilter::type).literal("string_list").default_value("string_list");
  // Leaving `values` out gives an empty list, which StringListFilter::apply treats as accepting
  // any string.
  b.field("values", &StringListFilter::values)
      .default_value(json::array())
      .description(VALUES_DESCRIPTION);
  b.field("ignore_case", &StringListFilter::ignore_case)
      .default_value(true)
      .description(IGNORE_CASE_DESCRIPTION);
}

void NumberFilter::describe(rec::Binder<NumberFilter>& b) {
  b.inherit<BaseCustomFieldFilter>()
      .name("NumberFilter")
      .description("Filter items by a number.\n\nArgs:\n    value: Value to filter by");
  b.field("type", &NumberFilter::type).literal("number").default_value("number");
  b.field("value", &NumberFilter::value).description(VALUE_DESCRIPTION);
}

void NumberListFilter::describe(rec::Binder<NumberListFilter>& b) {
  b.inherit<BaseCustomFieldFilter>()
      .name("NumberListFilter")
      .description(
          "Filter items by a list of numbers.\n\nArgs:\n    values: List of values to filter by");
  b.field("type", &NumberListFilter::type).literal("number_list").default_value("number_list");
  b.field("values", &NumberListFilter::values)
      .default_value(json::array())
      .description(VALUES_DESCRIPTION);
}

void NumberRangeFilter::describe(rec::Binder<NumberRangeFilter>& b) {
  b.inherit<BaseCustomFieldFilter>()
      .name("NumberRangeFilter")
      .description(
          "Filter items by a number range. If none of the value is provided, will always return "
          "True.\n\n"
          "Args:\n"
          "    from_value: Start value of the range. If not provided, will ignore the lower "
          "bound.\n"
          "    to_value: End value of the range. If not provided, will ignore the upper bound.");
  b.field("type", &NumberRangeFilter::type).literal("number_range").default_value("number_range");
  // Neither bound has a default value, and apply skips a bound that is unset.
  b.field("from_value", &NumberRangeFilter::from_value)
      .description("Start value of the range. If not provided, will ignore the lower bound.");
  b.field("to_value", &NumberRangeFilter::to_value)
      .description("End value of the range. If not provided, will ignore the upper bound.");
}

void CustomFieldFilter::describe(rec::Binder<CustomFieldFilter>& b) {
  b.name("CustomFieldFilter")
      .description(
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
  b.root(&CustomFieldFilter::root).discriminator("type");
}

// ---- Paths ------------------------------------------------------------------

const json::value* _get_value(const json::value* obj, std::string_view key) {
  // No object, a missing key and a JSON null all give nullptr, which is why the filters treat null
  // like an absent field. The result points into `obj`.
  if (!obj || !obj->is_object()) return nullptr;
  const json::object& o = obj->get_object();
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Walks one key per dot: "creator.age" looks up "creator", then "age" inside it. An array on the
// way ends the search with nullptr, because _get_value accepts objects only, and a key that itself
// contains a dot cannot be reached. The pointer refers into `item`.
const json::value* _get_field_value(const json::value& item, std::string_view field_name) {
  const json::value* current = &item;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = field_name.find('.', start);
    std::string_view part = field_name.substr(
        start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    current = _get_value(current, part);
    if (!current || dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// Creates missing objects along the path, so "a.b" set to 1 on {} gives {"a":{"b":1}}, and
// overwrites an existing last key.
void _set_field_value(json::object& item, std::string_view field_name, json::value value) {
  json::object* current = &item;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = field_name.find('.', start);
    if (dot == std::string_view::npos) break;
    std::string_view part = field_name.substr(start, dot - start);
    auto it = current->find(part);
    if (it == current->end()) {
      current = &(*current)[part].emplace_object();
    } else if (it->value().is_object()) {
      current = &it->value().get_object();
    } else {
      // An existing value that is not an object, null included, blocks the path and nothing is
      // written. No half-built path remains either: below a newly created object every key is
      // missing, so this branch cannot follow a creation.
      return;
    }
    start = dot + 1;
  }
  (*current)[field_name.substr(start)] = std::move(value);
}

// ---- Application ------------------------------------------------------------

namespace {

// A filter ready for many items: date bounds are read once per call instead of per item,
// with the same outcome as DateRangeFilter::apply.
struct Prepared {
  // Points at the caller's filter without owning it, so the filter vector must stay alive and
  // unchanged while a Prepared exists.
  const CustomFieldFilter* filter;
  const DateRangeFilter* date = nullptr;
  std::optional<Moment> start, end;

  explicit Prepared(const CustomFieldFilter* f) : filter(f) {
    // Null for the other filter types, which apply then forwards to CustomFieldFilter::apply.
    date = std::get_if<DateRangeFilter>(&f->root);
    if (date) {
      start = start_of(*date);
      end = end_of(*date);
    }
  }

  bool apply(const json::value& item) const {
    return date ? in_date_range(*date, item, start, end) : filter->apply(item);
  }
};

using Filters = std::vector<Prepared>;

// The filters that share one root path. `path` and `parts` are views of a filter's root text and
// depend on the filter vector just as Prepared does.
struct RootGroup {
  std::string_view path;
  std::vector<std::string_view> parts;
  Filters filters;
};

// Yields at least one part. Adjacent dots give an empty part, so "a..b" splits into "a", "" and
// "b".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

std::vector<RootGroup> _group_root_filters(const std::vector<CustomFieldFilter>& filters) {
  std::vector<RootGroup> groups;
  for (const auto& f : filters) {
    const auto& root = f.root_path();
    // An empty root counts as no root. regular_filters uses the opposite test, so each filter
    // lands in exactly one of the two sets.
    if (!root || root->empty()) continue;
    // Searched anew for each filter, because emplace_back can move the groups and leave an older
    // pointer dangling.
    RootGroup* g = nullptr;
    for (auto& existing : groups)
      if (existing.path == *root) g = &existing;
    if (!g) g = &groups.emplace_back(RootGroup{*root, split_path(*root), {}});
    g->filters.emplace_back(&f);
  }
  return groups;
}

// Stops at the first refusal, so later filters are not asked about that element and cannot raise
// an error for it.
bool passes_all(const json::value& element, const Filters& filters) {
  for (const Prepared& f : filters)
    if (!f.apply(element)) return false;
  return true;
}

// Drops the elements from `kept` on: they go to `retained` when given (released later by the
// caller), else they are destroyed now.
void drop_tail(json::array& array, std::size_t kept, std::vector<json::value>* retained) {
  // Moving the values out leaves empty shells, which resize then cuts off; that puts the cost of
  // freeing large elements in the caller's hands.
  if (retained)
    for (std::size_t i = kept; i < array.size(); ++i) retained->push_back(std::move(array[i]));
  array.resize(kept);
}

// Keeps, in order, the object elements that every filter accepts; the others are dropped.
void _filter_array_elements(json::array& array, const Filters& filters,
                            std::vector<json::value>* retained) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (array[i].is_object() && passes_all(array[i], filters)) {
      // Swapping brings kept elements forward and collects dropped ones behind them. With A
      // refused and B and C kept, [A,B,C] becomes [B,A,C], then [B,C,A], and drop_tail removes A
      // from index 2.
      if (out != i) array[out].swap(array[i]);
      ++out;
    }
  }
  if (out != array.size()) drop_tail(array, out, retained);
}

// Prunes, in place, the arrays that the path names inside `item`.
void _apply_nested_array_filter(json::value& item, const std::vector<std::string_view>& parts,
                                std::size_t first, const Filters& filters,
                                std::vector<json::value>* retained) {
  // Objects are stepped through; an array before the last part is entered element by element. For
  // "orders.lines", each object in "orders" has its own "lines" pruned. A missing or null step, or
  // a path that does not end at an array, changes nothing.
  json::value* current = &item;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (!current->is_object()) return;
    json::object& obj = current->get_object();
    auto it = obj.find(parts[i]);
    if (it == obj.end() || it->value().is_null()) return;
    json::value& next = it->value();
    if (next.is_array()) {
      if (i + 1 == parts.size()) {
        _filter_array_elements(next.get_array(), filters, retained);
      } else {
        for (json::value& element : next.get_array())
          if (element.is_object())
            _apply_nested_array_filter(element, parts, i + 1, filters, retained);
      }
      // The recursion has already handled the rest of the path for the elements, so the walk must
      // not go on from the array itself.
      return;
    }
    current = &next;
  }
}

// Keeps the caller's order, which matters because filter_pass ranks errors by a filter's index in
// this list.
Filters regular_filters(const std::vector<CustomFieldFilter>& filters) {
  Filters out;
  for (const auto& f : filters)
    if (!f.root_path() || f.root_path()->empty()) out.emplace_back(&f);
  return out;
}

// One pass over the elements: each is checked, root-pruned and judged by the regular filters
// while it is in cache. The outcome, errors included, is that of pruning every element first
// and then applying the regular filters one after the other: a root filter's error wins; of
// the regular filters' errors the one of the earliest filter, then of the earliest element,
// is raised.
std::optional<json::value> filter_pass(json::value&& items,
                                       const std::vector<CustomFieldFilter>& custom_fields_filter,
                                       std::vector<json::value>* retained,
                                       const ElementCheck& check, const KeptElement& kept_element) {
  // With no filters, or with a scalar in the next line, the input goes back as it is and neither
  // `check` nor `kept_element` is called.
  if (custom_fields_filter.empty()) return std::move(items);
  if (!items.is_array() && !items.is_object()) return std::move(items);
  auto groups = _group_root_filters(custom_fields_filter);
  auto prune = [&](json::value& element) {
    for (const auto& g : groups)
      _apply_nested_array_filter(element, g.parts, 0, g.filters, retained);
  };
  // A single object is checked and pruned, but filters without a root path are not applied to it.
  if (items.is_object()) {
    if (check && !check(items)) return std::nullopt;
    prune(items);
    if (kept_element) kept_element(items);
    return std::move(items);
  }
  json::array& array = items.get_array();
  const Filters regular = regular_filters(custom_fields_filter);
  const std::size_t n = array.size();
  // Regular filtering is off when an element is not an object; the first filter is still
  // asked about the objects before it.
  std::size_t first_non_object = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!array[i].is_object()) {
      first_non_object = i;
      break;
    }
  }
  // When this is false no element leaves the outer array, though root filters still prune inside
  // its objects.
  const bool filtering = !regular.empty() && first_non_object == n;
  std::vector<char> keep(filtering ? n : 0, 0);
  std::size_t kept = 0;
  // Starts past the last index so that the inner loop below is not limited until some filter
  // fails.
  std::size_t error_filter = regular.size();  // filter index of the pending error
  std::exception_ptr error;
  for (std::size_t i = 0; i < n; ++i) {
    json::value& element = array[i];
    // Runs for every element, even after a filter error is pending. Since that error is raised
    // only after the loop, a refused check returns nullopt in its place.
    if (check && !check(element)) return std::nullopt;
    if (!element.is_object()) {
      if (kept_element && !filtering) kept_element(element);
      continue;
    }
    // Must come before the regular filters, which have to see the pruned element. An exception
    // from here leaves at once and so takes precedence over a pending regular error.
    prune(element);
    if (!filtering) {
      if (kept_element) kept_element(element);
      if (regular.empty()) continue;
      // The filter is called for its possible error alone and its answer is ignored. For [object,
      // 5, object] it is asked about the first element only.
      if (i < first_non_object && !error) {
        try {
          regular[0].apply(element);
        } catch (...) {
          error = std::current_exception();
          error_filter = 0;
        }
      }
      continue;
    }
    bool passes = true;
    // After filter k has failed, only the filters before k can produce an error that ranks higher.
    // If filter 1 fails on element 0, element 1 is put to filter 0 alone; should that fail too, it
    // replaces the pending error and no filter is asked again.
    for (std::size_t j = 0; j < regular.size() && j < error_filter; ++j) {
      try {
        if (!regular[j].apply(element)) {
          passes = false;
          break;
        }
      } catch (...) {
        error = std::current_exception();
        error_filter = j;
        passes = false;
        break;
      }
    }
    // Once an error is pending the result will not be returned, so nothing more is marked.
    // `kept_element` may already have been called for earlier elements by then.
    if (passes && !error) {
      keep[i] = 1;
      ++kept;
      if (kept_element) kept_element(element);
    }
  }
  // Pruning works in place, so after an exception the caller's value may already be partly
  // changed.
  if (error) std::rethrow_exception(error);
  if (filtering && kept != n) {
    std::size_t out = 0;
    // `keep` is indexed by original position. That stays valid during the swaps, because they
    // touch only positions up to `i`, after its flag has been read.
    for (std::size_t i = 0; i < n; ++i) {
      if (keep[i]) {
        if (out != i) array[out].swap(array[i]);
        ++out;
      }
    }
    drop_tail(array, out, retained);
  }
  return std::move(items);
}

}  // namespace

json::value filter_items_by_custom_fields(
    json::value&& items, const std::vector<CustomFieldFilter>& custom_fields_filter,
    std::vector<json::value>* retained) {
  // The dereference relies on the empty `check`: filter_pass returns nullopt only when a check
  // refuses something.
  return *filter_pass(std::move(items), custom_fields_filter, retained, nullptr, nullptr);
}

// Returns nullopt as soon as `check` refuses the object or an element. `kept` is called in order
// and sees each accepted element after pruning but before the array is compacted, so an address
// taken there may later hold another element.
std::optional<json::value> filter_items_checked(
    json::value&& items, const std::vector<CustomFieldFilter>& custom_fields_filter,
    std::vector<json::value>* retained, const ElementCheck& check, const KeptElement& kept) {
  return filter_pass(std::move(items), custom_fields_filter, retained, check, kept);
}

json::value filter_items_by_custom_fields(
    json::value&& items,
    const std::optional<std::vector<CustomFieldFilter>>& custom_fields_filter) {
  // An unset list of filters behaves like an empty one.
  if (!custom_fields_filter) return std::move(items);
  return filter_items_by_custom_fields(std::move(items), *custom_fields_filter);
}

json::value filter_items_by_custom_fields(
    const json::value& items,
    const std::optional<std::vector<CustomFieldFilter>>& custom_fields_filter) {
  // These are the inputs that filter_pass would hand back unchanged. Everything else is copied
  // first, because the filtering edits its argument and `items` must stay as it was.
  if (!custom_fields_filter || custom_fields_filter->empty() ||
      (!items.is_array() && !items.is_object()))
    return items;
  return filter_items_by_custom_fields(json::value(items), *custom_fields_filter);
}

}  // namespace kivo::common::filter
