#include "kivo_server_plugins/handler/response/response.h"

#include "platform/json_text/writer.h"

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

std::string envelope_text(const boost::json::value& data, const boost::json::value& meta) {
  constexpr std::string_view OPEN = "{\"data\":", META = ",\"meta\":";
  // The data's text is sized with slack: the opening fits in it, and is moved in front.
  std::string out = kivo::json_text::compact(data);
  out.insert(0, OPEN);
  out.append(META);
  kivo::json_text::append_compact(out, meta);
  out.push_back('}');
  return out;
}

}  // namespace kivo::handler::response
