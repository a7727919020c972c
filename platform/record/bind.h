// Binding of C++ structs and enums to record descriptors.
//
// A struct declares its fields once, in a static `describe(Binder<T>&)` (or a
// specialisation of `Describe<T>` for types you cannot edit); from that come
// `record_type<T>()`, `validate<T>(json)`, `dump(value)` and `json_schema<T>()`.
// Field types map from C++ types (Codec<T>):
//   std::string -> text, bool -> boolean, integral -> integer (use std::int64_t),
//   floating -> number, json::value -> any, json::object -> mapping,
//   json::array -> list of any, std::optional<U> -> optional, std::vector<U> -> list,
//   std::map<std::string, U> -> mapping, std::variant<A, B...> -> union (left to
//   right; `.discriminator("type")` makes it tagged), Literal<"x"> -> literal,
//   described enums -> enumeration, described structs -> nested record,
//   types with OpaqueTraits<T> -> opaque / InputFile.
#pragma once

#include "platform/record/schema.h"
#include "platform/record/types.h"
#include "platform/record/validate.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::record {

template <class T>
struct Describe;  // specialise: static void describe(Binder<T>&) / (EnumBinder<T>&)

// Specialise for an arbitrary C++ type used as a field type:
//   static Type type();                    // type::opaque(...) or type::input_file(...)
// The type's OpaqueType::validate must return a std::any holding a T.
template <class T>
struct OpaqueTraits;

// Base for bound structs that want to know which fields the input gave.
struct Model {
  FieldsSet model_fields_set;
};

// Compile-time text for literal-typed fields: `Literal<"oauth2"> auth_type;`
template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <FixedString S>
struct Literal {
  static constexpr std::string_view value() { return S.view(); }
  std::string_view str() const { return S.view(); }
  friend bool operator==(const Literal&, const Literal&) { return true; }
  friend bool operator==(const Literal&, std::string_view s) { return s == S.view(); }
};

template <class T>
class Binder;
template <class E>
class EnumBinder;

namespace detail {
// clang-format 14 mangles concept conjunctions.
// clang-format off
template <class T>
concept MemberDescribed = std::is_class_v<T> && requires(Binder<T>& b) { T::describe(b); };
template <class T>
concept TraitDescribed = std::is_class_v<T> && requires(Binder<T>& b) { Describe<T>::describe(b); };
template <class T>
concept DescribedRecord = std::is_class_v<T> && (MemberDescribed<T> || TraitDescribed<T>);
template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires(EnumBinder<E>& b) { Describe<E>::describe(b); };
template <class T>
concept Opaque = requires { { OpaqueTraits<T>::type() } -> std::convertible_to<Type>; };
// clang-format on

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

[[noreturn]] void conversion_failed(const char* what);

// Store `v` in `slot` (append it to `list`) and answer `self`: the binders' chained setters.
template <class Self, class Slot, class V>
Self& assign(Self& self, Slot& slot, V&& v) {
  slot = std::forward<V>(v);
  return self;
}
template <class Self, class List, class V>
Self& append(Self& self, List& list, V&& v) {
  list.push_back(std::forward<V>(v));
  return self;
}
}  // namespace detail

// Conversion between a C++ type and the normalised JSON that validation gives.
// read() receives the descriptor the value was validated against.
template <class T, class Enable = void>
struct Codec;

template <class E>
struct EnumBinding {
  EnumTypePtr type;
  std::vector<std::pair<E, json::value>> values;
};

template <class E>
const EnumBinding<E>& enum_binding();

template <class E>
class EnumBinder {
 public:
  EnumBinder& name(std::string n) { return detail::assign(*this, e_.name, std::move(n)); }
  EnumBinder& description(std::string d) {
    return detail::assign(*this, e_.description, std::move(d));
  }
  // One member: its C++ value, its member name and its wire value (text or integer).
  EnumBinder& value(E v, std::string member_name, json::value wire) {
    e_.member_names.push_back(std::move(member_name));
    e_.values.push_back(wire);
    values_.emplace_back(v, std::move(wire));
    return *this;
  }

 private:
  template <class X>
  friend const EnumBinding<X>& enum_binding();
  EnumType e_;
  std::vector<std::pair<E, json::value>> values_;
};

