#include "kivo_server_plugins/handler/fastapi_schema.h"

#include "platform/record/schema.h"

namespace kivo::handler {

namespace json = boost::json;

json::object FastApiSchemaExtractor::get_type_schema(const TypeRef& type_) const {
  if (type_ && type_->kind == TypeKind::PlainRecord && type_->plain_fields) {
    auto record = std::make_shared<kivo::record::RecordType>();
    record->name = type_->name;
    bool describable = true;
    for (const PlainField& f : type_->plain_fields()) {
      if (!f.type || !f.type->record_type) {
        describable = false;
        break;
      }
      record->fields.push_back(
          kivo::record::FieldDesc{.name = f.name, .type = f.type->record_type});
    }
    if (describable) {
      json::value schema = kivo::record::json_schema(*record);
      _add_types_to_refs(schema);
      return std::move(schema.get_object());
    }
  }
  return BaseSchemaExtractor::get_type_schema(type_);
}

json::object FastApiSchemaExtractor::get_param_constraints(const ParamInfo&) const { return {}; }

}  // namespace kivo::handler
