#pragma once
// API Response Entity: the envelope of every JSON answer of a plugin route.
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "kivo_server_plugins/handler/result.h"
#include "kivo_server_plugins/handler/types.h"
#include "platform/record/record.h"

namespace kivo::handler::response {

// `ApiResponse<>` holds any data and meta; with type arguments both are validated as those
// types. A handler may return one; the wrapper takes its data and meta.
template <class T = boost::json::value, class K = boost::json::value>
struct ApiResponse : kivo::record::Model {
  T data{};
  std::optional<K> meta;

  operator EnvelopeParts() const {  // NOLINT: handlers return it as their result
    return EnvelopeParts{to_plain(data), meta ? to_plain(*meta) : boost::json::value(nullptr)};
  }

  static void describe(kivo::record::Binder<ApiResponse>& b) {
    std::string name = "ApiResponse";
    if constexpr (!std::is_same_v<T, boost::json::value> || !std::is_same_v<K, boost::json::value>)
      name += "[" + type_of<T>()->printed_name() + ", " + type_of<K>()->printed_name() + "]";
    b.name(name).description("API Response Entity.");
    b.field("data", &ApiResponse::data);
    b.field("meta", &ApiResponse::meta);
  }
};

// The record type of an envelope whose data and meta have the declared types; a type that
// the typed-record facility cannot describe is taken as any value. Built at run time.
kivo::record::RecordTypePtr make_api_response_type(const TypeRef& data_type,
                                                   const TypeRef& meta_type);

// The envelope object: "data" first, "meta" second (null when there is none).
boost::json::object make_envelope(boost::json::value data, boost::json::value meta);
// The compact text of that envelope, written without building it.
std::string envelope_text(const boost::json::value& data, const boost::json::value& meta);

}  // namespace kivo::handler::response