template <class E>
const EnumBinding<E>& enum_binding() {
  static const EnumBinding<E> binding = [] {
    EnumBinder<E> b;
    Describe<E>::describe(b);
    return EnumBinding<E>{std::make_shared<const EnumType>(std::move(b.e_)), std::move(b.values_)};
  }();
  return binding;
}

// The wire value of an enum member (e.g. FilterType::STRING -> "string").
template <class E>
const json::value& enum_value(E v) {
  for (const auto& [member, wire] : enum_binding<E>().values)
    if (member == v) return wire;
  detail::conversion_failed("enum value not described");
}

template <class T>
struct Binding {
  // Reads and writes one field of a T. Plain function pointers over a stored member pointer
  // (or the base's Access), not std::function: every field of every model instantiates
  // these, and std::function's machinery made up much of their compile time.
  struct Access {
    using ReadFn = void (*)(const Access&, const Type*, const json::value&, T&, Context&);
    using WriteFn = json::value (*)(const Access&, const T&);
    ReadFn read_fn = nullptr;
    WriteFn write_fn = nullptr;
    const void* base = nullptr;                 // inherited fields: the base's Access
    unsigned char member[2 * sizeof(void*)]{};  // the M T::* of field()

    void read(const Type* t, const json::value& v, T& obj, Context& ctx) const {
      read_fn(*this, t, v, obj, ctx);
    }
    json::value write(const T& obj) const { return write_fn(*this, obj); }

    template <class M>
    void set_member(M T::*m) {
      static_assert(sizeof m <= sizeof member);
      std::memcpy(member, &m, sizeof m);
    }
    template <class M>
    M T::*get_member() const {
      M T::*m;
      std::memcpy(&m, member, sizeof m);
      return m;
    }
  };
  RecordTypePtr type;
  std::vector<Access> fields;  // same order as type->fields
  std::optional<Access> root;
};

template <class T>
const Binding<T>& binding();

template <class T>
const RecordTypePtr& record_type() {
  return binding<T>().type;
}

template <class T>
class Binder {
  using Access = typename Binding<T>::Access;

 public:
  class FieldBuilder {
   public:
    FieldBuilder(Binder* b, std::size_t i) : b_(b), i_(i) {}
    FieldBuilder& alias(std::string a) { return detail::assign(*this, f().alias, std::move(a)); }
    FieldBuilder& title(std::string t) { return detail::assign(*this, f().title, std::move(t)); }
    FieldBuilder& description(std::string d) {
      return detail::assign(*this, f().description, std::move(d));
    }
    FieldBuilder& examples(json::array e) {
      return detail::assign(*this, f().examples, std::move(e));
    }
    FieldBuilder& default_value(json::value d) {
      return detail::assign(*this, f().default_value, std::move(d));
    }
    FieldBuilder& default_factory(std::function<json::value()> fn) {
      return detail::assign(*this, f().default_factory, std::move(fn));
    }
    // No default: the member must be present (also for an optional, which then
    // accepts null but not absence).
    FieldBuilder& required() {
      f().default_value.reset();
      f().default_factory = nullptr;
      return *this;
    }
    FieldBuilder& gt(json::value v) { return detail::assign(*this, c().gt, std::move(v)); }
    FieldBuilder& ge(json::value v) { return detail::assign(*this, c().ge, std::move(v)); }
    FieldBuilder& lt(json::value v) { return detail::assign(*this, c().lt, std::move(v)); }
    FieldBuilder& le(json::value v) { return detail::assign(*this, c().le, std::move(v)); }
    FieldBuilder& multiple_of(json::value v) {
      return detail::assign(*this, c().multiple_of, std::move(v));
    }
    FieldBuilder& min_length(std::size_t n) { return detail::assign(*this, c().min_length, n); }
    FieldBuilder& max_length(std::size_t n) { return detail::assign(*this, c().max_length, n); }
    FieldBuilder& pattern(std::string p) {
      return detail::assign(*this, c().pattern, std::move(p));
    }
    // Schema keywords that document what the field's validator checks; exported, not checked.
    FieldBuilder& format(std::string f) {
      return detail::assign(*this, c().annotations["format"], std::move(f));
    }
    FieldBuilder& annotate(std::string_view keyword, json::value v) {
      return detail::assign(*this, c().annotations[keyword], std::move(v));
    }
    // Constraints of each item of a list field (an optional list included).
    FieldBuilder& items(const Constraints& item) {
      return detail::assign(*this, f().type, type::constrained_items(f().type, item));
    }
    FieldBuilder& enum_values(json::array v) {
      return detail::assign(*this, c().enum_values, std::move(v));
    }
    FieldBuilder& before(ValueValidator v) {
      return detail::append(*this, f().before, std::move(v));
    }
    FieldBuilder& after(ValueValidator v) { return detail::append(*this, f().after, std::move(v)); }
    FieldBuilder& schema_extra(json::object o) {
      return detail::assign(*this, f().schema_extra, std::move(o));
    }
    // Replaces the descriptor derived from the C++ type (the normalised value
    // must still convert to the member's type).
    FieldBuilder& type(Type t) { return detail::assign(*this, f().type, std::move(t)); }
    // The field admits only this value (a literal type); the member's C++
    // type must read it (text, or a described enum whose wire value it is).
    FieldBuilder& literal(json::value v) {
      return detail::assign(*this, f().type, type::literal(std::move(v)));
    }
    // Turns a union field (std::variant of records, or optional/list of one)
    // into a union picked by the member `name`.
    FieldBuilder& discriminator(std::string name) {
      return detail::assign(*this, b_->pending_[i_].discriminator, std::move(name));
    }

