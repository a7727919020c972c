#pragma once
// Run-time descriptors of the types that route handlers declare: what the schema
// extractor and the serving handlers read of a parameter or result type.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/record/bind.h"

namespace kivo::handler {

enum class TypeKind {
  Any,   // a value of any kind (no declared type)
  None,  // the null type
  String,
  Integer,
  Number,  // floating-point
  Boolean,
  UntypedList,  // list without element type
  UntypedMap,   // map without key and value types
  List,         // args[0]: element type
  Union,        // args: members in order; an optional T is Union{T, None}
  Map,          // args[0]: key, args[1]: value
  Tuple,        // args: member types (a pair has two)
  Set,          // args[0]: element type
  Literal,
  Enum,  // an enumeration used directly
  DateTime,
  Bytes,
  TypedRecord,  // a record of kivo::record (validation and JSON Schema export)
  PlainRecord,  // declared fields, no validation and no schema export
  Opaque,       // another named class (uploaded file, raw request, MCP context, ...)
};

struct TypeDesc;
using TypeRef = std::shared_ptr<const TypeDesc>;

struct PlainField {
  std::string name;
  TypeRef type;
};

struct TypeDesc {
  TypeKind kind = TypeKind::Any;
  // Simple name of a named type ("InputFile", "ExposedDefaultHeaders", a record's name).
  std::string name;
  std::vector<TypeRef> args;
  // TypedRecord: the record's descriptor, and its JSON Schema export (a new object per call).
  kivo::record::RecordTypePtr record;
  std::function<boost::json::value()> export_schema;
  // The typed-record facility's descriptor of the same type, when it has one (records and the
  // field types it binds); the serving handlers inspect request models through it.
  kivo::record::Type record_type;
  // PlainRecord: fields in declaration order, inherited first. A function, so that a record
  // can refer to itself.
  std::function<std::vector<PlainField>()> plain_fields;

  // Printed form: the simple name, or the composite's name with its members ("list[int]").
  std::string printed_name() const;
  // True for Union{T, None}.
  bool is_optional() const;
};

// Builders for descriptors that have no C++ counterpart of their own.
TypeRef make_type(TypeKind kind, std::string name = {}, std::vector<TypeRef> args = {});
TypeRef any_type();
TypeRef none_type();
TypeRef optional_of(TypeRef t);
TypeRef list_of(TypeRef t);
TypeRef union_of(std::vector<TypeRef> members);
TypeRef opaque_type(std::string name);
TypeRef plain_record_type(std::string name, std::function<std::vector<PlainField>()> fields);

// Declares how a C++ type is described; specialise for plain data records and named classes.
// A specialisation offers `static TypeRef get();`.
template <class T, class = void>
struct TypeTraits;

namespace detail {
// Checked for class types only: the facility's record concept does not hold for others.
// clang-format 14 mangles concept conjunctions.
// clang-format off
template <class T>
concept ClassRecord = std::is_class_v<T> && kivo::record::detail::DescribedRecord<T>;
template <class T>
concept CodecDeclared = (!std::is_enum_v<T>) && requires { kivo::record::Codec<T>::type(); };
// clang-format on
// Whether the typed-record facility can describe T, looking through its containers.
template <class T>
struct record_bindable : std::bool_constant<CodecDeclared<T>> {};
template <class U>
struct record_bindable<std::vector<U>> : record_bindable<U> {};
template <class U>
struct record_bindable<std::optional<U>> : record_bindable<U> {};
template <class U>
struct record_bindable<std::map<std::string, U>> : record_bindable<U> {};
template <class... A>
struct record_bindable<std::variant<A...>> : std::conjunction<record_bindable<A>...> {};
template <class T>
concept RecordBindable = record_bindable<T>::value;
template <class T>
TypeRef with_record_type(TypeRef t) {
  if constexpr (RecordBindable<T>) {
    auto copy = std::make_shared<TypeDesc>(*t);
    copy->record_type = kivo::record::Codec<T>::type();
    return copy;
  } else {
    return t;
  }
}
}  // namespace detail

// The descriptor of T, made once per type.
template <class T>
const TypeRef& type_of() {
  using D = std::remove_cv_t<std::remove_reference_t<T>>;
  static const TypeRef ref = detail::with_record_type<D>(TypeTraits<D>::get());
  return ref;
}

// The descriptor of a record bound with the typed-record facility.
template <class T>
TypeRef typed_record_type() {
  auto t = std::make_shared<TypeDesc>();
  t->kind = TypeKind::TypedRecord;
  t->record = kivo::record::record_type<T>();
  t->name = t->record->name;
  t->export_schema = [] { return boost::json::value(kivo::record::json_schema<T>()); };
  t->record_type = kivo::record::Codec<T>::type();
  return t;
}

template <class T>
struct TypeTraits<T, std::enable_if_t<detail::ClassRecord<T>>> {
  static TypeRef get() { return typed_record_type<T>(); }
};

template <>
struct TypeTraits<std::string> {
  static TypeRef get() { return make_type(TypeKind::String, "str"); }
};
template <>
struct TypeTraits<bool> {
  static TypeRef get() { return make_type(TypeKind::Boolean, "bool"); }
};
template <class T>
struct TypeTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static TypeRef get() { return make_type(TypeKind::Integer, "int"); }
};
template <class T>
struct TypeTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static TypeRef get() { return make_type(TypeKind::Number, "float"); }
};
template <class T>
struct TypeTraits<T, std::enable_if_t<std::is_enum_v<T>>> {
  static TypeRef get() { return make_type(TypeKind::Enum, "Enum"); }
};
template <>
struct TypeTraits<boost::json::value> {
  static TypeRef get() { return any_type(); }
};
template <>
struct TypeTraits<boost::json::array> {
  static TypeRef get() { return make_type(TypeKind::UntypedList, "list"); }
};
template <>
struct TypeTraits<boost::json::object> {
  static TypeRef get() { return make_type(TypeKind::UntypedMap, "dict"); }
};
template <>
struct TypeTraits<std::nullptr_t> {
  static TypeRef get() { return none_type(); }
};
template <class T>
struct TypeTraits<std::vector<T>> {
  static TypeRef get() { return list_of(type_of<T>()); }
};
template <class T>
struct TypeTraits<std::optional<T>> {
  static TypeRef get() { return optional_of(type_of<T>()); }
};
template <class T>
struct TypeTraits<std::set<T>> {
  static TypeRef get() { return make_type(TypeKind::Set, "set", {type_of<T>()}); }
};
template <class K, class V>
struct TypeTraits<std::map<K, V>> {
  static TypeRef get() { return make_type(TypeKind::Map, "dict", {type_of<K>(), type_of<V>()}); }
};
template <class A, class B>
struct TypeTraits<std::pair<A, B>> {
  static TypeRef get() { return make_type(TypeKind::Tuple, "tuple", {type_of<A>(), type_of<B>()}); }
};
template <class... Ts>
struct TypeTraits<std::tuple<Ts...>> {
  static TypeRef get() { return make_type(TypeKind::Tuple, "tuple", {type_of<Ts>()...}); }
};

}  // namespace kivo::handler
