#include "kivo_server_plugins/handler/response/response.h"

namespace kivo::handler::response {

namespace rec = kivo::record;

rec::RecordTypePtr make_api_response_type(const TypeRef& data_type, const TypeRef& meta_type) {
  auto field_type = [](const TypeRef& t) {
    return t && t->record_type ? t->record_type : rec::type::any();
  };
  rec::RecordType r;
  r.name = "ApiResponse[" + (data_type ? data_type->printed_name() : "Any") + ", " +
           (meta_type ? meta_type->printed_name() : "Any") + "]";
  r.description = "API Response Entity.";
  rec::FieldDesc data;
  data.name = "data";
  data.type = field_type(data_type);
  rec::FieldDesc meta;
  meta.name = "meta";
  meta.type = rec::type::optional(field_type(meta_type));
  meta.default_value = nullptr;
  r.fields = {std::move(data), std::move(meta)};
  return std::make_shared<const rec::RecordType>(std::move(r));
}

boost::json::object make_envelope(boost::json::value data, boost::json::value meta) {
  boost::json::object o(data.storage());  // same storage: the data is moved, not copied
  o.reserve(2);
  o.emplace("data", std::move(data));
  o.emplace("meta", std::move(meta));
  return o;
}

}  // namespace kivo::handler::response
