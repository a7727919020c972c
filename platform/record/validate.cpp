/*
 * Checks JSON values against type descriptors and builds normalised copies, gathering failures as
 * structured error objects. The public functions set up an Engine over a Context and an error
 * array; Engine::run picks a handler by kind, and container and record handlers call run again for
 * their parts while `loc` tracks the path. A failing handler reports an error and returns a
 * placeholder, so success is read from the error array, not from the value. The Context carries
 * options, storage and the native objects that JSON handles refer to, so a handle resolves just in
 * the context that made it.
 */
#include "platform/record/validate.h"

#include "platform/codec/codec.h"
#include "platform/json_text/writer.h"
#include "platform/record/bind.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

namespace kivo::record {

namespace {

// Marks a JSON object as a handle to a native object held by a Context: `attach` writes this
// member and `attached` looks for it.
constexpr std::string_view ATTACHED_KEY = "$kivo_attached";
// Limits nesting while JSON text is parsed. Validation has a separate limit, the context's
// max_depth, which also counts type layers that the text does not show.
constexpr std::size_t MAX_PARSE_DEPTH = 256;
// Records with more fields keep the object form in slot form (the mask is one integer).
constexpr std::size_t MAX_SLOT_FIELDS = 63;

// Counts code points; false for invalid UTF-8 (overlongs, surrogates, > U+10FFFF).
bool utf8_length(std::string_view s, std::size_t& count) {
  // Example: "naïve" is six bytes and yields a count of 5, because the two-byte "ï" adds one. When
  // the result is false, `count` holds just what was counted before the bad byte.
  count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    std::uint64_t word;
    // The size test has to come first, since memcpy reads eight bytes. The mask picks the top bit
    // of each byte, which is clear in ASCII, so a zero result means eight characters at once.
    // memcpy also avoids reading through a misaligned pointer.
    if (s.size() - i >= 8 &&
        (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      count += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      const std::size_t n = json_text::decode_utf8(s, i).second;
      // This branch starts at a byte of 0x80 or more, which cannot be a whole character in UTF-8,
      // so a reported length of 1 is taken to mean invalid input.
      if (n == 1) return false;
      i += n;
    }
    ++count;
  }
  return true;
}

// Gives signed, unsigned and floating values one type for comparison. Where long double has a
// 64-bit mantissa, 64-bit integers keep their exact value, which a double would round above 2^53.
// A value that is not a number counts as 0.
long double as_long_double(const json::value& v) {
  if (v.is_int64()) return static_cast<long double>(v.get_int64());
  if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
  if (v.is_double()) return static_cast<long double>(v.get_double());
  return 0;
}

// Formats a bound for an error message so that a floating bound stays recognisable: the double 3
// gives "3.0", 0.5 gives "0.5", and the integer 3 gives "3".
std::string number_text(const json::value& v) {
  if (v.is_double()) {
    double d = v.get_double();
    // Below 1e15 a whole double converts to long long without loss. Larger, fractional and
    // non-finite values go to std::to_chars below.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<long long>(d)) + ".0";
    }
    char buf[64];
    // With no format given, to_chars writes the shortest text that reads back as the same double.
    // That is far shorter than the buffer, so its error code needs no test.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
  }
  return json::serialize(v);
}

// Strings get single quotes for messages, with no escaping of quotes inside them; other values
// appear as JSON text.
std::string quoted(const json::value& v) {
  if (v.is_string()) return "'" + std::string(v.get_string()) + "'";
  return json::serialize(v);
}

// "'a'", "'a' or 'b'", "'a', 'b' or 'c'"
std::string expected_list(const json::array& values) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator goes in front of each item but the first, and the last item gets " or ". With
    // two values the second is also the last, so no comma appears; an empty array gives an empty
    // string.
    if (i > 0) s += (i + 1 == values.size()) ? " or " : ", ";
    s += quoted(values[i]);
  }
  return s;
}

// Without the bytes std::isspace takes for white space at either end.
std::string_view trim(std::string_view s) { return codec::trim(s, " \t\n\v\f\r"); }

}  // namespace

// Compiles the pattern on first use and keeps it in the descriptor, which owns the returned regex.
// The constraint must have a pattern, because it is dereferenced without a test. The result is
// null for an invalid pattern, and the caller casts it back to boost::regex.
const void* compiled_pattern(const TypeDesc& t) {
  // call_once lets threads share one descriptor. The regex_error is caught inside the callable so
  // that the flag counts as done; an exception that escaped would make the next call compile
  // again.
  std::call_once(t.regex_once_, [&t] {
    try {
      t.regex_ =
          std::make_shared<const boost::regex>(*t.constraints().pattern, boost::regex::ECMAScript);
    } catch (const boost::regex_error&) {
      t.regex_ = nullptr;  // an invalid pattern matches nothing
    }
  });
  return t.regex_.get();
}

// ---- Context ----------------------------------------------------------------

// Unpredictable and different per context: a random seed drawn once per process, stepped and
// mixed (splitmix64) for each context. Never 0, which means "none yet".
static std::int64_t next_nonce() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so all contexts in the process share this seed.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // The atomic counter hands each caller its own step, so contexts created at the same time on
  // different threads do not start from the same state.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // Forcing the lowest bit on is what rules out 0.
  return static_cast<std::int64_t>(z | 1);
}

// Moves a native object into the context and returns a JSON handle for it, so that it can travel
// through values that hold JSON. The second object attached gives {"$kivo_attached": 1, "nonce":
// N}, where N is this context's nonce.
json::value Context::attach(std::any object) {
  // Drawn with the first attachment, so a context that holds no objects keeps 0 and `attached` can
  // turn every value away at once.
  if (nonce_ == 0) nonce_ = next_nonce();
  objects_.push_back(std::move(object));
  json::object o(storage_);
  o.reserve(2);
  o.emplace(ATTACHED_KEY, static_cast<std::int64_t>(objects_.size() - 1));
  o.emplace("nonce", nonce_);
  return o;
}

