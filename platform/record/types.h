// Runtime type descriptors of the typed-record facility.
//
// A `Type` describes what a value may hold (text, integer, list of records,
// tagged union, ...). A `RecordType` is a named list of `FieldDesc`. The same
// descriptors serve validation, serialisation and JSON Schema export, whether
// the record is bound to a C++ struct (bind.h) or built at run time and held
// as a `DynamicRecord` (validate.h).
//
// Descriptors are immutable once shared: build them, then hand out
// `std::shared_ptr<const ...>`. All functions here are thread-safe on shared
// descriptors.
#pragma once

#include <boost/json.hpp>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace kivo::record {

namespace json = boost::json;

class TypeDesc;
struct RecordType;
struct EnumType;
struct OpaqueType;
class Context;

using Type = std::shared_ptr<const TypeDesc>;
using RecordTypePtr = std::shared_ptr<const RecordType>;
using EnumTypePtr = std::shared_ptr<const EnumType>;
using OpaqueTypePtr = std::shared_ptr<const OpaqueType>;

enum class Kind {
  any,          // any JSON value, stored unchanged
  null,         // only null
  text,         // JSON string
  integer,      // JSON integer (a float with no fraction is accepted)
  number,       // JSON number (integers accepted, held as double)
  boolean,      // true / false
  bytes,        // JSON string, held as text (UTF-8 bytes)
  list,         // JSON array; members()[0] is the item type
  mapping,      // JSON object; members()[0] is the value type (keys are text)
  optional,     // members()[0] or null
  union_,       // members() tried left to right, or picked by discriminator()
  literal,      // one of literals()
  enumeration,  // one of enumeration()->values
  record,       // a nested record, record()
  input_file,   // an uploaded file: opaque() holds the hooks, schema
                // {"type":"string","format":"binary"}
  opaque,       // an arbitrary C++ type validated by opaque()->validate
};

// Value constraints. Bounds apply to integer/number values, lengths to text
// (code points), bytes, lists (items) and mappings (members).
struct Constraints {
  std::optional<json::value> gt{}, ge{}, lt{}, le{}, multiple_of{};
  std::optional<std::size_t> min_length{}, max_length{};
  std::optional<std::string> pattern{};      // Boost.Regex (ECMAScript), searched, not anchored
  std::optional<json::array> enum_values{};  // value must equal one of them
  // Schema keywords exported as they stand and not checked here ("format": "date-time",
  // a "pattern" that the field's own validator enforces with its own message).
  json::object annotations{};

  bool empty() const;
};

// Thrown by validators (field and record level) to refuse a value; becomes a
// "value_error" with msg "Value error, <text>". std::invalid_argument thrown by
// a validator is treated the same way.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Validators see and may replace the value. `before` runs on the raw input
// (before type checks), `after` on the validated value. Both return nothing:
// they edit `value` in place or throw ValueError.
using ValueValidator = std::function<void(json::value& value)>;
// Record-level: `before` sees the raw input (any JSON value, may replace it);
// `after` sees the validated object with defaults filled.
using RecordBeforeValidator = std::function<void(json::value& input)>;
using RecordAfterValidator = std::function<void(json::object& record)>;
// Edits the exported schema of a type in place (type-level schema hook).
using SchemaHook = std::function<void(json::object& schema)>;

struct FieldDesc {
  // Members carry initialisers so designated initialisation may leave any out.
  std::string name{};
  std::string alias{};  // empty: the name is the wire name
  Type type{};
  std::optional<json::value> default_value{};      // set: not required
  std::function<json::value()> default_factory{};  // set: not required
  std::string title{};
  std::string description{};
  json::array examples{};
  bool frozen = false;  // DynamicRecord::set refuses it
  std::vector<ValueValidator> before{};
  std::vector<ValueValidator> after{};
  json::object schema_extra{};  // merged into the field's property schema

  bool required() const { return !default_value && !default_factory; }
  const std::string& wire_name() const { return alias.empty() ? name : alias; }
  json::value make_default() const;  // default_value, or default_factory(), or null
};

struct RecordType {
  std::string name;   // also the schema title and the $defs key
  std::string title;  // empty: name
  std::string description;
  std::vector<FieldDesc> fields;
  // Set for a root record (the whole JSON value is one value of this type,
  // no enclosing member); `fields` is then empty.
  Type root;
  std::vector<RecordBeforeValidator> before;
  std::vector<RecordAfterValidator> after;
  std::vector<SchemaHook> schema_hooks;
  // Names of the record types this one derives from, nearest first
  // (e.g. {"BaseRequestModel"}); lets run-time records be recognised by base.
  std::vector<std::string> bases;

  const FieldDesc* find(std::string_view name) const;  // by field name
  bool derives_from(std::string_view base_name) const;

