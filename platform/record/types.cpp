/*
 * Builds the graph of type descriptors and answers questions about it. The type:: constructors
 * fill a fresh descriptor through TypeFactory and return it as a pointer to const, so a function
 * that alters a type, such as constrained, works on a copy. A record enters the graph directly or
 * through a getter that runs only when record() is called, which lets a type refer to itself.
 * Traversals therefore need a way to end: walk remembers the records it has entered, while
 * equivalent and printed_name do not look inside a record. The tag table of a union is filled on
 * first use and kept in the shared descriptor.
 */
#include "platform/record/types.h"

#include "platform/record/bind.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace kivo::record {

// Annotations count although they are not checked, so constraints holding only a "format" are not
// empty. Presence is what matters, not the value: a min_length of 0 also counts as set.
bool Constraints::empty() const {
  return !gt && !ge && !lt && !le && !multiple_of && !min_length && !max_length && !pattern &&
         !enum_values && annotations.empty();
}

// A fixed default wins over a factory, and the factory runs anew on each call. Null also comes
// back for a field with no default, so ask required() first when the two cases must be told apart.
json::value FieldDesc::make_default() const {
  if (default_value) return *default_value;
  if (default_factory) return default_factory();
  return nullptr;
}

// Matches the field name, not the alias. The pointer refers into `fields`, so it lasts only as
// long as this record and its unmodified vector.
const FieldDesc* RecordType::find(std::string_view n) const {
  for (const auto& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

// A record counts as derived from itself. The test compares names and does not climb through the
// bases' own records, so `bases` has to list indirect ancestors too.
bool RecordType::derives_from(std::string_view base_name) const {
  return name == base_name || std::ranges::find(bases, base_name) != bases.end();
}

// Names in `drop` are field names, not aliases, and one that matches nothing is ignored. The kept
// fields share their type descriptors with the source. The title and bases are not carried over,
// so the title falls back to the new name and derives_from no longer recognises the source's
// bases.
RecordTypePtr RecordType::without(std::string new_name,
                                  const std::vector<std::string>& drop) const {
  auto r = std::make_shared<RecordType>();
  r->name = std::move(new_name);
  r->description = description;
  r->root = root;
  for (const auto& f : fields) {
    if (std::ranges::find(drop, f.name) != drop.end()) continue;
    r->fields.push_back(f);
    // Field-level checks belong to the source record, like its record-level ones.
    r->fields.back().before.clear();
    r->fields.back().after.clear();
  }
  return r;
}

// The friend through which the constructors below reach the private fields of TypeDesc. The
// setters are meant for a descriptor that has just been made or copied, before it is shared as
// const.
struct TypeFactory {
  static std::shared_ptr<TypeDesc> make(Kind k, std::vector<Type> members = {}) {
    auto t = std::make_shared<TypeDesc>();
    t->kind_ = k;
    t->members_ = std::move(members);
    return t;
  }
  // Copies field by field because the once_flag members make TypeDesc non-copyable. The tag and
  // regex caches are left out on purpose: the caller may change members or pattern next, and the
  // copy must then compute its own. A new descriptive field in TypeDesc has to be added here or
  // copies will lose it.
  static std::shared_ptr<TypeDesc> copy(const TypeDesc& src) {
    auto t = std::make_shared<TypeDesc>();
    t->kind_ = src.kind_;
    t->members_ = src.members_;
    t->discriminator_ = src.discriminator_;
    t->literals_ = src.literals_;
    t->enum_ = src.enum_;
    t->record_ = src.record_;
    t->record_getter_ = src.record_getter_;
    t->opaque_ = src.opaque_;
    t->constraints_ = src.constraints_;
    t->schema_hooks_ = src.schema_hooks_;
    return t;
  }
  static void set_members(TypeDesc& t, std::vector<Type> m) { t.members_ = std::move(m); }
  static void set_discriminator(TypeDesc& t, std::string d) { t.discriminator_ = std::move(d); }
  static void set_literals(TypeDesc& t, json::array a) { t.literals_ = std::move(a); }
  static void set_enum(TypeDesc& t, EnumTypePtr e) { t.enum_ = std::move(e); }
  static void set_record(TypeDesc& t, RecordTypePtr r) { t.record_ = std::move(r); }
  static void set_getter(TypeDesc& t, std::function<RecordTypePtr()> g) {
    t.record_getter_ = std::move(g);
  }
  static void set_opaque(TypeDesc& t, OpaqueTypePtr o) { t.opaque_ = std::move(o); }
  static Constraints& constraints(TypeDesc& t) { return t.constraints_; }
  static std::vector<SchemaHook>& hooks(TypeDesc& t) { return t.schema_hooks_; }
};

// The getter's result is not stored, so a lazy reference calls it every time. It should return the
// same object each time, since walk and equivalent recognise a record by its address.
RecordTypePtr TypeDesc::record() const {
  if (record_) return record_;
  if (record_getter_) return record_getter_();
  return nullptr;
}

// Worked out on first use rather than in tagged_union, because an alternative may be a lazy record
// that cannot be resolved yet at that point. call_once lets threads sharing the descriptor ask at
// the same time.
const std::vector<std::vector<std::string>>& TypeDesc::tags() const {
  std::call_once(tags_once_, [this] {
    for (const auto& m : members_) {
      std::vector<std::string> tags;
      const TypeDesc* alt = m.get();
      RecordTypePtr r = alt->kind() == Kind::record ? alt->record() : nullptr;
      const FieldDesc* f = nullptr;
      if (r) {
        // The discriminator may be given as the wire name or the field name. There is no break, so
        // the last matching field is the one used.
        for (const auto& fd : r->fields)
          if (fd.wire_name() == discriminator_ || fd.name == discriminator_) f = &fd;
      }
      if (f) {
        const TypeDesc* ft = f->type.get();
        // One level is enough, as type::optional does not nest optionals.
        if (ft->kind() == Kind::optional) ft = ft->members()[0].get();
        const json::array* values = nullptr;
        if (ft->kind() == Kind::literal)
          values = &ft->literals();
        else if (ft->kind() == Kind::enumeration)
          values = &ft->enumeration()->values;
        // Text tags are kept without quotes and other values in their JSON form, so the integer 1
        // is matched by the tag "1".
        if (values)
          for (const auto& v : *values)
            tags.push_back(v.is_string() ? std::string(v.get_string()) : json::serialize(v));
      }
      // Pushed even when no tags were found, so that an index into tags_ is also the index into
      // members_.
      tags_.push_back(std::move(tags));
    }
  });
  return tags_;
}

// When two alternatives share a tag, the earlier one wins.
int TypeDesc::alternative_for_tag(std::string_view tag) const {
  const auto& all = tags();
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const auto& t : all[i])
      if (t == tag) return static_cast<int>(i);
  return -1;
}

std::string TypeDesc::simple_name() const {
  switch (kind_) {
    case Kind::any:
      return "Any";
    case Kind::null:
      return "None";
    case Kind::text:
      return "str";
    case Kind::integer:
      return "int";
    case Kind::number:
      return "float";
    case Kind::boolean:
      return "bool";
    case Kind::bytes:
      return "bytes";
    case Kind::list:
      return "List";
    case Kind::mapping:
      return "Dict";
    case Kind::optional:
      return "Optional";
    case Kind::union_:
      return "Union";
    case Kind::literal:
      return "Literal";
    case Kind::enumeration:
      return enum_ ? enum_->name : "Enum";
    case Kind::record: {
      auto r = record();
      return r ? r->name : "Record";
    }
    case Kind::input_file:
      return opaque_ && !opaque_->name.empty() ? opaque_->name : "InputFile";
    case Kind::opaque:
      return opaque_ ? opaque_->name : "object";
  }
  return "Any";
}

// Recurses through composites, so a list of optional text prints as "List[Optional[str]]". Records
// print only their name, which keeps a self-referencing type from recursing forever. Literals are
// printed as JSON, so text values keep their quotes.
std::string TypeDesc::printed_name() const {
  switch (kind_) {
    case Kind::list:
      return "List[" + members_[0]->printed_name() + "]";
    case Kind::mapping:
      return "Dict[str, " + members_[0]->printed_name() + "]";
    case Kind::optional:
      return "Optional[" + members_[0]->printed_name() + "]";
    case Kind::union_: {
      std::string s = "Union[";
      for (std::size_t i = 0; i < members_.size(); ++i)
        s += (i ? ", " : "") + members_[i]->printed_name();
      return s + "]";
    }
    case Kind::literal: {
      std::string s = "Literal[";
      for (std::size_t i = 0; i < literals_.size(); ++i)
        s += (i ? ", " : "") + json::serialize(literals_[i]);
      return s + "]";
    }
    default:
      return simple_name();
  }
}

namespace type {
Type any() { return TypeFactory::make(Kind::any); }
Type null() { return TypeFactory::make(Kind::null); }
Type text() { return TypeFactory::make(Kind::text); }
Type integer() { return TypeFactory::make(Kind::integer); }
Type number() { return TypeFactory::make(Kind::number); }
Type boolean() { return TypeFactory::make(Kind::boolean); }
Type bytes() { return TypeFactory::make(Kind::bytes); }
Type list(Type item) { return TypeFactory::make(Kind::list, {std::move(item)}); }
Type mapping(Type value) { return TypeFactory::make(Kind::mapping, {std::move(value)}); }
// An optional argument comes back as the same descriptor, not a copy.
Type optional(Type inner) {
  if (inner->kind() == Kind::optional) return inner;
  return TypeFactory::make(Kind::optional, {std::move(inner)});
}
Type union_of(std::vector<Type> alternatives) {
  if (alternatives.empty()) throw std::invalid_argument("a union needs at least one member");
  return TypeFactory::make(Kind::union_, std::move(alternatives));
}
// Only the kind of each alternative is checked. Lazy records are not resolved here, so a record
// may be an alternative of a union inside itself.
Type tagged_union(std::string discriminator, std::vector<Type> alternatives) {
  if (alternatives.empty()) throw std::invalid_argument("a union needs at least one member");
  for (const auto& a : alternatives)
    if (a->kind() != Kind::record)
      throw std::invalid_argument("tagged union members must be records");
  auto t = TypeFactory::make(Kind::union_, std::move(alternatives));
  TypeFactory::set_discriminator(*t, std::move(discriminator));
  return t;
}
Type literal(json::value value) { return literals(json::array{std::move(value)}); }
Type literals(json::array values) {
  if (values.empty()) throw std::invalid_argument("a literal type needs at least one value");
  auto t = TypeFactory::make(Kind::literal);
  TypeFactory::set_literals(*t, std::move(values));
  return t;
}
Type enumeration(EnumTypePtr e) {
  auto t = TypeFactory::make(Kind::enumeration);
  TypeFactory::set_enum(*t, std::move(e));
  return t;
}
Type record(RecordTypePtr r) {
  auto t = TypeFactory::make(Kind::record);
  TypeFactory::set_record(*t, std::move(r));
  return t;
}
// The getter is only stored here, so the record it returns may still be under construction.
Type record_lazy(std::function<RecordTypePtr()> getter) {
  auto t = TypeFactory::make(Kind::record);
  TypeFactory::set_getter(*t, std::move(getter));
  return t;
}
Type input_file(OpaqueTypePtr hooks) {
  auto t = TypeFactory::make(Kind::input_file);
  TypeFactory::set_opaque(*t, std::move(hooks));
  return t;
}
Type opaque(OpaqueTypePtr o) {
  auto t = TypeFactory::make(Kind::opaque);
  TypeFactory::set_opaque(*t, std::move(o));
  return t;
}
// Settings present in `c` replace those of `t`, and the rest stay: ge 1 and le 10 merged with le 5
// gives ge 1 and le 5. Nothing can be unset this way, and gt and ge are separate, so adding one
// leaves the other in force. Annotations merge key by key.
Type constrained(const Type& t, const Constraints& c) {
  if (t->kind() == Kind::optional) return optional(constrained(t->members()[0], c));
  auto out = TypeFactory::copy(*t);
  Constraints& dst = TypeFactory::constraints(*out);
  if (c.gt) dst.gt = c.gt;
  if (c.ge) dst.ge = c.ge;
  if (c.lt) dst.lt = c.lt;
  if (c.le) dst.le = c.le;
  if (c.multiple_of) dst.multiple_of = c.multiple_of;
  if (c.min_length) dst.min_length = c.min_length;
  if (c.max_length) dst.max_length = c.max_length;
  if (c.pattern) dst.pattern = c.pattern;
  if (c.enum_values) dst.enum_values = c.enum_values;
  for (const auto& kv : c.annotations) dst.annotations[kv.key()] = kv.value();
  return out;
}
// The list's own constraints survive in the copy; only its item type is replaced. With min_length
// 1 on a list of text, each text needs a character, while the list itself may still be empty.
Type constrained_items(const Type& t, const Constraints& c) {
  if (t->kind() == Kind::optional) return optional(constrained_items(t->members()[0], c));
  if (t->kind() != Kind::list) throw std::invalid_argument("item constraints need a list type");
  auto out = TypeFactory::copy(*t);
  TypeFactory::set_members(*out, {constrained(t->members()[0], c)});
  return out;
}
// The hook goes after those already present. Unlike constraints, it stays on an optional itself
// and is not passed to the inner type.
Type with_schema_hook(const Type& t, SchemaHook hook) {
  auto out = TypeFactory::copy(*t);
  TypeFactory::hooks(*out).push_back(std::move(hook));
  return out;
}
}  // namespace type

namespace {
void walk_impl(const Type& t, const std::function<bool(const Type&)>& visit,
               std::unordered_set<const RecordType*>& seen) {
  // Runs before the record check, so a record type is visited at each place it occurs, though its
  // fields are entered once. A record whose children `visit` skips is not marked as seen and can
  // still be entered from a later occurrence.
  if (!visit(t)) return;
  if (t->kind() == Kind::record) {
    RecordTypePtr r = t->record();
    if (!r || !seen.insert(r.get()).second) return;
    if (r->root) walk_impl(r->root, visit, seen);
    for (const auto& f : r->fields) walk_impl(f.type, visit, seen);
    return;
  }
  for (const auto& m : t->members()) walk_impl(m, visit, seen);
}
}  // namespace

void walk(const Type& root, const std::function<bool(const Type&)>& visit) {
  std::unordered_set<const RecordType*> seen;
  walk_impl(root, visit, seen);
}

// Returning false only prunes children, so the walk still reaches the remaining siblings after a
// match. The check of `found` keeps `pred` from being called for them.
bool any_of(const Type& root, const std::function<bool(const Type&)>& pred) {
  bool found = false;
  walk(root, [&](const Type& t) {
    if (found) return false;
    if (pred(t)) found = true;
    return !found;
  });
  return found;
}

// Needs its own set because walk reports a record type at every occurrence. The result is in order
// of first encounter, with a record ahead of those nested in it.
std::vector<RecordTypePtr> reachable_records(const Type& root) {
  std::vector<RecordTypePtr> out;
  std::unordered_set<const RecordType*> seen;
  walk(root, [&](const Type& t) {
    if (t->kind() == Kind::record) {
      RecordTypePtr r = t->record();
      if (r && seen.insert(r.get()).second) out.push_back(r);
    }
    return true;
  });
  return out;
}

// Member order matters: a union of text and integer differs from one of integer and text. Schema
// hooks are not compared, since std::function has no equality between two callables.
bool equivalent(const Type& a, const Type& b) {
  if (a == b) return true;
  if (!a || !b || a->kind() != b->kind()) return false;
  const Constraints& ca = a->constraints();
  const Constraints& cb = b->constraints();
  if (ca.gt != cb.gt || ca.ge != cb.ge || ca.lt != cb.lt || ca.le != cb.le ||
      ca.multiple_of != cb.multiple_of || ca.min_length != cb.min_length ||
      ca.max_length != cb.max_length || ca.pattern != cb.pattern ||
      ca.enum_values != cb.enum_values || ca.annotations != cb.annotations)
    return false;
  if (a->discriminator() != b->discriminator() || a->literals() != b->literals()) return false;
  if (a->enumeration() != b->enumeration() || a->opaque() != b->opaque()) return false;
  // Going through record() makes a lazy and a direct reference to the same record equal. Comparing
  // addresses also ends the recursion at self-referencing types.
  if (a->kind() == Kind::record && a->record() != b->record()) return false;
  if (a->members().size() != b->members().size()) return false;
  for (std::size_t i = 0; i < a->members().size(); ++i)
    if (!equivalent(a->members()[i], b->members()[i])) return false;
  return true;
}

namespace detail {
void conversion_failed(const char* what) {
  throw std::logic_error(std::string("record conversion: ") + what);
}

// The result refers either to `t` itself or to a pointer held inside its descriptor, so it must
// not outlive `t`.
const Type& strip_optional(const Type& t) {
  const Type* p = &t;
  while ((*p)->kind() == Kind::optional) p = &(*p)->members()[0];
  return *p;
}

// Rebuilds the wrappers around the union: an optional list of a union becomes an optional list of
// a tagged union. tagged_union still throws when an alternative is not a record.
Type apply_discriminator(const Type& t, const std::string& name) {
  switch (t->kind()) {
    case Kind::optional:
      return type::optional(apply_discriminator(t->members()[0], name));
    case Kind::list:
      return type::list(apply_discriminator(t->members()[0], name));
    case Kind::mapping:
      return type::mapping(apply_discriminator(t->members()[0], name));
    case Kind::union_:
      return type::tagged_union(name, t->members());
    default:
      throw std::invalid_argument("discriminator set on a field that holds no union");
  }
}
}  // namespace detail

}  // namespace kivo::record