const std::any* Context::attached(const json::value& v) const {
  return const_cast<Context*>(this)->attached(v);
}

// Resolves a handle, or returns null for any value that is not one of this context's handles. The
// object must have exactly the two members, both signed integers, with the matching nonce and an
// index in range. Ordinary input that happens to use the same key therefore stays ordinary input.
// The pointer refers to the context's own storage and must not outlive it.
std::any* Context::attached(const json::value& v) {
  if (!v.is_object() || nonce_ == 0) return nullptr;
  const auto& o = v.get_object();
  if (o.size() != 2) return nullptr;
  const auto* idx = o.if_contains(ATTACHED_KEY);
  const auto* nonce = o.if_contains("nonce");
  if (!idx || !nonce || !idx->is_int64() || !nonce->is_int64() || nonce->get_int64() != nonce_)
    return nullptr;
  auto i = idx->get_int64();
  if (i < 0 || static_cast<std::size_t>(i) >= objects_.size()) return nullptr;
  return &objects_[static_cast<std::size_t>(i)];
}

bool FieldsSet::contains(std::string_view name) const {
  return std::ranges::find(names_, name) != names_.end();
}

// ---- Engine -----------------------------------------------------------------

namespace {

// Holds the state of one validation. Null is a valid result for some types, so handlers signal
// failure by adding to `errors_`; code that must know whether a step worked compares the array's
// size before and after it. `loc` has to be popped after each pushed step, or later errors would
// carry a wrong path.
class Engine {
 public:
  Engine(Context& ctx, json::array& errors) : ctx_(ctx), errors_(errors), sp_(ctx.storage()) {}

  json::value run(const TypeDesc& t, const json::value& in);
  // The normalised record: an object, or in slot form (see detail::validate_slots) the mask of
  // its given fields, then their values in field order.
  json::value record(const RecordType& r, const json::value& in, FieldsSet* fs, bool fill_defaults);
  // Records without record-level after-validators come out in slot form (outside unions).
  bool slots = false;

  // One step of the path to the value under validation: a member name or a list index. Names
  // point into the type descriptors or the input, which outlive the step; the path becomes
  // JSON only when an error is reported.
  struct LocPart {
    std::string_view key;
    std::int64_t index = 0;
    bool is_index = false;
    LocPart(std::string_view k) : key(k) {}  // NOLINT: implicit on purpose
    LocPart(std::int64_t i) : index(i), is_index(true) {}
    json::value to_json() const {
      return is_index ? json::value(index) : json::value(json::string(key));
    }
  };
  std::vector<LocPart> loc;

 private:
  // Appends one error with type, loc, msg and input, plus ctx when there is something to put in
  // it. The path is copied out of `loc` here, so later pushes and pops do not change an error
  // already reported.
  void error(std::string_view type, std::string msg, const json::value& input,
             json::object ectx = {}) {
    json::object e;
    e.reserve(5);
    e["type"] = type;
    json::array l;
    l.reserve(loc.size());
    for (const auto& p : loc) l.push_back(p.to_json());
    e["loc"] = std::move(l);
    e["msg"] = std::move(msg);
    e["input"] = input;
    if (!ectx.empty()) e["ctx"] = std::move(ectx);
    errors_.push_back(std::move(e));
  }
  // User validators refuse a value by throwing std::invalid_argument, and the callers catch just
  // that type. A validator that throws "too short" gives the message "Value error, too short";
  // exceptions of unrelated types pass through to the caller.
  void value_error(const std::exception& ex, const json::value& input) {
    error("value_error", std::string("Value error, ") + ex.what(), input,
          json::object{{"error", ex.what()}});
  }
  void not_one_of(std::string_view type, const json::array& values, const json::value& input) {
    const std::string expected = expected_list(values);
    error(type, "Input should be " + expected, input, json::object{{"expected", expected}});
  }
  // `in` after the record's before-validators (then held in `tmp`); null when one refused it.
  const json::value* before_record(const RecordType& r, const json::value& in, json::value& tmp) {
    // With no validators the input is used in place and nothing is copied. Otherwise the result
    // points into `tmp`, so the caller's `tmp` must live as long as the returned pointer is used.
    if (r.before.empty()) return &in;
    tmp = in;
    try {
      for (const auto& v : r.before) v(tmp);
    } catch (const std::invalid_argument& e) {
      // Reports the value as it came in, not the copy that earlier validators may have changed.
      value_error(e, in);
      return nullptr;
    }
    return &tmp;
  }

  json::value text(const TypeDesc& t, const json::value& in);
  json::value integer(const TypeDesc& t, const json::value& in);
  json::value number(const TypeDesc& t, const json::value& in);
  json::value boolean(const json::value& in);
  json::value list(const TypeDesc& t, const json::value& in);
  json::value mapping(const TypeDesc& t, const json::value& in);
  json::value union_(const TypeDesc& t, const json::value& in);
  json::value tagged(const TypeDesc& t, const json::value& in);
  json::value opaque(const TypeDesc& t, const json::value& in);
  bool bounds(const TypeDesc& t, const json::value& out);
  bool lengths(const Constraints& c, std::size_t n, const json::value& in, std::string_view what);
  bool enum_values(const Constraints& c, const json::value& out, const json::value& in);