   private:
    FieldDesc& f() { return b_->pending_[i_].desc; }
    Constraints& c() { return b_->pending_[i_].constraints; }
    Binder* b_;
    std::size_t i_;
  };

  Binder& name(std::string n) { return detail::assign(*this, r_.name, std::move(n)); }
  Binder& title(std::string t) { return detail::assign(*this, r_.title, std::move(t)); }
  Binder& description(std::string d) { return detail::assign(*this, r_.description, std::move(d)); }
  Binder& before(RecordBeforeValidator v) { return detail::append(*this, r_.before, std::move(v)); }
  Binder& after(RecordAfterValidator v) { return detail::append(*this, r_.after, std::move(v)); }
  Binder& schema_hook(SchemaHook h) { return detail::append(*this, r_.schema_hooks, std::move(h)); }

  // Takes over the fields (first, in order) and validators of a described base.
  template <class B>
  Binder& inherit() {
    static_assert(std::is_base_of_v<B, T>, "inherit<B>() needs B to be a base of T");
    const Binding<B>& base = binding<B>();
    r_.bases.insert(r_.bases.begin(), base.type->name);
    r_.bases.insert(r_.bases.end(), base.type->bases.begin(), base.type->bases.end());
    r_.before.insert(r_.before.end(), base.type->before.begin(), base.type->before.end());
    r_.after.insert(r_.after.end(), base.type->after.begin(), base.type->after.end());
    for (std::size_t i = 0; i < base.fields.size(); ++i) {
      Pending p;
      p.desc = base.type->fields[i];
      using BaseAccess = typename Binding<B>::Access;
      p.access.base = &base.fields[i];  // lives as long as binding<B>()
      p.access.read_fn = [](const Access& a, const Type* t, const json::value& v, T& obj,
                            Context& ctx) {
        static_cast<const BaseAccess*>(a.base)->read(t, v, static_cast<B&>(obj), ctx);
      };
      p.access.write_fn = [](const Access& a, const T& obj) {
        return static_cast<const BaseAccess*>(a.base)->write(static_cast<const B&>(obj));
      };
      pending_.push_back(std::move(p));
    }
    return *this;
  }

  template <class M>
  FieldBuilder field(std::string name, M T::*member) {
    // A redeclared field (same name as an inherited one) takes its place.
    std::size_t slot = pending_.size();
    for (std::size_t i = 0; i < pending_.size(); ++i)
      if (pending_[i].desc.name == name) slot = i;
    Pending p;
    p.desc.name = std::move(name);
    p.desc.type = Codec<M>::type();
    if constexpr (detail::is_optional<M>::value) p.desc.default_value = nullptr;
    p.access.set_member(member);
    p.access.read_fn = [](const Access& a, const Type* t, const json::value& v, T& obj,
                          Context& ctx) {
      Codec<M>::read(t, v, obj.*(a.template get_member<M>()), ctx);
    };
    p.access.write_fn = [](const Access& a, const T& obj) {
      return Codec<M>::write(obj.*(a.template get_member<M>()));
    };
    if (slot == pending_.size())
      pending_.push_back(std::move(p));
    else
      pending_[slot] = std::move(p);
    return FieldBuilder(this, slot);
  }