  // A new record type named `new_name` with the same fields, in order, except
  // `drop`. Validators and hooks are not carried over; field settings are.
  RecordTypePtr without(std::string new_name, const std::vector<std::string>& drop) const;
};

struct EnumType {
  std::string name;
  std::string description;
  std::vector<std::string> member_names;  // same order as values
  json::array values;                     // text or integer values
};

// An arbitrary C++ type as a field type. Values travel through validation in
// the Context's object table (Context::attach); `validate` turns the input
// (a JSON value, or an attached object) into the stored object or throws
// ValueError. Refusal by type gives "is_instance_of".
struct OpaqueType {
  std::string name;  // printed type name, e.g. "InputFile"
  std::optional<std::type_index> cpp_type;
  // Accepts an attached object (*attached set) or raw JSON; returns the value
  // to store. Unset: only attached objects of cpp_type are accepted.
  std::function<std::any(const json::value& input, const std::any* attached)> validate;
  // Schema of the type; unset: {} (any value).
  std::function<json::object()> json_schema;
  // Written form in dumps; unset: null.
  std::function<json::value(const std::any&)> dump;
};

class TypeDesc {
 public:
  Kind kind() const { return kind_; }
  const std::vector<Type>& members() const { return members_; }
  const std::string& discriminator() const { return discriminator_; }
  const json::array& literals() const { return literals_; }
  const EnumTypePtr& enumeration() const { return enum_; }
  RecordTypePtr record() const;  // resolves lazy references
  const OpaqueTypePtr& opaque() const { return opaque_; }
  const Constraints& constraints() const { return constraints_; }
  const std::vector<SchemaHook>& schema_hooks() const { return schema_hooks_; }

  // Tagged unions: alternative index for a tag value, or -1.
  int alternative_for_tag(std::string_view tag) const;
  // Tag values of each alternative, in order (resolved lazily).
  const std::vector<std::vector<std::string>>& tags() const;

  // Printed type name, full textual form ("Optional[List[InputFile]]").
  std::string printed_name() const;
  // Simple name: the composite's own name ("Optional", "List") or the named type.
  std::string simple_name() const;

 private:
  friend struct TypeFactory;
  Kind kind_ = Kind::any;
  std::vector<Type> members_;
  std::string discriminator_;
  json::array literals_;
  EnumTypePtr enum_;
  RecordTypePtr record_;
  std::function<RecordTypePtr()> record_getter_;  // lazy (self-referencing types)
  OpaqueTypePtr opaque_;
  Constraints constraints_;
  std::vector<SchemaHook> schema_hooks_;
  mutable std::once_flag tags_once_;
  mutable std::vector<std::vector<std::string>> tags_;
  mutable std::once_flag regex_once_;
  mutable std::shared_ptr<const void> regex_;  // compiled pattern (validate.cpp)
  friend const void* compiled_pattern(const TypeDesc&);
};

// Type constructors. Every call makes a new descriptor.
namespace type {
Type any();
Type null();
Type text();
Type integer();
Type number();
Type boolean();
Type bytes();
Type list(Type item);
Type mapping(Type value = any());
Type optional(Type inner);                      // optional(optional(x)) == optional(x)
Type union_of(std::vector<Type> alternatives);  // left to right
Type tagged_union(std::string discriminator, std::vector<Type> alternatives);  // records only
Type literal(json::value value);
Type literals(json::array values);
Type enumeration(EnumTypePtr e);
Type record(RecordTypePtr r);
Type record_lazy(std::function<RecordTypePtr()> getter);  // resolved on first use
Type input_file(OpaqueTypePtr hooks);
Type opaque(OpaqueTypePtr o);
// A copy of `t` with constraints merged in; for an optional the constraints go
// to the inner type (null stays allowed).
Type constrained(const Type& t, const Constraints& c);
// A copy of the list `t` (an optional one included) whose item type has `c` merged in;
// std::invalid_argument for a type that is no list.
Type constrained_items(const Type& t, const Constraints& c);
// A copy of `t` with a type-level schema hook added.
Type with_schema_hook(const Type& t, SchemaHook hook);
}  // namespace type

// Structural equality: same kinds, members, literals and constraints; named
// types (records, enumerations, opaque types) compare by identity.
bool equivalent(const Type& a, const Type& b);

// Structural walk over a type graph. `visit` is called once per type node in
// depth-first order; each record type is entered at most once (cycles end
// there). Return false from `visit` to skip the node's children.
void walk(const Type& root, const std::function<bool(const Type&)>& visit);
// True when some node reachable from `root` satisfies `pred` (cycle-safe).
bool any_of(const Type& root, const std::function<bool(const Type&)>& pred);
// Every record type reachable from `root` (root included when it is one), once.
std::vector<RecordTypePtr> reachable_records(const Type& root);

}  // namespace kivo::record