  Context& ctx_;
  json::array& errors_;
  json::storage_ptr sp_;  // where normalised values are built
  // Nesting level of run calls. Optional wrappers and the root type of a record each use a level
  // too, though they add nothing to the path.
  std::size_t depth_ = 0;
};

// Takes the level back on every way out of run, including exceptions.
struct DepthGuard {
  std::size_t& d;
  explicit DepthGuard(std::size_t& depth) : d(depth) { ++d; }
  ~DepthGuard() { --d; }
};

json::value Engine::run(const TypeDesc& t, const json::value& in) {
  DepthGuard guard(depth_);
  // The outermost call is at depth 1. With max_depth 3, a list of lists of lists of integers still
  // opens its three lists, but each integer sits at depth 4 and is refused. The error carries null
  // as its input in place of the value.
  if (depth_ > ctx_.options().max_depth) {
    error("recursion_loop", "Recursion error - cyclic reference detected", nullptr);
    return nullptr;
  }
  switch (t.kind()) {
    case Kind::any: {
      // Copies into the validation's storage. The result of the enum check can be ignored because
      // a mismatch has already added its error.
      json::value out(in, sp_);
      enum_values(t.constraints(), out, in);
      return out;
    }
    case Kind::null:
      if (!in.is_null()) error("none_required", "Input should be None", in);
      return nullptr;
    case Kind::text:
      return text(t, in);
    case Kind::integer:
      return integer(t, in);
    case Kind::number:
      return number(t, in);
    case Kind::boolean:
      return boolean(in);
    case Kind::bytes: {
      if (!in.is_string()) {
        error("bytes_type", "Input should be a valid bytes", in);
        return nullptr;
      }
      // A JSON string stands in for bytes, so the length is its size in bytes, and no UTF-8 check
      // is made here, unlike for text.
      lengths(t.constraints(), in.get_string().size(), in, "Data");
      return json::value(in, sp_);
    }
    case Kind::list:
      return list(t, in);
    case Kind::mapping:
      return mapping(t, in);
    case Kind::optional:
      if (in.is_null()) return nullptr;
      return run(*t.members()[0], in);
    case Kind::union_:
      return t.discriminator().empty() ? union_(t, in) : tagged(t, in);
    case Kind::literal:
    case Kind::enumeration: {
      const bool literal = t.kind() == Kind::literal;
      const auto& values = literal ? t.literals() : t.enumeration()->values;
      // Boost.JSON finds a signed and an unsigned integer equal when their values match, so the
      // kind is compared as well and a literal accepts just the kind it was declared with.
      for (const auto& v : values)
        if (v == in && v.kind() == in.kind()) return json::value(in, sp_);
      not_one_of(literal ? "literal_error" : "enum", values, in);
      return nullptr;
    }
    case Kind::record: {
      RecordTypePtr r = t.record();
      // A reference that cannot be resolved is a mistake in the type definitions, not in the
      // input, so it is thrown and does not become a validation error.
      if (!r) throw std::logic_error("record type reference that resolves to nothing");
      // A record with a root type takes the shape of that type: the input is checked as the root
      // value directly, after the record's before-validators, and no path step is added.
      if (r->root) {
        json::value tmp;
        const json::value* src = before_record(*r, in, tmp);
        return src ? run(*r->root, *src) : nullptr;
      }
      return record(*r, in, nullptr, ctx_.options().fill_defaults);
    }
    case Kind::input_file:
    case Kind::opaque:
      return opaque(t, in);
  }
  return nullptr;
}

// Looks up the normalised value but reports the original. With text coercion on, the input "5" for
// an integer is looked up as 5, and if that is not listed the error still shows "5".
bool Engine::enum_values(const Constraints& c, const json::value& out, const json::value& in) {
  if (!c.enum_values) return true;
  if (std::ranges::find(*c.enum_values, out) != c.enum_values->end()) return true;
  not_one_of("enum", *c.enum_values, in);
  return false;
}

// Checks a size against both limits, which are inclusive. `what` also selects the wording and the
// error type: two characters against a minimum of 3 give "string_too_short" and "String should
// have at least 3 characters", while two items against a maximum of 1 give "too_long" and "List
// should have at most 1 item after validation, not 2".
bool Engine::lengths(const Constraints& c, std::size_t n, const json::value& in,
                     std::string_view what) {
  if (!c.min_length && !c.max_length) return true;
  bool is_text = what == "String" || what == "Data";
  auto plural = [&](std::size_t k) {
    if (is_text)
      return std::string(k == 1 ? (what == "Data" ? " byte" : " character")
                                : (what == "Data" ? " bytes" : " characters"));
    return std::string(k == 1 ? " item" : " items");
  };
  // `key` names the bound `n` misses, `side` says which ("short", "long").
  const auto refuse = [&](const char* key, std::size_t bound, const char* words,
                          std::string_view side) {
    json::object e{{key, bound}};
    std::string msg =
        std::string(what) + " should have " + words + std::to_string(bound) + plural(bound);
    if (!is_text) {
      e["actual_length"] = n;
      msg += " after validation, not " + std::to_string(n);
    }
    error((what == "String" ? "string_too_"
           : what == "Data" ? "bytes_too_"
                            : "too_") +
              std::string(side),
          msg, in, std::move(e));
    return false;
  };
  if (c.min_length && n < *c.min_length)
    return refuse("min_length", *c.min_length, "at least ", "short");
  if (c.max_length && n > *c.max_length)
    return refuse("max_length", *c.max_length, "at most ", "long");
  return true;
}

// The checks run from cheap to costly and stop at the first failure. The UTF-8 check comes first
// because it also produces the code point count that the length limits use.
json::value Engine::text(const TypeDesc& t, const json::value& in) {
  if (!in.is_string()) {
    error("string_type", "Input should be a valid string", in);
    return nullptr;
  }
  const auto& s = in.get_string();
  std::size_t n = 0;
  if (!utf8_length(s, n)) {
    error("string_unicode",
          "Input should be a valid string, unable to parse raw data as a unicode string", in);
    return nullptr;
  }
  const Constraints& c = t.constraints();
  if (!lengths(c, n, in, "String")) return nullptr;
  if (c.pattern) {
    const auto* re = static_cast<const boost::regex*>(compiled_pattern(t));
    bool ok = false;
    if (re) {
      try {
        // Searches for a match anywhere in the string, so the pattern "b+" accepts "abc". A
        // pattern that must cover the whole string needs its own anchors.
        ok = boost::regex_search(s.begin(), s.end(), *re);
      } catch (const std::runtime_error&) {
        ok = false;  // too complex to match: refused, not a crash
      }
    }
    if (!ok) {
      error("string_pattern_mismatch", "String should match pattern '" + *c.pattern + "'", in,
            json::object{{"pattern", *c.pattern}});
      return nullptr;
    }
  }
  if (!enum_values(c, in, in)) return nullptr;
  return json::value(in, sp_);
}

// Checks the normalised number against the numeric limits and reports the first one it breaks. The
// error shows the normalised value, so text "7" that was coerced appears as the number 7.
bool Engine::bounds(const TypeDesc& t, const json::value& out) {
  const Constraints& c = t.constraints();
  if (!c.gt && !c.ge && !c.lt && !c.le && !c.multiple_of) return true;
  long double x = as_long_double(out);
  auto fail = [&](const char* type, const char* key, const char* words, const json::value& bound) {
    error(type, std::string("Input should be ") + words + number_text(bound), out,
          json::object{{key, bound}});
    return false;
  };
  if (c.gt && !(x > as_long_double(*c.gt)))
    return fail("greater_than", "gt", "greater than ", *c.gt);
  if (c.ge && !(x >= as_long_double(*c.ge)))
    return fail("greater_than_equal", "ge", "greater than or equal to ", *c.ge);
  if (c.lt && !(x < as_long_double(*c.lt))) return fail("less_than", "lt", "less than ", *c.lt);
  if (c.le && !(x <= as_long_double(*c.le)))
    return fail("less_than_equal", "le", "less than or equal to ", *c.le);
  if (c.multiple_of) {
    long double m = as_long_double(*c.multiple_of);
    // A divisor of 0 is skipped, which avoids dividing by it.
    if (m != 0) {
      long double q = x / m;
      // Many decimal fractions have no exact binary form, so the quotient may miss a whole number
      // slightly. 0.3 with a step of 0.1 gives almost exactly 3 and passes; 0.35 gives about 3.5,
      // which is 0.5 away from a whole number, and is refused.
      if (std::fabs(q - std::round(q)) > 1e-9L)
        return fail("multiple_of", "multiple_of", "a multiple of ", *c.multiple_of);
    }
  }
  return true;
}

// Accepts signed integers, whole doubles in range and, with text coercion on, strings. The result
// is a signed 64-bit value in every accepted case: 3, 3.0 and " 3 " all give 3.
json::value Engine::integer(const TypeDesc& t, const json::value& in) {
  json::value out;
  if (in.is_int64()) {
    out = in;
  } else if (in.is_uint64()) {
    // Boost.JSON's parser uses the unsigned kind for integers above the signed maximum, so this
    // kind is refused without looking at the value.
    error("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size",
          in);
    return nullptr;
  } else if (in.is_double()) {
    double d = in.get_double();
    if (!std::isfinite(d)) {
      error("finite_number", "Input should be a finite number", in);
      return nullptr;
    }
    if (d != std::floor(d)) {
      error("int_from_float",
            "Input should be a valid integer, got a number with a fractional part", in);
      return nullptr;
    }
    // The limits are -2^63 and 2^63 as doubles. The upper one is excluded because the largest
    // signed value is 2^63 - 1, and casting a double outside the range is undefined, so this test
    // must stay ahead of the cast.
    if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      error("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size",
            in);
      return nullptr;
    }
    out = static_cast<std::int64_t>(d);
  } else if (in.is_string() && ctx_.options().coerce_text) {
    std::string_view s = trim(in.get_string());
    std::int64_t v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer shows whether the
    // whole text was a number. "42x" parses as 42 but ends at "x" and is refused, as is "4.0".
    // Digits beyond the 64-bit range get the size error instead.
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      if (res.ec == std::errc::result_out_of_range)
        error("int_parsing_size",
              "Unable to parse input string as an integer, exceeded maximum size", in);
      else
        error("int_parsing",
              "Input should be a valid integer, unable to parse string as an integer", in);
      return nullptr;
    }
    out = v;
  } else {
    error("int_type", "Input should be a valid integer", in);
    return nullptr;
  }
  if (!bounds(t, out)) return nullptr;
  if (!enum_values(t.constraints(), out, in)) return nullptr;
  return out;
}