  // A root record: the whole JSON value is this member's value.
  template <class M>
  FieldBuilder root(M T::*member) {
    root_ = true;
    return field("root", member);
  }

 private:
  template <class X>
  friend const Binding<X>& binding();

  struct Pending {
    FieldDesc desc;
    Constraints constraints;
    std::string discriminator;
    typename Binding<T>::Access access;
  };

  Binding<T> finish();

  RecordType r_;
  std::vector<Pending> pending_;
  bool root_ = false;
};

namespace detail {
// Applies a discriminator to a union type (also inside optional/list).
Type apply_discriminator(const Type& t, const std::string& name);
// Reads a tagged or untagged union value: index of the alternative of `t`
// (after optional stripping) that `v` belongs to.
std::size_t union_alternative(const Type& t, const json::value& v, Context& ctx);
// Strips optional wrappers.
const Type& strip_optional(const Type& t);
}  // namespace detail

template <class T>
Binding<T> Binder<T>::finish() {
  Binding<T> out;
  for (auto& p : pending_) {
    if (!p.discriminator.empty())
      p.desc.type = detail::apply_discriminator(p.desc.type, p.discriminator);
    if (!p.constraints.empty()) p.desc.type = type::constrained(p.desc.type, p.constraints);
    out.fields.push_back(p.access);
    if (root_) {
      r_.root = p.desc.type;
    } else {
      r_.fields.push_back(std::move(p.desc));
    }
  }
  if (root_) {
    out.root = out.fields.front();
    out.fields.clear();
  }
  out.type = std::make_shared<const RecordType>(std::move(r_));
  return out;
}

template <class T>
const Binding<T>& binding() {
  static const Binding<T> b = [] {
    Binder<T> binder;
    if constexpr (detail::MemberDescribed<T>)
      T::describe(binder);
    else
      Describe<T>::describe(binder);
    return binder.finish();
  }();
  return b;
}

// ---- Codecs -----------------------------------------------------------------

template <>
struct Codec<std::string> {
  static Type type() { return type::text(); }
  static void read(const Type*, const json::value& v, std::string& out, Context&) {
    out.assign(v.as_string().data(), v.as_string().size());
  }
  static json::value write(const std::string& v) { return json::string(v); }
};

template <>
struct Codec<bool> {
  static Type type() { return type::boolean(); }
  static void read(const Type*, const json::value& v, bool& out, Context&) { out = v.as_bool(); }
  static json::value write(bool v) { return v; }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Type type() { return type::integer(); }
  static void read(const Type*, const json::value& v, I& out, Context&) {
    out =
        v.is_int64() ? static_cast<I>(v.get_int64()) : static_cast<I>(v.to_number<std::int64_t>());
  }
  static json::value write(I v) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= 8)
      return static_cast<std::uint64_t>(v);
    else
      return static_cast<std::int64_t>(v);
  }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static Type type() { return type::number(); }
  static void read(const Type*, const json::value& v, F& out, Context&) {
    out = static_cast<F>(v.to_number<double>());
  }
  static json::value write(F v) { return static_cast<double>(v); }
};

template <>
struct Codec<json::value> {
  static Type type() { return type::any(); }
  static void read(const Type*, const json::value& v, json::value& out, Context&) { out = v; }
  static json::value write(const json::value& v) { return v; }
};

template <>
struct Codec<json::object> {
  static Type type() { return type::mapping(); }
  static void read(const Type*, const json::value& v, json::object& out, Context&) {
    out = v.as_object();
  }
  static json::value write(const json::object& v) { return v; }
};

template <>
struct Codec<json::array> {
  static Type type() { return type::list(type::any()); }
  static void read(const Type*, const json::value& v, json::array& out, Context&) {
    out = v.as_array();
  }
  static json::value write(const json::array& v) { return v; }
};

template <FixedString S>
struct Codec<Literal<S>> {
  static Type type() { return type::literal(json::string(S.view())); }
  static void read(const Type*, const json::value&, Literal<S>&, Context&) {}
  static json::value write(const Literal<S>&) { return json::string(S.view()); }
};

