// Typed records with validation and JSON Schema export.
//
// Usage:
//
//   #include "platform/record/record.h"
//   namespace rec = kivo::record;
//
//   enum class Color { RED, BLUE };
//   template <> struct kivo::record::Describe<Color> {
//     static void describe(rec::EnumBinder<Color>& b) {
//       b.name("Color").description("Colours.")
//           .value(Color::RED, "RED", "red").value(Color::BLUE, "BLUE", "blue");
//     }
//   };
//
//   struct Item : rec::Model {            // Model adds model_fields_set
//     std::string name;
//     std::optional<std::int64_t> count;  // optional: default null unless told otherwise
//     std::vector<std::string> tags;
//     Color color = Color::RED;
//     static void describe(rec::Binder<Item>& b) {
//       b.name("Item").description("An item.");
//       b.field("name", &Item::name).description("Its name.").min_length(1);
//       b.field("count", &Item::count).default_value(10).ge(0).examples({3});
//       b.field("tags", &Item::tags).default_factory([] { return boost::json::array(); });
//       b.field("color", &Item::color).default_value("red");
//       b.after([](boost::json::object& v) {   // record-level, after field checks
//         if (v["name"] == "x") throw rec::ValueError("x is reserved");
//       });
//     }
//   };
//   struct Derived : Item {
//     std::string extra;
//     static void describe(rec::Binder<Derived>& b) {
//       b.inherit<Item>().name("Derived");   // Item's fields first
//       b.field("extra", &Derived::extra);
//     }
//   };
//
//   Item it = rec::validate<Item>(boost::json::parse(R"({"name": "a"})"));
//   // throws rec::ValidationError; e.errors() is [{type, loc, msg, input}, ...]
//   boost::json::value out = rec::dump(it, {.exclude_none = true});
//   boost::json::object schema = rec::json_schema<Item>();
//   rec::RecordTypePtr t = rec::record_type<Item>();
//
// Tagged unions: `std::variant<A, B>` member with `.discriminator("type")`,
// each alternative having a literal field `type` (Literal<"a"> or `.literal(...)`).
// Root records (the whole value is one member): `b.root(&T::member)`.
// Run-time records: fill a RecordType (types.h) and use DynamicRecord (validate.h).
// Derived copies without some fields: `record_type<T>()->without("NameMcpFiltered", {"file"})`.
// Opaque C++ types and uploaded files: specialise OpaqueTraits<T> (bind.h); the
// caller attaches the objects with Context::attach and puts the placeholder in the input.
#pragma once

#include "platform/record/bind.h"
#include "platform/record/errors.h"
#include "platform/record/schema.h"
#include "platform/record/types.h"
#include "platform/record/validate.h"