// The result is a double whatever the input was: the integer 3 becomes 3.0, and integers beyond
// 2^53 may be rounded.
json::value Engine::number(const TypeDesc& t, const json::value& in) {
  double d;
  if (in.is_int64())
    d = static_cast<double>(in.get_int64());
  else if (in.is_uint64())
    d = static_cast<double>(in.get_uint64());
  else if (in.is_double())
    d = in.get_double();
  else if (in.is_string() && ctx_.options().coerce_text) {
    std::string_view s = trim(in.get_string());
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      error("float_parsing", "Input should be a valid number, unable to parse string as a number",
            in);
      return nullptr;
    }
  } else {
    error("float_type", "Input should be a valid number", in);
    return nullptr;
  }
  // Needed for text too, because from_chars accepts "inf" and "nan" as doubles. Text such as
  // "1e999" has already failed above with a range error.
  if (!std::isfinite(d)) {
    error("finite_number", "Input should be a finite number", in);
    return nullptr;
  }
  json::value out = d;
  if (!bounds(t, out)) return nullptr;
  if (!enum_values(t.constraints(), out, in)) return nullptr;
  return out;
}

// Text is trimmed and compared without regard to case, so " Yes " gives true and "2" gives a
// parsing error. The JSON numbers 1 and 0 are refused, although the texts "1" and "0" are
// accepted.
json::value Engine::boolean(const json::value& in) {
  if (in.is_bool()) return in;
  if (in.is_string() && ctx_.options().coerce_text) {
    std::string s = codec::ascii_lower(trim(in.get_string()));
    if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
    if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return false;
    error("bool_parsing", "Input should be a valid boolean, unable to interpret input", in);
    return nullptr;
  }
  error("bool_type", "Input should be a valid boolean", in);
  return nullptr;
}