template <class U>
struct Codec<std::optional<U>> {
  static Type type() { return type::optional(Codec<U>::type()); }
  static void read(const Type* t, const json::value& v, std::optional<U>& out, Context& ctx) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    const Type* inner = t && (*t)->kind() == Kind::optional ? &(*t)->members()[0] : t;
    U value{};
    Codec<U>::read(inner, v, value, ctx);
    out = std::move(value);
  }
  static json::value write(const std::optional<U>& v) {
    return v ? Codec<U>::write(*v) : json::value(nullptr);
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static Type type() { return type::list(Codec<U>::type()); }
  static void read(const Type* t, const json::value& v, std::vector<U>& out, Context& ctx) {
    const Type* item = t && (*t)->kind() == Kind::list ? &(*t)->members()[0] : nullptr;
    const auto& a = v.as_array();
    out.clear();
    out.reserve(a.size());
    for (const auto& e : a) {
      U value{};
      Codec<U>::read(item, e, value, ctx);
      out.push_back(std::move(value));
    }
  }
  static json::value write(const std::vector<U>& v) {
    json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<U>::write(e));
    return a;
  }
};

template <class U>
struct Codec<std::map<std::string, U>> {
  static Type type() { return type::mapping(Codec<U>::type()); }
  static void read(const Type* t, const json::value& v, std::map<std::string, U>& out,
                   Context& ctx) {
    const Type* item = t && (*t)->kind() == Kind::mapping ? &(*t)->members()[0] : nullptr;
    out.clear();
    for (const auto& kv : v.as_object()) {
      U value{};
      Codec<U>::read(item, kv.value(), value, ctx);
      out.emplace(std::string(kv.key()), std::move(value));
    }
  }
  static json::value write(const std::map<std::string, U>& v) {
    json::object o;
    for (const auto& [k, e] : v) o[k] = Codec<U>::write(e);
    return o;
  }
};

template <class... A>
struct Codec<std::variant<A...>> {
  static Type type() { return type::union_of({Codec<A>::type()...}); }
  static void read(const Type* t, const json::value& v, std::variant<A...>& out, Context& ctx) {
    Type fallback = type();
    const Type& ut = detail::strip_optional(t ? *t : fallback);
    std::size_t index = detail::union_alternative(ut, v, ctx);
    read_at<0>(index, &ut->members()[index], v, out, ctx);
  }
  static json::value write(const std::variant<A...>& v) {
    return std::visit([](const auto& x) { return Codec<std::decay_t<decltype(x)>>::write(x); }, v);
  }

 private:
  template <std::size_t I>
  static void read_at(std::size_t index, const Type* t, const json::value& v,
                      std::variant<A...>& out, Context& ctx) {
    if constexpr (I < sizeof...(A)) {
      if (index == I) {
        std::variant_alternative_t<I, std::variant<A...>> value{};
        Codec<std::variant_alternative_t<I, std::variant<A...>>>::read(t, v, value, ctx);
        out = std::move(value);
        return;
      }
      read_at<I + 1>(index, t, v, out, ctx);
    }
  }
};

