// from_dict<T> and the helpers of the record mappings; include only in record sources.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kivo_server_plugins/github/gql/fragments/base.h"
#include "kivo_server_plugins/github/helper/answer.h"
#include "kivo_server_plugins/github/helper/common.h"
#include "platform/datetime/record.h"
#include "platform/record/bind.h"

namespace kivo::github {

template <class T>
std::optional<T> from_dict(const boost::json::value& data) {
  if (is_empty(&data)) return std::nullopt;
  const std::string& name = kivo::record::record_type<T>()->name;
  const boost::json::object& node = answer::object_of(data, name);
  return answer::read(name, [&] {
    // The mapped value only lives until it is validated: one arena, freed at once.
    unsigned char buffer[8192];
    boost::json::monotonic_resource arena(buffer, sizeof buffer);
    const boost::json::value mapped(T::mapping(node, boost::json::storage_ptr(&arena)));
    return kivo::record::validate<T>(mapped);
  });
}

namespace gql_mapping {

namespace json = boost::json;

inline const json::value* member(const json::object& data, std::string_view name) {
  return data.if_contains(name);
}

// The member (copied into `sp`), null when absent.
inline json::value take(const json::object& data, std::string_view name,
                        const json::storage_ptr& sp = {}) {
  const json::value* v = data.if_contains(name);
  return v ? json::value(*v, sp) : json::value(nullptr, sp);
}

// Reads the members of one node. GitHub writes them in the order the query names them, so the
// member after the last one read is tried before searching.
class Members {
 public:
  explicit Members(const json::object& data) : data_(data) {}
  const json::value* operator[](std::string_view name) {
    if (next_ < data_.size()) {
      const json::key_value_pair& candidate = data_.begin()[next_];
      if (candidate.key() == name) {
        ++next_;
        return &candidate.value();
      }
    }
    const auto it = data_.find(name);
    if (it == data_.end()) return nullptr;
    next_ = static_cast<std::size_t>(it - data_.begin()) + 1;
    return &it->value();
  }

 private:
  const json::object& data_;
  std::size_t next_ = 0;
};

// A member read through Members (copied into `sp`), null when absent.
inline json::value copy_or_null(const json::value* v, const json::storage_ptr& sp) {
  return v ? json::value(*v, sp) : json::value(nullptr, sp);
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
  const std::string_view source = v->get_string();
  json::string text(out.storage());
  text.reserve(source.size() + 5);
  for (std::size_t start = 0;;) {
    const std::size_t z = source.find('Z', start);
    text.append(source.substr(start, z - start));
    if (z == std::string_view::npos) break;
    text.append("+00:00");
    start = z + 1;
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
std::optional<json::object> nested(const json::value* v, const json::storage_ptr& sp = {}) {
  if (is_empty(v)) return std::nullopt;
  return T::mapping(v->as_object(), sp);
}

// Mappings of the non-empty entries of `connection.nodes`, in order.
template <class T>
json::array nested_nodes(const json::value* connection, const json::storage_ptr& sp = {}) {
  json::array out(sp);
  const json::value* nodes = object_or_empty(connection).if_contains("nodes");
  if (is_empty(nodes) || !nodes->is_array()) return out;
  out.reserve(nodes->get_array().size());
  for (const json::value& entry : nodes->get_array()) {
    if (auto mapped = nested<T>(&entry, sp)) out.emplace_back(std::move(*mapped));
  }
  return out;
}

}  // namespace gql_mapping
}  // namespace kivo::github