json::value Engine::list(const TypeDesc& t, const json::value& in) {
  if (!in.is_array()) {
    error("list_type", "Input should be a valid list", in);
    return nullptr;
  }
  const auto& a = in.get_array();
  const TypeDesc& item = *t.members()[0];
  json::array out(sp_);
  out.reserve(a.size());
  // The array may already hold errors from elsewhere in the input, so the size is remembered here
  // to tell whether any item of this list failed.
  std::size_t before = errors_.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    loc.emplace_back(static_cast<std::int64_t>(i));
    // Goes on after a bad item so that one pass reports the errors of all items. The placeholder
    // it leaves is discarded with the list.
    out.push_back(run(item, a[i]));
    loc.pop_back();
  }
  // Comes before the length check, so a list with bad items reports those and not its length as
  // well.
  if (errors_.size() != before) return nullptr;
  if (!lengths(t.constraints(), out.size(), in, "List")) return nullptr;
  return out;
}

json::value Engine::mapping(const TypeDesc& t, const json::value& in) {
  if (!in.is_object()) {
    error("dict_type", "Input should be a valid dictionary", in);
    return nullptr;
  }
  const auto& o = in.get_object();
  const TypeDesc& value = *t.members()[0];
  // Values without a type or constraints need no visit one by one, so after the length check the
  // object is copied whole.
  if (value.kind() == Kind::any && value.constraints().empty()) {
    if (!lengths(t.constraints(), o.size(), in, "Dictionary")) return nullptr;
    return json::value(in, sp_);
  }
  json::object out(sp_);
  out.reserve(o.size());
  std::size_t before = errors_.size();
  for (const auto& kv : o) {
    // The path step is a view of the input's key, which stays in place for the whole loop.
    loc.emplace_back(kv.key());
    out[kv.key()] = run(value, kv.value());
    loc.pop_back();
  }
  if (errors_.size() != before) return nullptr;
  if (!lengths(t.constraints(), out.size(), in, "Dictionary")) return nullptr;
  return out;
}

// The order of alternatives matters. With text coercion on, the input "5" for integer or text
// gives the integer 5, while text or integer keeps the string.
json::value Engine::union_(const TypeDesc& t, const json::value& in) {
  // Left to right: the first alternative that accepts the input wins; when none
  // does, the errors of every alternative are reported under its name.
  json::array all;
  for (const auto& alt : t.members()) {
    json::array errs;
    // Each alternative gets its own engine and error array, so a failed try leaves nothing in the
    // real error array when a later one succeeds. The new engine keeps `slots` false, so records
    // inside come out as objects.
    Engine sub(ctx_, errs);
    // Carries the level on, so that types that recurse through a union still reach the depth
    // limit.
    sub.depth_ = depth_;
    json::value out = sub.run(*alt, in);
    if (errs.empty()) return out;
    for (auto& e : errs) all.push_back(std::move(e));
    // Prefix each error of this alternative with the alternative's name.
    std::size_t n = errs.size();
    for (std::size_t k = all.size() - n; k < all.size(); ++k) {
      auto& eo = all[k].as_object();
      // The sub-engine starts with an empty path, so its errors are relative to this value. If the
      // union sits at ["items", 2] and alternative A reports ["x"], the final path is ["items", 2,
      // "A", "x"].
      json::array l;
      for (const auto& p : loc) l.push_back(p.to_json());
      l.push_back(json::string(alt->simple_name()));
      for (const auto& p : eo["loc"].as_array()) l.push_back(p);
      eo["loc"] = std::move(l);
    }
  }
  for (auto& e : all) errors_.push_back(std::move(e));
  return nullptr;
}

// Lets a member of the input choose the alternative. No other alternative is tried, so the errors
// are those of the chosen one and not of the whole union.
json::value Engine::tagged(const TypeDesc& t, const json::value& in) {
  const std::string& key = t.discriminator();
  json::object c{{"discriminator", "'" + key + "'"}};
  if (!in.is_object()) {
    error("model_attributes_type",
          "Input should be a valid dictionary or object to extract fields from", in);
    return nullptr;
  }
  const auto* tag = in.get_object().if_contains(key);
  if (!tag) {
    error("union_tag_not_found", "Unable to extract tag using discriminator '" + key + "'", in,
          std::move(c));
    return nullptr;
  }
  std::string tag_text = tag->is_string() ? std::string(tag->get_string()) : json::serialize(*tag);
  // Only string tags are looked up. A tag of another kind, such as the number 5, takes the same
  // route as an unknown tag and is shown as its JSON text "5".
  int index = tag->is_string() ? t.alternative_for_tag(tag_text) : -1;
  if (index < 0) {
    std::string expected;
    const auto& tags = t.tags();
    for (const auto& group : tags)
      for (const auto& s : group) expected += (expected.empty() ? "'" : ", '") + s + "'";
    c["tag"] = tag_text;
    c["expected_tags"] = expected;
    error("union_tag_invalid",
          "Input tag '" + tag_text + "' found using '" + key +
              "' does not match any of the expected tags: " + expected,
          in, std::move(c));
    return nullptr;
  }
  // The path step is a view of the local `tag_text`, so it has to be popped before this function
  // returns.
  loc.emplace_back(tag_text);
  const bool saved_slots = slots;
  slots = false;  // the binding finds the alternative by the tag member
  json::value out = run(*t.members()[static_cast<std::size_t>(index)], in);
  // Put back for the members that follow, which may still come out in slot form.
  slots = saved_slots;
  loc.pop_back();
  return out;
}