template <class E>
struct Codec<E, std::enable_if_t<detail::DescribedEnum<E>>> {
  static Type type() { return type::enumeration(enum_binding<E>().type); }
  static void read(const Type*, const json::value& v, E& out, Context&) {
    for (const auto& [member, wire] : enum_binding<E>().values)
      if (wire == v) {
        out = member;
        return;
      }
    detail::conversion_failed("value is not a member of the enumeration");
  }
  static json::value write(E v) { return enum_value(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::Opaque<T>>> {
  static Type type() { return OpaqueTraits<T>::type(); }
  static void read(const Type*, const json::value& v, T& out, Context& ctx) {
    const std::any* a = ctx.attached(v);
    if (!a) detail::conversion_failed("opaque value without an attached object");
    if (const T* p = std::any_cast<T>(a)) {
      out = *p;
      return;
    }
    detail::conversion_failed("attached object of another type");
  }
  static json::value write(const T& v) {
    if constexpr (requires { OpaqueTraits<T>::dump(v); })
      return OpaqueTraits<T>::dump(v);
    else
      return nullptr;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::DescribedRecord<T>>> {
  static Type type() {
    return type::record_lazy([] { return record_type<T>(); });
  }
  static void read(const Type*, const json::value& v, T& out, Context& ctx) {
    const Binding<T>& b = binding<T>();
    if (b.root) {
      b.root->read(&b.type->root, v, out, ctx);
      return;
    }
    const auto& fields = b.type->fields;
    if constexpr (std::is_base_of_v<Model, T>) out.model_fields_set = FieldsSet{};
    if (v.is_array()) {  // slots: the mask of the given fields, then their values
      const auto& slots = v.get_array();
      const auto given = static_cast<std::uint64_t>(slots.at(0).as_int64());
      std::size_t k = 1;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (given & (std::uint64_t{1} << i)) {
          b.fields[i].read(&fields[i].type, slots.at(k++), out, ctx);
          if constexpr (std::is_base_of_v<Model, T>) out.model_fields_set.add(fields[i].name);
        } else if (!fields[i].required()) {
          b.fields[i].read(&fields[i].type, fields[i].make_default(), out, ctx);
        }
      }
      return;
    }
    const auto& obj = v.as_object();
    // The normalised object holds the fields in declared order: try the next member first.
    std::size_t next = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = next < obj.size() && obj.begin()[next].key() == fields[i].name
                    ? obj.begin() + next
                    : obj.find(fields[i].name);
      if (it != obj.end()) {
        next = static_cast<std::size_t>(it - obj.begin()) + 1;
        b.fields[i].read(&fields[i].type, it->value(), out, ctx);
        if constexpr (std::is_base_of_v<Model, T>) out.model_fields_set.add(fields[i].name);
      } else if (!fields[i].required()) {
        b.fields[i].read(&fields[i].type, fields[i].make_default(), out, ctx);
      }
    }
  }
  static json::value write(const T& v) {
    const Binding<T>& b = binding<T>();
    if (b.root) return b.root->write(v);
    json::object o;
    o.reserve(b.fields.size());
    for (std::size_t i = 0; i < b.fields.size(); ++i)
      o[b.type->fields[i].name] = b.fields[i].write(v);
    return o;
  }
};

// ---- Entry points -----------------------------------------------------------

// Validates JSON into a T; throws ValidationError (all errors, loc from the root).
template <class T>
T validate(const json::value& input, Context& ctx) {
  const RecordTypePtr& rt = record_type<T>();
  FieldsSet fs;
  // The normalised value only lives until it is read into the struct.
  unsigned char buffer[4096];
  json::monotonic_resource mr(buffer, sizeof buffer);
  json::storage_ptr saved = ctx.storage();
  ctx.use_storage(json::storage_ptr(&mr));
  struct Restore {
    Context& ctx;
    json::storage_ptr& saved;
    ~Restore() { ctx.use_storage(std::move(saved)); }
  } restore{ctx, saved};
  T out{};
  const json::value normalised = rt->root ? validate_value(type::record(rt), input, ctx, rt->name)
                                          : detail::validate_slots(*rt, input, ctx, &fs);
  Codec<T>::read(nullptr, normalised, out, ctx);
  if constexpr (std::is_base_of_v<Model, T>) out.model_fields_set = std::move(fs);
  return out;
}

template <class T>
T validate(const json::value& input, const ValidateOptions& options = {}) {
  Context ctx(options);
  return validate<T>(input, ctx);
}

// Parses and validates JSON text; malformed text gives one "json_invalid" error.
template <class T>
T validate_json(std::string_view text, const ValidateOptions& options = {}) {
  return validate<T>(parse_json_input(text, record_type<T>()->name), options);
}

// The written form of a bound value.
template <class T>
json::value dump(const T& value, const DumpOptions& options = {}) {
  const FieldsSet* fs = nullptr;
  if constexpr (std::is_base_of_v<Model, T>) fs = &value.model_fields_set;
  return dump_value(type::record(record_type<T>()), Codec<T>::write(value), options, fs);
}

template <class T>
json::object json_schema() {
  return json_schema(*record_type<T>());
}

// Descriptor of any bindable C++ type (e.g. for handler parameter lists).
template <class T>
Type type_of() {
  return Codec<T>::type();
}

// An opaque type whose values are attached objects of C++ type T.
template <class T>
OpaqueTypePtr make_opaque(std::string name, std::function<json::object()> schema = {}) {
  auto o = std::make_shared<OpaqueType>();
  o->name = std::move(name);
  o->cpp_type = std::type_index(typeid(T));
  o->json_schema = std::move(schema);
  return o;
}

}  // namespace kivo::record
