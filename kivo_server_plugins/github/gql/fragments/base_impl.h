// from_dict<T> and the helpers of the record mappings; include only in record sources.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "platform/datetime/record.h"
#include "platform/record/bind.h"

namespace kivo::github {

template <class T>
std::optional<T> from_dict(const boost::json::value& data) {
  if (is_empty(&data)) return std::nullopt;
  return kivo::record::validate<T>(boost::json::value(T::mapping(data.as_object())));
}

namespace gql_mapping {

namespace json = boost::json;

inline const json::value* member(const json::object& data, std::string_view name) {
  return data.if_contains(name);
}

// The member, null when absent.
inline json::value take(const json::object& data, std::string_view name) {
  const json::value* v = data.if_contains(name);
  return v ? *v : json::value(nullptr);
}

// The member as an object; absent (or not an object) reads as an empty one.
inline const json::object& object_or_empty(const json::value* v) {
  static const json::object empty;
  return v && v->is_object() ? v->get_object() : empty;
}

// The date-time rule: a present, non-empty text has every "Z" replaced by "+00:00" and is
// parsed when the record is validated; absent, null or empty adds nothing.
inline void put_datetime(json::object& out, std::string_view field, const json::value* v) {
  if (is_empty(v)) return;
  if (!v->is_string()) {
    out[field] = *v;  // refused by validation
    return;
  }
  std::string text;
  const auto& source = v->get_string();
  text.reserve(source.size() + 5);
  for (const char c : source) {
    if (c == 'Z')
      text += "+00:00";
    else
      text += c;
  }
  out[field] = std::move(text);
}

// `login` of a non-empty object whose login is non-empty.
inline const json::value* login_of(const json::value* v) {
  if (is_empty(v) || !v->is_object()) return nullptr;
  const json::value* login = v->get_object().if_contains("login");
  return is_empty(login) ? nullptr : login;
}

// The nested record's mapping, or nothing for an empty node.
template <class T>
std::optional<json::object> nested(const json::value* v) {
  if (is_empty(v)) return std::nullopt;
  return T::mapping(v->as_object());
}

// Mappings of the non-empty entries of `connection.nodes`, in order.
template <class T>
json::array nested_nodes(const json::value* connection) {
  json::array out;
  const json::value* nodes = object_or_empty(connection).if_contains("nodes");
  if (is_empty(nodes) || !nodes->is_array()) return out;
  for (const json::value& entry : nodes->get_array()) {
    if (auto mapped = nested<T>(&entry)) out.emplace_back(std::move(*mapped));
  }
  return out;
}

}  // namespace gql_mapping
}  // namespace kivo::github