// Handles native types in one of two ways. With a validate callback, the callback sees the input
// and the attached object, or null, and what it returns is stored in the context behind a new
// handle. Without one, the input must already be a handle from this context.
json::value Engine::opaque(const TypeDesc& t, const json::value& in) {
  const OpaqueTypePtr& o = t.opaque();
  std::any* attached = ctx_.attached(in);
  std::string name = o && !o->name.empty() ? o->name : t.simple_name();
  auto refuse = [&] {
    // The error shows "<object>" in place of a handle, so the index and nonce stay out of
    // messages.
    error("is_instance_of", "Input should be an instance of " + name,
          attached ? json::value("<object>") : in, json::object{{"class", name}});
    return json::value(nullptr);
  };
  if (o && o->validate) {
    try {
      std::any result = o->validate(in, attached);
      // An empty result is how the callback refuses a value without a message of its own; throwing
      // std::invalid_argument supplies one.
      if (!result.has_value()) return refuse();
      return ctx_.attach(std::move(result));
    } catch (const std::invalid_argument& e) {
      value_error(e, in);
      return nullptr;
    }
  }
  if (!attached) return refuse();
  // The exact dynamic type is compared when the descriptor names one; a handle to any type passes
  // otherwise.
  if (o && o->cpp_type && std::type_index(attached->type()) != *o->cpp_type) return refuse();
  return in;
}

// Runs a record in a fixed order: record before-validators, then each field in declared order,
// then record after-validators if no field failed. Input members that match no field are left out
// of the result without an error. `fs`, when given, receives the names of the fields present in
// the input, but not those filled from defaults.
json::value Engine::record(const RecordType& r, const json::value& in, FieldsSet* fs,
                           bool fill_defaults) {
  json::value tmp;
  const json::value* src = before_record(r, in, tmp);
  if (!src) return json::object();
  if (!src->is_object()) {
    error("model_type", "Input should be a valid dictionary or instance of " + r.name, *src,
          json::object{{"class_name", r.name}});
    return json::object();
  }
  const auto& obj = src->get_object();
  // Slots need no member keys: no key copies and no duplicate checks.
  const bool as_slots = slots && r.after.empty() && r.fields.size() <= MAX_SLOT_FIELDS;
  json::object out(sp_);
  json::array slot_values(sp_);
  std::uint64_t given = 0;
  if (as_slots) {
    slot_values.reserve(1 + r.fields.size());
    // Reserves position 0 so that the values follow directly behind the mask.
    slot_values.emplace_back(std::int64_t{0});  // the mask, set at the end
  } else {
    out.reserve(r.fields.size());
  }
  const auto put = [&](std::size_t index, const FieldDesc& f, json::value value) {
    if (as_slots) {
      // With fields a, b and c where b is absent, bits 0 and 2 are set and the array is [5, value
      // of a, value of c]. A reader has to step through the mask to know which field a value
      // belongs to.
      given |= std::uint64_t{1} << index;
      slot_values.push_back(std::move(value));
    } else {
      out.emplace(f.name, std::move(value));
    }
  };
  std::size_t before = errors_.size();
  // Inputs often hold the fields in declared order: try the next member before searching.
  std::size_t next = 0;
  for (std::size_t index = 0; index < r.fields.size(); ++index) {
    const FieldDesc& f = r.fields[index];
    const json::value* v = nullptr;
    const std::string& wire = f.wire_name();
    // Example: with fields a, c, b and an input in the order a, b, c, a is found at once, c needs
    // a search and moves `next` past the end, and b is then searched for. Each lookup is correct
    // whatever the guess was; the guess just saves time.
    if (next < obj.size() && obj.begin()[next].key() == wire) {
      v = &obj.begin()[next].value();
      ++next;
    } else if (auto it = obj.find(wire); it != obj.end()) {
      v = &it->value();
      next = static_cast<std::size_t>(it - obj.begin()) + 1;
    }
    if (!v) {
      if (f.required()) {
        loc.emplace_back(wire);
        // The path names the absent member, while the input shown is the whole record, because
        // there is no value to show.
        error("missing", "Field required", *src);
        loc.pop_back();
      } else if (fill_defaults) {
        // Defaults go in as they are, without running the field's type check or validators.
        put(index, f, f.make_default());
      }
      continue;
    }
    // Uses the field's own name, while the lookup and the error path use its wire name.
    if (fs) fs->add(f.name);
    loc.emplace_back(wire);
    std::size_t field_errors = errors_.size();
    // In the validation's storage: moving a result into another storage copies it whole.
    json::value result = f.before.empty() ? run(*f.type, *v) : json::value(sp_);
    if (!f.before.empty()) {
      // Validators may change their argument, so they get a copy and the errors below can still
      // show the original value.
      json::value raw = *v;
      bool ok = true;
      try {
        for (const auto& b : f.before) b(raw);
      } catch (const std::invalid_argument& e) {
        value_error(e, *v);
        ok = false;
      }
      // Skipped after a refusal, so one bad field does not get a second error for the same value.
      if (ok) result = run(*f.type, raw);
    }
    // After-validators can rely on a value that passed its type check, because any error added for
    // this field since the snapshot keeps them from running.
    if (errors_.size() == field_errors && !f.after.empty()) {
      try {
        for (const auto& a : f.after) a(result);
      } catch (const std::invalid_argument& e) {
        value_error(e, *v);
      }
    }
    loc.pop_back();
    // Failed fields are stored too, which keeps the mask and the values in step. The result as a
    // whole is dropped later because an error is on record.
    put(index, f, std::move(result));
  }
  if (as_slots) {
    // At most 63 fields use slot form, so the highest bit is 62 and the mask fits a signed integer
    // without reaching the sign bit.
    slot_values[0] = static_cast<std::int64_t>(given);
    return slot_values;
  }
  // Record-level validators would otherwise see placeholders in place of failed fields.
  if (errors_.size() != before) return out;
  if (!r.after.empty()) {
    if (!fill_defaults) {
      // Validators see every field; the missing ones are filled from here on.
      for (const auto& f : r.fields)
        if (!out.contains(f.name) && !f.required()) out[f.name] = f.make_default();
    }
    try {
      // The validators change the record in place and each sees the changes of those before it.
      // The first one that throws ends the loop, so this step adds one error at most.
      for (const auto& a : r.after) a(out);
    } catch (const std::invalid_argument& e) {
      value_error(e, *src);
    }
  }
  return out;
}

}  // namespace

