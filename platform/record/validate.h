// Validation from JSON, dumps, and records built at run time.
#pragma once

#include "platform/record/errors.h"
#include "platform/record/types.h"

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::record {

struct ValidateOptions {
  // Form input: text is accepted for integer, number and boolean fields
  // ("12", "1.5", "true"/"false"/"1"/"0"/"yes"/"no"/"on"/"off").
  bool coerce_text = false;
  // Deepest nesting of the input that is looked at; deeper input is refused
  // with "recursion_loop" instead of exhausting the stack.
  std::size_t max_depth = 200;
  // Fill missing optional fields with their defaults in the normalised value
  // (the struct binding fills them itself and turns this off).
  bool fill_defaults = true;
};

// Per-call state: options and the table of non-JSON objects (uploaded files,
// in-process values) handed to opaque and file fields.
class Context {
 public:
  Context() = default;
  explicit Context(ValidateOptions options) : options_(options) {}

  const ValidateOptions& options() const { return options_; }
  ValidateOptions& options() { return options_; }

  // Keeps `object` and returns the JSON placeholder to put in the input where
  // the object stands (e.g. a multipart file part under its field name).
  json::value attach(std::any object);
  // The object behind a placeholder, or nullptr when `v` is none.
  const std::any* attached(const json::value& v) const;
  std::any* attached(const json::value& v);

  // Memory resource for the normalised values built during validation
  // (default: the heap). The caller keeps the resource alive while it uses them.
  void use_storage(json::storage_ptr sp) { storage_ = std::move(sp); }
  const json::storage_ptr& storage() const { return storage_; }

 private:
  ValidateOptions options_;
  std::vector<std::any> objects_;
  std::int64_t nonce_ = 0;  // placeholders of another context are not ours
  json::storage_ptr storage_;
};

// Names of the fields the input gave (present, null included), declaration order.
class FieldsSet {
 public:
  bool contains(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }
  void add(std::string_view name) { names_.emplace_back(name); }
  void reserve(std::size_t count) { names_.reserve(count); }
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;
};

// Validates `input` against `t`; returns the normalised value (coerced,
// defaults filled, validators applied). Throws ValidationError with every
// error found; `title` names the thing for the message.
json::value validate_value(const Type& t, const json::value& input, Context& ctx,
                           const std::string& title = "");
// Same, without throwing: errors are appended to `errors` (loc relative to the
// value), and the result is meaningful only when none were added.
json::value validate_value_collect(const Type& t, const json::value& input, Context& ctx,
                                   json::array& errors);
// Validates a record; `fields_set` (optional) receives the fields given.
// With `fill_defaults` false, missing optional fields are left out of the result.
json::object validate_record(const RecordType& r, const json::value& input, Context& ctx,
                             FieldsSet* fields_set = nullptr, bool fill_defaults = true);

namespace detail {
// validate_record without defaults for the struct binding (bind.h): records of up to 63 fields
// without record-level after-validators, nested ones included but not those inside unions, come
// out as a list: the mask of the given fields (bit i: field i), then their values in field order.
// Only the binding reads that form.
json::value validate_slots(const RecordType& r, const json::value& input, Context& ctx,
                           FieldsSet* fields_set);
}  // namespace detail

// Parses JSON text first; a parse failure is one "json_invalid" error.
json::value parse_json_input(std::string_view text, const std::string& title);

struct DumpOptions {
  bool exclude_none = false;           // leave out members whose value is null
  bool exclude_defaults = false;       // leave out fields equal to their default
  bool exclude_unset = false;          // leave out fields the input did not give
  std::vector<std::string> exclude{};  // top-level field names to leave out
};

// A record held as JSON: run-time records (remote tools) and filtered copies.
class DynamicRecord {
 public:
  DynamicRecord() = default;
  DynamicRecord(RecordTypePtr type, json::object values, FieldsSet fields_set);

  // Validates `input` (object, or anything the record's before-validators accept).
  static DynamicRecord validate(RecordTypePtr type, const json::value& input,
                                const ValidateOptions& options = {});
  static DynamicRecord validate(RecordTypePtr type, const json::value& input, Context& ctx);

  const RecordTypePtr& type() const { return type_; }
  const json::object& values() const { return values_; }
  const FieldsSet& fields_set() const { return fields_set_; }
  // Field value by field name; nullptr for an unknown name.
  const json::value* get(std::string_view name) const;
  // Validates `value` for the field and stores it; refuses unknown and frozen
  // fields ("frozen_field") with ValidationError; the record is left unchanged on failure.
  void set(std::string_view name, const json::value& value);

  json::object dump(const DumpOptions& options = {}) const;

 private:
  RecordTypePtr type_;
  json::object values_;
  FieldsSet fields_set_;
};

// Dump of a normalised record value (as validate_record returns it).
json::value dump_value(const Type& t, const json::value& v, const DumpOptions& options,
                       const FieldsSet* top_fields_set = nullptr);

}  // namespace kivo::record
