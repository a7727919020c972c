// Base of the GraphQL records: each record class says how its fields are read from a node
// (`mapping`), and from_dict<T> builds a validated record from that.
#pragma once

#include <concepts>
#include <optional>

#include <boost/json/storage_ptr.hpp>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace kivo::github {

// Base GQL model for fragments. Declares no fields; a record class derives from it and
// supplies `static boost::json::object mapping(const boost::json::object& data,
// boost::json::storage_ptr sp = {})`, which names snake_case fields (camelCase is converted there
// and nowhere else) and builds its result in `sp`.
struct GQLBaseModel {
  friend bool operator==(const GQLBaseModel&, const GQLBaseModel&) = default;
};

// clang-format 14 mangles concept conjunctions.
// clang-format off
template <class T>
concept GQLRecord = std::derived_from<T, GQLBaseModel> && requires(const boost::json::object& data) {
  { T::mapping(data) } -> std::same_as<boost::json::object>;
};
// clang-format on

// Null or empty data (null, false, 0, "", [], {}) gives nothing and `mapping` is not called;
// otherwise the record of exactly T built from T::mapping(data), validated (entries naming no
// field are ignored). Data that is no object, or that the mapping or validation refuses, is a
// GithubPayloadError "GitHub data failed validation: ...".
// Defined in base_impl.h and instantiated in each record's source.
template <class T>
std::optional<T> from_dict(const boost::json::value& data);

}  // namespace kivo::github