// Reports through `errors` and does not throw for invalid input. The array may hold earlier
// entries, which are kept; the returned value has meaning only if none were added.
json::value validate_value_collect(const Type& t, const json::value& input, Context& ctx,
                                   json::array& errors) {
  Engine e(ctx, errors);
  return e.run(*t, input);
}

// Collects every error before throwing, so the caller gets them together in one ValidationError.
json::value validate_value(const Type& t, const json::value& input, Context& ctx,
                           const std::string& title) {
  json::array errors;
  json::value out = validate_value_collect(t, input, ctx, errors);
  if (!errors.empty())
    throw ValidationError(title.empty() ? t->simple_name() : title, std::move(errors));
  return out;
}

namespace {
// A record validated with the context's fill_defaults set to `fill_defaults` for the call.
json::value checked_record(const RecordType& r, const json::value& input, Context& ctx,
                           FieldsSet* fields_set, bool fill_defaults, bool slots) {
  json::array errors;
  Engine e(ctx, errors);
  e.slots = slots;
  // A destructor puts the option back so that the context is unchanged for its owner even when
  // validation throws.
  struct Restore {
    Context& ctx;
    bool saved;
    ~Restore() { ctx.options().fill_defaults = saved; }
  } restore{ctx, ctx.options().fill_defaults};
  // Nested records read this setting from the context in Engine::run, so passing it to the outer
  // record alone would leave them with a different rule.
  ctx.options().fill_defaults = fill_defaults;
  json::value out = e.record(r, input, fields_set, fill_defaults);
  if (!errors.empty()) throw ValidationError(r.name, std::move(errors));
  return out;
}
}  // namespace

// The cast to an object holds because slot form is off here, and Engine::record then returns an
// object on every path.
json::object validate_record(const RecordType& r, const json::value& input, Context& ctx,
                             FieldsSet* fields_set, bool fill_defaults) {
  return std::move(checked_record(r, input, ctx, fields_set, fill_defaults, false).as_object());
}

namespace detail {
// Leaves defaults out at every level, so a clear bit in the mask means the input did not have the
// field.
json::value validate_slots(const RecordType& r, const json::value& input, Context& ctx,
                           FieldsSet* fields_set) {
  return checked_record(r, input, ctx, fields_set, false, true);
}
}  // namespace detail

json::value parse_json_input(std::string_view text, const std::string& title) {
  json::parse_options opts;
  // Has to be set explicitly, as Boost.JSON's own default is a much lower 32 levels.
  opts.max_depth = MAX_PARSE_DEPTH;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) {
    json::array errors;
    // Gives unreadable text the same error shape as a failed field, with an empty path. At most
    // the first 1000 bytes of the text are copied in.
    json::object e{
        {"type", "json_invalid"},
        {"loc", json::array{}},
        {"msg", "Invalid JSON: " + ec.message()},
        {"input", json::string(text.substr(0, std::min<std::size_t>(text.size(), 1000)))},
        {"ctx", json::object{{"error", ec.message()}}}};
    // Invalid UTF-8 cannot go into the error either.
    std::size_t n;
    if (!utf8_length(e["input"].as_string(), n)) e["input"] = "";
    errors.push_back(std::move(e));
    throw ValidationError(title, std::move(errors));
  }
  return v;
}

// ---- Dynamic records and dumps ------------------------------------------------

DynamicRecord::DynamicRecord(RecordTypePtr type, json::object values, FieldsSet fields_set)
    : type_(std::move(type)), values_(std::move(values)), fields_set_(std::move(fields_set)) {}

// The context ends with this call, and attached objects with it. To resolve handles in the result
// afterwards, use the overload that takes a context.
DynamicRecord DynamicRecord::validate(RecordTypePtr type, const json::value& input,
                                      const ValidateOptions& options) {
  Context ctx(options);
  return validate(std::move(type), input, ctx);
}

