/*
 * Fetches members of Boost.JSON objects while checking presence and kind, and turns a failed check
 * into a DocumentFormatError that names the member. The strict readers share one presence check
 * and then test the kind, so an explicit null counts as present but of the wrong kind. The lenient
 * readers treat null like a missing member and still reject other wrong kinds.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/document_json.h"

#include <cmath>
#include <limits>

namespace kivo::google_docs::copy_content {

namespace {

[[noreturn]] void wrong_kind(std::string_view key, std::string_view where, std::string_view kind) {
  throw DocumentFormatError("Member \"" + std::string(key) + "\" of " + std::string(where) +
                            " must be " + std::string(kind));
}

}  // namespace

const boost::json::value& require_member(const boost::json::object& object, std::string_view key,
                                         std::string_view where) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) {
    throw DocumentFormatError("Missing member \"" + std::string(key) + "\" in " +
                              std::string(where));
  }
  // Refers into `object`, so it is valid only while that object lives unchanged; require_object
  // and require_array pass on references of the same kind.
  return *value;
}

const boost::json::object& require_object(const boost::json::object& object, std::string_view key,
                                          std::string_view where) {
  const auto& value = require_member(object, key, where);
  if (!value.is_object()) wrong_kind(key, where, "an object");
  return value.get_object();
}

const boost::json::array& require_array(const boost::json::object& object, std::string_view key,
                                        std::string_view where) {
  const auto& value = require_member(object, key, where);
  if (!value.is_array()) wrong_kind(key, where, "an array");
  return value.get_array();
}

std::string require_string(const boost::json::object& object, std::string_view key,
                           std::string_view where) {
  const auto& value = require_member(object, key, where);
  if (!value.is_string()) wrong_kind(key, where, "a string");
  return std::string(value.get_string());
}

boost::json::object object_or_empty(const boost::json::object& object, std::string_view key,
                                    std::string_view where) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_object()) wrong_kind(key, where, "an object");
  return value->get_object();
}

const boost::json::object& object_ref_or_empty(const boost::json::object& object,
                                               std::string_view key, std::string_view where) {
  // Static, so the returned reference outlives the call; a local empty object would leave it
  // dangling.
  static const boost::json::object empty;
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return empty;
  if (!value->is_object()) wrong_kind(key, where, "an object");
  return value->get_object();
}

std::int64_t integer_or(const boost::json::object& object, std::string_view key,
                        std::int64_t fallback, std::string_view where) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_int64()) return value->get_int64();
  // An unsigned value above the int64 maximum falls through to the error instead of wrapping to a
  // negative number.
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->get_uint64());
  // A whole number may be held as a double: 12.0 gives 12, while 12.5 ends in the error. The bound
  // stays below 2^53, about 9.007e15, under which a double holds each integer exactly, and it
  // keeps the cast in range.
  if (value->is_double()) {
    const double d = value->get_double();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
      return static_cast<std::int64_t>(d);
  }
  wrong_kind(key, where, "an integer");
}

const boost::json::object& as_object(const boost::json::value& value, std::string_view where) {
  if (!value.is_object())
    throw DocumentFormatError("Each item of " + std::string(where) + " must be an object");
  return value.get_object();
}

}  // namespace kivo::google_docs::copy_content