DynamicRecord DynamicRecord::validate(RecordTypePtr type, const json::value& input, Context& ctx) {
  FieldsSet fs;
  json::object values;
  if (type->root) {
    // The checked value is kept under the key "root", which `dump` expects, and the set of given
    // fields stays empty.
    json::value v = validate_value(type::record(type), input, ctx, type->name);
    values["root"] = std::move(v);
  } else {
    // `values` keeps its default storage when assigned to. Boost.JSON copies the contents if the
    // context uses a different one, so the record does not depend on the context's storage.
    values = validate_record(*type, input, ctx, &fs, true);
  }
  return DynamicRecord(std::move(type), std::move(values), std::move(fs));
}

const json::value* DynamicRecord::get(std::string_view name) const {
  return values_.if_contains(name);
}

// Replaces one field after checking the new value against the field's type. The stored record
// changes only once that check has passed, so a throw leaves it as it was.
void DynamicRecord::set(std::string_view name, const json::value& value) {
  const FieldDesc* f = type_ ? type_->find(name) : nullptr;
  auto fail = [&](const char* type, const char* msg) {
    json::array errors;
    errors.push_back(json::object{
        {"type", type}, {"loc", json::array{json::string(name)}}, {"msg", msg}, {"input", value}});
    throw ValidationError(type_ ? type_->name : "", std::move(errors));
  };
  // `fail` throws every time, so `f` is not null from here on.
  if (!f) fail("no_such_attribute", "Object has no attribute");
  if (f->frozen) fail("frozen_field", "Field is frozen");
  // A new context has default options, so settings used when the record was first validated do not
  // apply, and handles from another context are not recognised.
  Context ctx;
  json::array errors;
  Engine e(ctx, errors);
  // Starts the path at the field, so errors read as they would for a whole record.
  e.loc.emplace_back(f->wire_name());
  json::value v = e.run(*f->type, value);
  if (!errors.empty()) throw ValidationError(type_->name, std::move(errors));
  values_[f->name] = std::move(v);
  if (!fields_set_.contains(f->name)) fields_set_.add(f->name);
}

// Root records are wrapped as {"root": ...} here, whereas dump_value writes a nested one as its
// bare root value.
json::object DynamicRecord::dump(const DumpOptions& options) const {
  if (type_ && type_->root) {
    return json::object{{"root", dump_value(type_->root, values_.at("root"), options)}};
  }
  json::value v = dump_value(type::record(type_), values_, options, &fields_set_);
  return v.is_object() ? v.as_object() : json::object{};
}

// Walks a value by its type and applies the exclusions to the records in it. A value whose shape
// does not fit its type is returned unchanged, not reported. `exclude` and `exclude_unset` apply
// where `top` is given; `exclude_none` and `exclude_defaults` apply to every record reached.
json::value dump_value(const Type& t, const json::value& v, const DumpOptions& options,
                       const FieldsSet* top) {
  switch (t->kind()) {
    case Kind::optional:
      if (v.is_null()) return nullptr;
      return dump_value(t->members()[0], v, options);
    case Kind::list: {
      if (!v.is_array()) return v;
      json::array out;
      for (const auto& e : v.get_array()) out.push_back(dump_value(t->members()[0], e, options));
      return out;
    }
    case Kind::mapping: {
      if (!v.is_object() || t->members()[0]->kind() == Kind::any) return v;
      json::object out;
      for (const auto& kv : v.get_object())
        out[kv.key()] = dump_value(t->members()[0], kv.value(), options);
      return out;
    }
    case Kind::union_: {
      if (!v.is_object()) return v;
      std::size_t index;
      try {
        Context ctx;
        // The value does not say which alternative it came from, so it is found again by tag or by
        // validating. If none fits, the value goes out as it is.
        index = detail::union_alternative(t, v, ctx);
      } catch (const std::exception&) {
        return v;
      }
      return dump_value(t->members()[index], v, options);
    }
    case Kind::record: {
      RecordTypePtr r = t->record();
      if (!r) return v;
      if (r->root) return dump_value(r->root, v, options);
      if (!v.is_object()) return v;
      const auto& obj = v.get_object();
      json::object out;
      out.reserve(r->fields.size());
      // Goes through the fields, not the members, so the output follows declared order and uses
      // field names.
      for (const auto& f : r->fields) {
        auto it = obj.find(f.name);
        if (it == obj.end()) continue;
        if (top) {
          if (std::ranges::find(options.exclude, f.name) != options.exclude.end()) continue;
          if (options.exclude_unset && !top->contains(f.name)) continue;
        }
        if (options.exclude_none && it->value().is_null()) continue;
        // Required fields are kept whatever their value, since they have no default to compare
        // with.
        if (options.exclude_defaults && !f.required() && it->value() == f.make_default()) continue;
        out[f.name] = dump_value(f.type, it->value(), options);
      }
      return out;
    }
    default:
      return v;
  }
}

namespace detail {
// Finds which alternative a value belongs to and returns its index. The value is expected to have
// been validated already, so finding none is a std::logic_error and not a validation error.
std::size_t union_alternative(const Type& t, const json::value& v, Context& ctx) {
  if (t->kind() != Kind::union_) throw std::logic_error("record conversion: not a union");
  if (!t->discriminator().empty()) {
    const auto* tag = v.is_object() ? v.get_object().if_contains(t->discriminator()) : nullptr;
    int i = tag && tag->is_string() ? t->alternative_for_tag(tag->get_string()) : -1;
    if (i < 0) throw std::logic_error("record conversion: union tag not found");
    return static_cast<std::size_t>(i);
  }
  const auto& m = t->members();
  // Tries the alternatives in the same left-to-right order as validation does. The normalised
  // copies are thrown away; an empty error array is all that counts.
  for (std::size_t i = 0; i < m.size(); ++i) {
    json::array errors;
    validate_value_collect(m[i], v, ctx, errors);
    if (errors.empty()) return i;
  }
  throw std::logic_error("record conversion: value fits no union member");
}
}  // namespace detail

}  // namespace kivo::record
